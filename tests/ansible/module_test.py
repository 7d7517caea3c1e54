#!/usr/bin/python3
"""The collection's modules against a stand-in for the tool, without SSH or modules.

    module_test.py SOURCE_DIR

Each module runs as Ansible runs it on a host (its arguments in a file, its result as JSON on
standard output), with option updater naming a script that records its command line and
answers with the document, the lines and the status a case gives. Checks the command line
each option makes, and how a summary becomes changed, failed and the failure message.
Exit 77 (skipped) where ansible-core is missing.
"""

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = None

STUB = '''#!/bin/sh
printf '%s\\n' "$@" > "$STUB_ARGS"
printf '%s' "$STUB_STDOUT"
printf 'Updater (Version: 2.12.2)\\n%s' "$STUB_STDERR" >&2
exit "$STUB_RC"
'''


# A module's entry in the summary of a run, and in a plan.
def entry(serial, result, reason=''):
    return {'serial': serial, 'model': 'TS-USBC', 'transport': 'TCPIP',
            'version_before': '2.10.4', 'build_before': 4320, 'version_after': '2.12.1',
            'build': 4321, 'result': result, 'reason': reason, 'seconds': 1.5}


def plan(serial, action, reason=''):
    return {'serial': serial, 'model': 'TS-USBC', 'transport': 'TCPIP', 'version': '2.10.4',
            'build_now': 4320, 'build': 4321, 'action': action, 'reason': reason}


