#!/usr/bin/python3
"""A real roll-out with the collection's example playbook over two bench hosts.

    playbook_test.py BUILD_DIR SOURCE_DIR

Each bench host is a network namespace of its own, reached over real SSH: the client's
ProxyCommand starts "sshd -i" inside the namespace, with keys this test makes. Behind each
bench, in a second namespace at the far end of a veth pair, run simulated modules reached
over TCP/IP, which the tool on the bench finds by discovery. The playbook runs in turn:

  --check             every bench reports a change; no module and no store is written
  a real run          every module of both benches is updated, the benches at the same time
  modules_info        every module of both benches is listed with its new version
  the same run again  nothing changes
  a module that never comes back from its reboot fails its bench, with the tool's reason,
                      while the other bench succeeds

Exit status 0 when every row holds, 1 when one does not, 77 (skipped) where ansible-core,
the SSH server or the right to make network namespaces is missing. Namespaces, processes and
files are named after this process and removed at the end.
"""

import getpass
import json
import os
import random
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
MODULE_VERSION = '2.10.4'
BUILD = '4321'
FIRMWARE_NAME = b'simmodule-firmware 2.12.1 ' + BUILD.encode()
PLAYBOOK_LIMIT_S = 240  # one ansible-playbook run, at most
MODULE_START_LIMIT_S = 20
RECAP = re.compile(r'^(\S+)\s*:\s*ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)',
                   re.MULTILINE)


def skip(why):
    print('SKIP: ' + why)
    sys.exit(SKIP)


def run(command):
    """Runs a set-up command; raises with its output when it fails."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError('%s failed: %s' % (' '.join(command), done.stdout))
    return done.stdout


class Bench:
    """One bench host: its namespace, its module network and the modules running there."""

    def __init__(self, name, tag, scratch, build_dir):
        self.name = name
        self.namespace = 'tsa%d%s' % (os.getpid(), tag)
        self.module_namespace = self.namespace + 'm'
        self.store = os.path.join(scratch, name + '-store')
        self.scratch = scratch
        self.build_dir = build_dir
        self.modules = {}  # serial -> (process, memory file)
        self.made = []

    def make(self):
        for namespace in (self.namespace, self.module_namespace):
            run(['ip', 'netns', 'add', namespace])
            self.made.append(namespace)
        run(['ip', 'link', 'add', 'hostside', 'netns', self.namespace, 'type', 'veth', 'peer',
             'name', 'modside', 'netns', self.module_namespace])
        for namespace, device, address in ((self.namespace, 'hostside', '10.77.0.1'),
                                           (self.module_namespace, 'modside', '10.77.0.2')):
            run(['ip', '-n', namespace, 'link', 'set', 'lo', 'up'])
            run(['ip', '-n', namespace, 'addr', 'add', address + '/24', 'dev', device])
            run(['ip', '-n', namespace, 'link', 'set', device, 'up'])

    def start_module(self, serial, fault=None):
        """Starts simulated module `serial` in the module network; waits until it listens."""
        memory = os.path.join(self.scratch, serial + '.img')
        command = ['ip', 'netns', 'exec', self.module_namespace,
                   os.path.join(self.build_dir, 'peers', 'simmodule_peer'), '--tcp',
                   '--listen', '10.77.0.2', '--address', '4', '--discovery', '10.77.0.2',
                   '--serial', serial, '--model', '19', '--identity', '--version',
                   MODULE_VERSION, '--upgrade', '--memory-out', memory, '--lifetime', '300']
        if fault:
            command += ['--fault', fault]
        # The module lives until its standard input closes (or its lifetime ends).
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        self.modules[serial] = (process, memory)
        lines = read_lines(process, 2, MODULE_START_LIMIT_S)
        if len(lines) < 2 or not lines[0].startswith('port ') or \
                not lines[1].startswith('discovery '):
            raise RuntimeError('simulated module %s did not start: %r' % (serial, lines))

    def stop_modules(self):
        for process, _ in self.modules.values():
            stop(process)
        self.modules = {}

    def memory(self, serial):
        """What module `serial` saved of its memory (it saves at each reboot), or b''."""
        path = self.modules[serial][1]
        if not os.path.exists(path):
            return b''
        with open(path, 'rb') as image:
            return image.read()

    def remove(self):
        self.stop_modules()
        for namespace in reversed(self.made):
            subprocess.run(['ip', 'netns', 'del', namespace], stderr=subprocess.DEVNULL)


def read_lines(process, count, limit_s):
    """Up to `count` lines of the process's output, waiting at most `limit_s` in all."""
    lines, pending = [], b''
    end = time.monotonic() + limit_s
    fd = process.stdout.fileno()
    while len(lines) < count:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        pending += chunk
        while b'\n' in pending and len(lines) < count:
            line, pending = pending.split(b'\n', 1)
            lines.append(line.decode(errors='replace'))
    return lines


