#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 Merovant. All rights reserved.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: firmware
short_description: Update the firmware of every Tessarine module of a bench
version_added: 2.12.2
description:
  - Runs C(updater -U --all) on the host, which updates every module it finds there
    (on USB, on TCP/IP, or behind a routing module), several at once.
  - A module that already runs the build it would get is left alone, so running the task
    again changes nothing.
  - In check mode the tool runs with C(--dry-run) - it finds the modules and chooses their
    builds as a real run does, and writes nothing to any module or to the store. The host
    is changed when a module would be updated, and fails when a module cannot be planned.
  - The host fails when any module fails; the message names each failed module with the
    tool's reason. The other modules of the host are still updated.
options:
  file:
    description:
      - A BIRD firmware file on the host. Every module of the model the file names gets it,
        with its own serial number put in; modules of other models are skipped.
      - Without I(file) and I(download), each module gets the build the tool's usual rules
        choose from its store.
    type: path
  download:
    description:
      - Download the update server's current build of each module into the store first
        (C(-G)), and install it. In check mode the server is asked which build is current
        and nothing is downloaded.
    type: bool
    default: false
  transport:
    description:
      - How the host reaches its modules, or its routing module when I(router) is given.
      - When not given, the tool's default (USB) is used.
    type: str
    choices: [USB, TCP]
  router:
    description:
      - Serial number (hexadecimal) of a routing module. The modules on its I2C network are
        updated, one after another, as they share its link. Quote it, so that YAML keeps
        a serial number of digits only as text.
    type: str
  jobs:
    description:
      - How many modules are updated at once, at least 1. The tool's default is every
        module found, at most 8.
    type: int
  reinstall:
    description:
      - Update modules that already run the build they would get, too.
    type: bool
    default: false
  store:
    description:
      - Folder of the tool's local store (C(-i)); the tool keeps its files in the folder
        C(updater) inside it. Defaults to C(~/.merovant) of the remote user.
    type: path
  url:
    description:
      - URL of the update server (C(-u)), used with I(download) or when a module's build
        is not stored yet.
    type: str
  updater:
    description:
      - Path or name of the updater tool on the host.
    type: path
    default: updater
notes:
  - The tool must be installed on the host, in a version that knows C(--dry-run) and
    C(--reinstall). The remote user needs access to the modules (group C(plugdev) for USB).
  - Runs the tool with C(--json) and reads its summary; everything the tool writes for people
    is returned in I(stderr).
attributes:
  check_mode:
    support: full
  diff_mode:
    support: none
author:
  - Merovant (support@merovant.invalid)
'''

EXAMPLES = r'''
- name: Install a build from a file on every module of its model on USB
  tessarine.updater.firmware:
    file: /srv/firmware/io4-99528558.bird

- name: Install the server's current build on the modules behind a router, two at a time
  tessarine.updater.firmware:
    download: true
    router: D272031D
    transport: USB
    jobs: 2

- name: See what a roll-out would do, without writing anything
  tessarine.updater.firmware:
    file: /srv/firmware/io4-99528558.bird
    transport: TCP
  check_mode: true
  register: plan

- name: Reinstall the build on every module found over TCP/IP, keeping the store on /data
  tessarine.updater.firmware:
    file: /srv/firmware/io4-99528558.bird
    transport: TCP
    store: /data
    reinstall: true
'''

RETURN = r'''
modules:
  description:
    - The tool's summary document of the run (C(updater -U --all --json)), or in check mode its
      plan (C(updater -U --all --dry-run --json)).
    - The summary counts the modules per result (C(updated), C(failed), C(skipped),
      C(already)); its key C(modules) lists one entry per module found, in the order of
      discovery, with C(serial), C(model), C(transport), C(version_before), C(build_before),
      C(version_after), C(build), C(result) (C(updated), C(failed), C(skipped) or
      C(already)), C(reason) and C(seconds).
    - The plan has C(dry_run) true and counts the modules per action (C(update), C(already),
      C(skip), C(error)); each entry of C(modules) has C(serial), C(model), C(transport),
      C(version), C(build_now), C(build), C(action) and C(reason).
    - A version or build that is not known is null.
  returned: when the tool printed its document
  type: dict
  sample:
    updated: 1
    failed: 0
    skipped: 0
    already: 1
    modules:
      - serial: 40F5849A
        model: TS-IO4
        transport: USB
        version_before: 2.9.12
        build_before: 99520001
        version_after: 2.10.5
        build: 99528558
        result: updated
        reason: ''
        seconds: 3.42
      - serial: 40F5849B
        model: TS-IO4
        transport: USB
        version_before: 2.10.5
        build_before: 99528558
        version_after: null
        build: 99528558
        result: already
        reason: already runs build 99528558
        seconds: 0.21
cmd:
  description: The command line the tool ran with.
  returned: always
  type: list
  elements: str
  sample: [/usr/bin/updater, -U, --all, -f, /srv/firmware/io4.bird, --json]
rc:
  description: The tool's exit status.
  returned: always
  type: int
  sample: 0
stderr:
  description: Everything the tool wrote for people (version line, progress, errors).
  returned: always
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tessarine.updater.plugins.module_utils.updater_tool import (
    COMMON_ARGUMENT_SPEC, common_arguments, failure_text, run_tool)

def tool_arguments(params, check_mode):
    """The tool's command line (without the tool and --json) for the module's options."""
    args = ['-U', '--all'] + common_arguments(params)
    if params['file']:
        args += ['-f', params['file']]
    if params['download']:
        args += ['-G']
    if params['jobs'] is not None:
        args += ['--jobs', str(params['jobs'])]
    if params['reinstall']:
        args += ['--reinstall']
    if params['url']:
        args += ['-u', params['url']]
    if check_mode:
        args += ['--dry-run']
    return args


def changes(entry):
    """True for a module the run updated, or (in a plan) one it would update."""
    return entry.get('result') == 'updated' or entry.get('action') == 'update'


def failed_modules(document):
    """'SERIAL: reason' for every module of the summary that failed, or of the plan that
    could not be planned."""
    return ['%s: %s' % (entry.get('serial'), entry.get('reason') or 'failed')
            for entry in document.get('modules') or []
            if entry.get('result') == 'failed' or entry.get('action') == 'error']


def main():
    argument_spec = dict(
        file=dict(type='path'),
        download=dict(type='bool', default=False),
        jobs=dict(type='int'),
        reinstall=dict(type='bool', default=False),
        url=dict(type='str'),
    )
    argument_spec.update(COMMON_ARGUMENT_SPEC)
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    # download: false beside a file is what a playbook choosing between the two passes.
    if module.params['file'] and module.params['download']:
        module.fail_json(msg='file and download: true exclude each other: give one of them')
    if module.params['jobs'] is not None and module.params['jobs'] < 1:
        module.fail_json(msg='jobs must be at least 1, not %d' % module.params['jobs'])

    document, rc, command, stderr = run_tool(
        module, tool_arguments(module.params, module.check_mode))
    result = dict(changed=False, cmd=command, rc=rc, stderr=stderr)
    if document is None:
        module.fail_json(msg=failure_text(rc, stderr), **result)
    result['modules'] = document
    entries = document.get('modules') or []
    result['changed'] = any(changes(entry) for entry in entries)

    failed = failed_modules(document)
    if failed:
        module.fail_json(msg='%d of %d modules %s: %s'
                         % (len(failed), len(entries),
                            'cannot be updated' if module.check_mode else 'failed',
                            '; '.join(failed)), **result)
    if rc != 0:
        module.fail_json(msg=failure_text(rc, stderr), **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
