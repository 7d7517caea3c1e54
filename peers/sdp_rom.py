#!/usr/bin/python3
"""Simulated i.MX boot ROM answering the Serial Download Protocol on a UART (a
pseudo-terminal). Standard library only; it shares no code with the client it tests.

The ROM writes the path of the terminal the client opens as the first line of its standard
output, then serves until its standard input closes (see pty_rom.py); at the end it writes what it recorded
to --state as lines: "load ADDRESS HEX" for every completed write-file, "jump ADDRESS" for a
jump, "command TYPE ADDRESS COUNT" for every command received.

Over the UART a command is 16 bytes, big-endian fields: type (2), address (4), format (1),
data count (4), data (4), reserved (1). Like a ROM's UART receiver, it counts frames of 16
bytes from the first byte it ever received and never looks for a frame start of its own: a
frame whose type is not one it knows is dropped without an answer (recorded as "junk HEX"),
so stray bytes before a command shift every later frame until the host sends the bytes that
complete the shifted one. Every reply is four security-mode bytes followed by a
four-byte little-endian word:
  0x0505 error status     -> the status word (0xF0F0F0F0 when all is well)
  0x0404 write file       -> after COUNT data bytes: 0x88888888
  0x0101 read register    -> the register's 32-bit value
  0x0B0B jump address     -> the security bytes only; the ROM then stops answering and,
                             with --jump-file, writes the address to that file (so that a
                             test can bring up what the loaded program would show)

Faults:
  --silent          never answer
  --early N         during a write file, answer with an error status after N data bytes
  --no-complete     finish a write file with 0x12345678 instead of the completion word
  --short-register  answer a register read with the security bytes only
"""

import argparse
import os
import select
import struct
import time

import pty_rom

SECURITY = bytes([0x56, 0x78, 0x78, 0x56])
REGISTERS = {0x401F4410: 0x89ABCDEF, 0x401F4420: 0x01234567}


class Rom(pty_rom.PtyRom):
    def __init__(self, args, fd):
        super().__init__(fd)
        self.args = args
        self.records = []

    def take(self, n):
        while len(self.pending) < n:
            select.select([self.fd], [], [])
            try:
                self.pending += os.read(self.fd, 4096)
                self.last_activity = time.monotonic()
            except OSError:
                pass
        out = bytes(self.pending[:n])
        del self.pending[:n]
        return out

    def send(self, data):
        os.write(self.fd, data)

    def word(self, value):
        self.send(SECURITY + struct.pack('<I', value))

    def record(self, line):
        with self.lock:
            self.records.append(line)

    def run(self):
        while True:
            command = self.take(16)
            kind, address, _fmt, count = struct.unpack('>HIBI', command[:11])
            if kind not in (0x0505, 0x0404, 0x0101, 0x0B0B):
                self.record('junk %s' % command.hex())
                continue
            self.record('command %04X %08X %d' % (kind, address, count))
            if self.args.silent:
                continue
            if kind == 0x0505:
                self.word(0xF0F0F0F0)
            elif kind == 0x0404:
                self.write_file(address, count)
            elif kind == 0x0101:
                if self.args.short_register:
                    self.send(SECURITY)
                else:
                    self.word(REGISTERS.get(address, 0))
            elif kind == 0x0B0B:
                self.send(SECURITY)
                self.record('jump %08X' % address)
                if self.args.jump_file:
                    with open(self.args.jump_file + '.tmp', 'w') as f:
                        f.write('%08X\n' % address)
                    os.replace(self.args.jump_file + '.tmp', self.args.jump_file)
                while True:  # the loaded program runs; the ROM is gone
                    self.take(1)

    def write_file(self, address, count):
        data = bytearray()
        while len(data) < count:
            if self.args.early is not None and len(data) >= self.args.early:
                self.word(0x33333333)
                self.take(count - len(data))  # the rest of the file is dropped
                return
            step = count - len(data)
            if self.args.early is not None:
                step = min(step, self.args.early - len(data))
            data += self.take(min(step, 1024))
        self.word(0x12345678 if self.args.no_complete else 0x88888888)
        self.record('load %08X %s' % (address, data.hex()))

    def dump(self):
        self.settle()
        if not self.args.state:
            return
        with self.lock:
            with open(self.args.state + '.tmp', 'w') as f:
                f.write(''.join(r + '\n' for r in self.records))
            os.replace(self.args.state + '.tmp', self.args.state)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--state')
    parser.add_argument('--jump-file')
    parser.add_argument('--silent', action='store_true')
    parser.add_argument('--early', type=int)
    parser.add_argument('--no-complete', action='store_true')
    parser.add_argument('--short-register', action='store_true')
    args = parser.parse_args()

    pty_rom.serve(lambda fd: Rom(args, fd))


if __name__ == '__main__':
    main()