def stop(process):
    """Ends a simulated module: it ends when its input closes, or else on a signal."""
    process.stdin.close()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def store_files(bench):
    """Every file of the bench's store with its contents."""
    files = {}
    for folder, _, names in os.walk(bench.store):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, 'rb') as content:
                files[path] = content.read()
    return files


class Harness:
    def __init__(self, build_dir, source_dir):
        self.build_dir = build_dir
        self.source_dir = source_dir
        self.scratch = tempfile.mkdtemp(prefix='tessarine-ansible-%d-' % os.getpid())
        self.benches = [Bench('benchA', 'a', self.scratch, build_dir),
                        Bench('benchB', 'b', self.scratch, build_dir)]
        self.tool_log = os.path.join(self.scratch, 'tool.log')
        self.failures = []

    def check(self, condition, what, output=''):
        if condition:
            print('PASS: ' + what)
        else:
            print('FAIL: ' + what)
            if output:
                print(output)
            self.failures.append(what)

    def set_up(self):
        os.makedirs('/run/sshd', mode=0o755, exist_ok=True)  # sshd refuses to start without
        for bench in self.benches:
            bench.make()
        for key in ('client_key', 'host_key'):
            run(['ssh-keygen', '-q', '-t', 'ed25519', '-N', '', '-f',
                 os.path.join(self.scratch, key)])
        shutil.copy(os.path.join(self.scratch, 'client_key.pub'),
                    os.path.join(self.scratch, 'authorized_keys'))
        sshd_config = os.path.join(self.scratch, 'sshd_config')
        with open(sshd_config, 'w') as config:
            config.write('HostKey %s\n' % os.path.join(self.scratch, 'host_key'))
            config.write('AuthorizedKeysFile %s\n' % os.path.join(self.scratch, 'authorized_keys'))
            config.write('UsePAM no\nStrictModes no\nPidFile none\nPasswordAuthentication no\n'
                         'KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n'
                         'LogLevel ERROR\n')

        # The tool on the benches, behind a wrapper that notes when each run starts and ends.
        self.wrapper = os.path.join(self.scratch, 'updater')
        with open(self.wrapper, 'w') as wrapper:
            wrapper.write('#!/bin/sh\necho start >> %s\n%s "$@"\nstatus=$?\necho end >> %s\n'
                          'exit $status\n' % (self.tool_log,
                                              os.path.join(self.build_dir, 'updater'),
                                              self.tool_log))
        os.chmod(self.wrapper, 0o755)

        self.bird = os.path.join(self.scratch, 'fleet.bird')
        write_bird(self.source_dir, self.bird)

        collections = os.path.join(self.scratch, 'collections')
        run(['ansible-galaxy', 'collection', 'install', '-p', collections,
             os.path.join(self.source_dir, 'dist', 'ansible')])

        hosts = {}
        for bench in self.benches:
            proxy = 'ip netns exec %s /usr/sbin/sshd -i -f %s' % (bench.namespace, sshd_config)
            hosts[bench.name] = {
                'ansible_host': bench.name,
                'ansible_ssh_common_args': '-o ProxyCommand="%s" -o UserKnownHostsFile=/dev/null '
                                           '-o StrictHostKeyChecking=no' % proxy,
                'updater_store': bench.store,
            }
        inventory = {'benches': {'hosts': hosts, 'vars': {
            'ansible_connection': 'ssh',
            'ansible_user': getpass.getuser(),
            'ansible_ssh_private_key_file': os.path.join(self.scratch, 'client_key'),
            'ansible_python_interpreter': sys.executable,
        }}}
        self.inventory = os.path.join(self.scratch, 'inventory.json')
        with open(self.inventory, 'w') as out:
            json.dump(inventory, out)

        self.environment = dict(os.environ)
        self.environment.update({
            'ANSIBLE_COLLECTIONS_PATH': collections,
            'ANSIBLE_HOME': os.path.join(self.scratch, 'ansible-home'),
            'ANSIBLE_LOCAL_TEMP': os.path.join(self.scratch, 'ansible-local'),
            'ANSIBLE_REMOTE_TEMP': os.path.join(self.scratch, 'ansible-remote'),
            'ANSIBLE_CONFIG': os.path.join(self.scratch, 'ansible.cfg'),  # none: defaults
            'ANSIBLE_PIPELINING': 'True',
            # No master connection stays behind the run, holding an sshd in a namespace.
            'ANSIBLE_SSH_ARGS': '-o ControlMaster=no -o ControlPersist=no',
            'ANSIBLE_HOST_KEY_CHECKING': 'False',
            'ANSIBLE_RETRY_FILES_ENABLED': 'False',
            'ANSIBLE_FORKS': '5',
            'ANSIBLE_TIMEOUT': '30',
            'ANSIBLE_NOCOLOR': '1',
        })

    def playbook(self, *more):
        """Runs the example roll-out on both benches at once: (status, output, recap)."""
        extra = {'firmware_file': self.bird, 'firmware_transport': 'TCP',
                 'updater_path': self.wrapper, 'rollout_batches': ['100%']}
        command = ['ansible-playbook', '-i', self.inventory, '-e', json.dumps(extra),
                   os.path.join(self.source_dir, 'dist', 'ansible', 'playbooks', 'rollout.yml')]
        command += list(more)
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              universal_newlines=True, env=self.environment, cwd=self.scratch,
                              timeout=PLAYBOOK_LIMIT_S)
        recap = {host: dict(ok=int(ok), changed=int(changed), unreachable=int(unreachable),
                            failed=int(failed))
                 for host, ok, changed, unreachable, failed in RECAP.findall(done.stdout)}
        return done.returncode, done.stdout, recap

    def modules_info(self):
        """The modules each bench finds, through modules_info run ad hoc: bench -> [entry]."""
        command = ['ansible', 'benches', '-i', self.inventory, '-m',
                   'tessarine.updater.modules_info', '-a',
                   json.dumps({'transport': 'TCP', 'updater': self.wrapper,
                               'store': '{{ updater_store }}'}), '-o']
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              universal_newlines=True, env=self.environment, cwd=self.scratch,
                              timeout=PLAYBOOK_LIMIT_S)
        found = {}
        for line in done.stdout.splitlines():
            host, _, rest = line.partition(' | SUCCESS => ')
            if rest:
                found[host] = json.loads(rest).get('modules')
        return found, done.stdout

    def rows(self):
        for bench, tag in zip(self.benches, 'AB'):
            for number in (1, 2):
                bench.start_module('3%s00000%d' % (tag, number))

        # --check: a change is reported, nothing is written.
        stores_before = [store_files(bench) for bench in self.benches]
        status, output, recap = self.playbook('--check')
        self.check(status == 0, '--check ends with status 0 (%d)' % status, output)
        for bench, before in zip(self.benches, stores_before):
            self.check(recap.get(bench.name, {}).get('changed', 0) >= 1 and
                       recap[bench.name]['failed'] == 0,
                       '--check reports %s changed: %s' % (bench.name, recap.get(bench.name)),
                       output)
            self.check(all(bench.memory(serial) == b'' for serial in bench.modules),
                       '--check restarts no module of %s' % bench.name)
            self.check(store_files(bench) == before, '--check writes nothing into the store of %s'
                       % bench.name)

        # A run updates every module of both benches, the benches at the same time.
        open(self.tool_log, 'w').close()
        status, output, recap = self.playbook()
        self.check(status == 0, 'the run ends with status 0 (%d)' % status, output)
        for bench in self.benches:
            self.check(recap.get(bench.name) == dict(ok=2, changed=1, unreachable=0, failed=0),
                       'the run updates %s: %s' % (bench.name, recap.get(bench.name)), output)
            for serial in bench.modules:
                self.check(FIRMWARE_NAME in bench.memory(serial),
                           'module %s of %s holds the new firmware' % (serial, bench.name))
        with open(self.tool_log) as log:
            order = log.read().split()
        self.check(order == ['start', 'start', 'end', 'end'],
                   'both benches ran the tool at the same time: %s' % order)

        # modules_info sees the new firmware on every module.
        found, output = self.modules_info()
        for bench in self.benches:
            versions = {entry.get('serial'): entry.get('version')
                        for entry in found.get(bench.name) or []}
            self.check(versions == {serial: '2.12.1' for serial in bench.modules},
                       'modules_info lists the modules of %s on 2.12.1: %s'
                       % (bench.name, versions), output)

        # The same run again changes nothing.
        status, output, recap = self.playbook()
        self.check(status == 0, 'the second run ends with status 0 (%d)' % status, output)
        for bench in self.benches:
            self.check(recap.get(bench.name, {}).get('changed') == 0 and
                       recap[bench.name]['failed'] == 0,
                       'the second run changes nothing on %s: %s'
                       % (bench.name, recap.get(bench.name)), output)

        # benchB gets two new modules, one of which never comes back from its reboot.
        bench_b = self.benches[1]
        bench_b.stop_modules()
        bench_b.start_module('3B000003')
        bench_b.start_module('3B000004', fault='never-comes-back')
        status, output, recap = self.playbook()
        self.check(status == 2, 'a failed bench makes the run end with status 2 (%d)' % status,
                   output)
        self.check(recap.get('benchA', {}).get('failed') == 0,
                   'benchA succeeds: %s' % recap.get('benchA'), output)
        self.check(recap.get('benchB', {}).get('failed') == 1,
                   'benchB fails: %s' % recap.get('benchB'), output)
        reason = re.search(r'1 of 2 modules failed: 3B000004: [^"]*did not come back[^"]*',
                           output)
        self.check(reason is not None, "benchB's failure names the module and the tool's reason: "
                   + (reason.group(0) if reason else 'none'), output)
        self.check(FIRMWARE_NAME in bench_b.memory('3B000003'),
                   'the other module of benchB is updated')

    def tear_down(self):
        for bench in self.benches:
            bench.remove()
        shutil.rmtree(self.scratch, ignore_errors=True)


