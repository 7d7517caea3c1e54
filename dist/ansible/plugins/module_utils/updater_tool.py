# -*- coding: utf-8 -*-
# Copyright (c) 2026 Merovant. All rights reserved.
"""Running the updater tool on a bench host and reading the JSON document it prints.

The tool prints its result as one JSON document on standard output when given --json, and
everything meant for people (the version line, progress, errors) on standard error. These
helpers build the options shared by the modules of this collection, run the tool once and
hand back the document, or the reason why there is none.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

# The options every module of the collection takes to find the tool, its store and the
# modules; merged into each module's own argument_spec.
COMMON_ARGUMENT_SPEC = dict(
    updater=dict(type='path', default='updater'),
    transport=dict(type='str', choices=['USB', 'TCP']),
    router=dict(type='str'),
    store=dict(type='path'),
)

# How many of the tool's last lines on standard error a failure message carries at most.
MESSAGE_LINES = 10


def common_arguments(params):
    """The tool's options for the transport, the router and the store of `params`."""
    args = []
    if params.get('transport'):
        args += ['-t', params['transport']]
    if params.get('router'):
        args += ['-r', params['router']]
    if params.get('store'):
        args += ['-i', params['store']]
    return args


def tool_lines(stderr):
    """The lines the tool wrote for people, without its version line and blank lines."""
    lines = [line.strip() for line in (stderr or '').splitlines()]
    return [line for line in lines if line and not line.startswith('Updater (Version:')]


def failure_text(rc, stderr):
    """Why a run that printed no document failed, from the tool's last lines."""
    lines = tool_lines(stderr)[-MESSAGE_LINES:]
    if not lines:
        return 'updater exited with status %d and gave no reason' % rc
    return 'updater exited with status %d: %s' % (rc, '; '.join(lines))


def run_tool(module, args):
    """Runs the tool of the module's `updater` option with `args` and --json.

    Returns (document, rc, command, stderr). The document is the parsed JSON object, or None
    when the tool printed nothing on standard output (it prints nothing when a command
    fails before its result). Fails the module when the tool cannot be found or prints
    something that is not one JSON object.
    """
    tool = module.get_bin_path(module.params['updater'], required=False)
    if tool is None:
        module.fail_json(msg='cannot find the updater tool %r on this host (option updater)'
                         % module.params['updater'])
    command = [tool] + args + ['--json']
    rc, stdout, stderr = module.run_command(command)
    text = stdout.strip()
    if not text:
        return None, rc, command, stderr
    try:
        document = json.loads(text)
    except ValueError as error:
        module.fail_json(msg='updater printed output that is not JSON (%s)' % error, rc=rc,
                         cmd=command, stdout=stdout, stderr=stderr)
    if not isinstance(document, dict):
        module.fail_json(msg='updater printed JSON that is not an object', rc=rc, cmd=command,
                         stdout=stdout, stderr=stderr)
    return document, rc, command, stderr
