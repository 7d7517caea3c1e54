#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 Merovant. All rights reserved.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: modules_info
short_description: List the Tessarine modules a bench host finds
version_added: 2.12.2
description:
  - Runs C(updater -D) on the host and returns the modules it finds, with their models,
    firmware versions and builds, for facts and conditions.
  - Changes no module. Like C(updater -D), it records what it read about each module in
    the tool's store.
options:
  transport:
    description:
      - How the host reaches its modules, or its routing module when I(router) is given.
      - When not given, the tool searches USB; behind a router the transport is then
        not known to the tool.
    type: str
    choices: [USB, TCP]
  router:
    description:
      - Serial number (hexadecimal) of a routing module; the modules on its I2C network are
        listed. Quote it, so that YAML keeps a serial number of digits only as text.
    type: str
  store:
    description:
      - Folder of the tool's local store (C(-i)); the tool keeps its files in the folder
        C(updater) inside it. Defaults to C(~/.merovant) of the remote user.
    type: path
  updater:
    description:
      - Path or name of the updater tool on the host.
    type: path
    default: updater
attributes:
  check_mode:
    support: full
  diff_mode:
    support: none
author:
  - Merovant (support@merovant.invalid)
'''

EXAMPLES = r'''
- name: Find the modules on TCP/IP
  tessarine.updater.modules_info:
    transport: TCP
  register: found

- name: Update only benches that have an I/O module on an old firmware
  tessarine.updater.firmware:
    file: /srv/firmware/io4-99528558.bird
  when: >-
    found.modules | selectattr('model', 'equalto', 'TS-IO4')
    | selectattr('version', 'version', '2.10.5', '<') | list | length > 0

- name: List the modules behind a routing module
  tessarine.updater.modules_info:
    router: D272031D
'''

RETURN = r'''
modules:
  description:
    - The modules found, in the order the tool lists them.
    - C(transport) is C(USB), C(TCPIP) or C(Unknown); a TCP/IP entry also has C(ip), a
      module behind a router C(address) (its I2C address).
    - C(error) is 0 for a module read whole and the error code of the failed read
      otherwise; a version or build that was not read is null.
  returned: always
  type: list
  elements: dict
  sample:
    - serial: 40F5849A
      model: MTM-IO
      model_number: 19
      version: 2.10.4
      build: 20261212
      name: bench 3
      module: 4
      router: 4
      transport: USB
      error: 0
transport:
  description: The transport the tool searched, C(USB), C(TCPIP) or C(Unknown).
  returned: always
  type: str
  sample: USB
cmd:
  description: The command line the tool ran with.
  returned: always
  type: list
  elements: str
  sample: [/usr/bin/updater, -D, -t, TCP, --json]
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tessarine.updater.plugins.module_utils.updater_tool import (
    COMMON_ARGUMENT_SPEC, common_arguments, failure_text, run_tool)


def main():
    module = AnsibleModule(argument_spec=dict(COMMON_ARGUMENT_SPEC), supports_check_mode=True)
    document, rc, command, stderr = run_tool(module, ['-D'] + common_arguments(module.params))
    if document is None or rc != 0:
        module.fail_json(msg=failure_text(rc, stderr), cmd=command, rc=rc, stderr=stderr)
    module.exit_json(changed=False, modules=document.get('devices') or [],
                     transport=document.get('transport'), cmd=command)


if __name__ == '__main__':
    main()