def write_bird(source_dir, path):
    """A BIRD file for the simulated modules (model TS-USBC), whose firmware names itself
    as version 2.12.1 build BUILD, with a block for each module's serial number. The images
    are noise: the reader refuses data that packs far smaller than it unpacks."""
    noise = random.Random(int(BUILD)).randbytes
    description = {'blocks': [
        {'type': 4, 'build': BUILD, 'version': '2.12.1', 'serial': '00000000',
         'model': 'TS-USBC'},
        {'type': 2, 'serial_offset': 32784, 'descriptor_offset': 0},
        {'type': 0, 'address': 0x20000000, 'image_hex': noise(700).hex()},
        {'type': 1, 'address': 0x8000,
         'image_hex': (noise(64) + FIRMWARE_NAME + b';' + noise(4000)).hex()},
        {'type': 1, 'flags': 1, 'address': 0x100000, 'image_hex': noise(1500).hex()},
    ]}
    subprocess.run([sys.executable, os.path.join(source_dir, 'peers', 'bird_writer.py'), path],
                   input=json.dumps(description).encode(), check=True, timeout=60)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    for tool in ('ansible-playbook', 'ansible-galaxy', 'ssh', 'ssh-keygen', 'ip'):
        if shutil.which(tool) is None:
            skip('%s is missing (scripts/setup.sh installs ansible-core and openssh-server)'
                 % tool)
    if not os.access('/usr/sbin/sshd', os.X_OK):
        skip('/usr/sbin/sshd is missing (scripts/setup.sh installs openssh-server)')
    if os.geteuid() != 0:
        skip('making the network namespaces of the bench hosts needs root')
    probe = 'tsa%dprobe' % os.getpid()
    if subprocess.run(['ip', 'netns', 'add', probe], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        skip('network namespaces cannot be made here (ip netns add failed)')
    subprocess.run(['ip', 'netns', 'del', probe])
    harness = Harness(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
    try:
        harness.set_up()
        harness.rows()
    finally:
        harness.tear_down()
    if harness.failures:
        print('%d failed: %s' % (len(harness.failures), '; '.join(harness.failures)))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