class Modules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix='tessarine-ansible-module-%d-' % os.getpid())
        # The collection where Python finds it, as ansible-galaxy would install it.
        namespace = os.path.join(cls.scratch, 'ansible_collections', 'tessarine')
        os.makedirs(namespace)
        os.symlink(os.path.join(SOURCE_DIR, 'dist', 'ansible'),
                   os.path.join(namespace, 'updater'))
        cls.stub = os.path.join(cls.scratch, 'updater')
        with open(cls.stub, 'w') as stub:
            stub.write(STUB)
        os.chmod(cls.stub, 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def run_module(self, name, args, check_mode=False, stdout='', stderr='', rc=0):
        """Runs module `name` with `args`: (its result, the tool's command line)."""
        arguments = dict(args, updater=self.stub)
        if check_mode:
            arguments['_ansible_check_mode'] = True
        arguments_file = os.path.join(self.scratch, 'arguments.json')
        with open(arguments_file, 'w') as out:
            json.dump({'ANSIBLE_MODULE_ARGS': arguments}, out)
        recorded = os.path.join(self.scratch, 'tool-arguments')
        if os.path.exists(recorded):
            os.remove(recorded)
        environment = dict(os.environ, PYTHONPATH=self.scratch, STUB_ARGS=recorded,
                           STUB_STDOUT=stdout, STUB_STDERR=stderr, STUB_RC=str(rc))
        done = subprocess.run(
            [sys.executable, os.path.join(SOURCE_DIR, 'dist', 'ansible', 'plugins', 'modules',
                                          name + '.py'), arguments_file],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
            env=environment, timeout=60)
        try:
            result = json.loads(done.stdout)
        except ValueError:
            self.fail('%s printed no result: %s %s' % (name, done.stdout, done.stderr))
        tool_arguments = None
        if os.path.exists(recorded):
            with open(recorded) as lines:
                tool_arguments = lines.read().splitlines()
        return result, tool_arguments

    def test_options_make_the_command_line(self):
        cases = [
            ('a file over TCP/IP', {'file': '/srv/io4.bird', 'transport': 'TCP'}, False,
             ['-U', '--all', '-t', 'TCP', '-f', '/srv/io4.bird', '--json']),
            ('a download behind a router, every option',
             {'download': True, 'router': 'D272031D', 'transport': 'USB', 'jobs': 2,
              'reinstall': True, 'store': '/data', 'url': 'http://10.0.0.5:8080/cgi/u'}, False,
             ['-U', '--all', '-t', 'USB', '-r', 'D272031D', '-i', '/data', '-G', '--jobs', '2',
              '--reinstall', '-u', 'http://10.0.0.5:8080/cgi/u', '--json']),
            ('check mode plans only', {'file': '/srv/io4.bird', 'download': False}, True,
             ['-U', '--all', '-f', '/srv/io4.bird', '--dry-run', '--json']),
        ]
        summary = json.dumps({'updated': 0, 'failed': 0, 'skipped': 0, 'modules': []})
        for name, args, check_mode, expected in cases:
            with self.subTest(name):
                result, tool_arguments = self.run_module('firmware', args, check_mode, summary)
                self.assertFalse(result.get('failed'), result)
                self.assertEqual(tool_arguments, expected)

    def test_the_summary_decides_changed_and_failed(self):
        cases = [
            # name, check mode, modules of the document, status, changed, failure message
            # (None: none)
            ('one module updated', False,
             [entry('3A000001', 'updated'), entry('3A000002', 'already')], 0, True, None),
            ('every module already there or of another model', False,
             [entry('3A000001', 'already', 'already runs build 4321'),
              entry('3A000002', 'skipped', 'model TS-IO4, not TS-USBC')], 0, False, None),
            ('a module failed, another updated', False,
             [entry('3B000003', 'updated'),
              entry('3B000004', 'failed', 'did not come back after its reboot')], 1, True,
             '1 of 2 modules failed: 3B000004: did not come back after its reboot'),
            ('a plan that updates a module', True,
             [plan('3A000001', 'update'), plan('3A000002', 'already')], 0, True, None),
            ('a plan with nothing to do', True,
             [plan('3A000001', 'already'), plan('3A000002', 'skip')], 0, False, None),
            ('a plan with a module that cannot be read', True,
             [plan('3A000001', 'update'), plan('3A000002', 'error', 'could not be read')], 1,
             True, '1 of 2 modules cannot be updated: 3A000002: could not be read'),
        ]
        for name, check_mode, modules, rc, changed, message in cases:
            with self.subTest(name):
                document = {'modules': modules}
                result, _ = self.run_module('firmware', {'file': '/srv/io4.bird'}, check_mode,
                                            stdout=json.dumps(document), rc=rc)
                self.assertEqual(result.get('changed'), changed, result)
                self.assertEqual(result.get('failed', False), message is not None, result)
                if message is not None:
                    self.assertEqual(result['msg'], message)
                self.assertEqual(result['modules'], document)

    def test_a_run_without_summary_fails_with_the_tools_lines(self):
        result, _ = self.run_module('firmware', {'file': '/srv/io4.bird'}, rc=1,
                                    stderr='Searching for Tessarine devices\n'
                                           'No modules found to update\n')
        self.assertTrue(result.get('failed'), result)
        self.assertEqual(result['msg'], 'updater exited with status 1: Searching for Tessarine '
                                        'devices; No modules found to update')

    def test_refused_before_the_tool_runs(self):
        cases = [
            ('a file and a download', {'file': '/srv/io4.bird', 'download': True},
             'file and download: true exclude each other'),
            ('no job', {'jobs': 0}, 'jobs must be at least 1'),
            ('a transport the tool does not update over', {'transport': 'RECOVER'},
             'value of transport must be one of'),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                result, tool_arguments = self.run_module('firmware', args)
                self.assertTrue(result.get('failed'), result)
                self.assertIn(message, result['msg'])
                self.assertIsNone(tool_arguments)

    def test_output_that_is_not_a_summary_fails(self):
        result, _ = self.run_module('firmware', {}, stdout='Fleet update: 2 updated')
        self.assertTrue(result.get('failed'), result)
        self.assertIn('not JSON', result['msg'])

    def test_modules_info_returns_what_discovery_found(self):
        devices = [{'serial': '3A000001', 'model': 'TS-USBC', 'model_number': 19,
                    'version': '2.10.4', 'build': None, 'name': '', 'module': 4, 'router': 4,
                    'transport': 'TCPIP', 'ip': '10.77.0.2', 'error': 0}]
        result, tool_arguments = self.run_module(
            'modules_info', {'transport': 'TCP', 'store': '/data'}, check_mode=True,
            stdout=json.dumps({'transport': 'TCPIP', 'devices': devices}))
        self.assertEqual(tool_arguments, ['-D', '-t', 'TCP', '-i', '/data', '--json'])
        self.assertFalse(result.get('changed'))
        self.assertEqual(result['modules'], devices)
        self.assertEqual(result['transport'], 'TCPIP')


def main():
    global SOURCE_DIR
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    SOURCE_DIR = os.path.abspath(sys.argv[1])
    if importlib.util.find_spec('ansible') is None:
        print('SKIP: ansible-core is missing (scripts/setup.sh installs it)')
        return 77
    program = unittest.main(argv=[sys.argv[0], '-v'], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
