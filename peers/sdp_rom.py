#!/usr/bin/python3
"""Simulated i.MX boot ROM answering the Serial Download Protocol on a UART (a
pseudo-terminal). Standard library only; it shares no code with the client it tests.

The ROM writes the path of the terminal the client opens as the first line of its standard
output, then serves until its standard input closes (see pty_rom.py); at the end it writes what it recorded
to --state as lines: "load ADDRESS HEX" for every completed write-file, "jump ADDRESS" for a
jump, "command TYPE ADDRESS COUNT" for every command received.

Like a chip's UART, it takes and gives bytes at the line rate the client set (ten bits a
byte; see pty_rom.py), unless --unpaced.

Over the UART a command is 16 bytes, big-endian fields: type (2), address (4), format (1),
data count (4), data (4), reserved (1). Like a ROM's UART receiver, it counts frames of 16
bytes from the first byte it ever received and never looks for a frame start of its own: a
frame whose type is not one it knows is dropped without an answer (recorded as "junk HEX"),
so stray bytes before a command shift every later frame until the host sends the bytes that
complete the shifted one. Every reply is four security-mode bytes (56 78 78 56 for a chip
that is open, 12 34 34 12 for a secured one) followed by a four-byte little-endian word:
  0x0505 error status     -> the status word (0xF0F0F0F0 when all is well)
  0x0404 write file       -> after COUNT data bytes: 0x88888888. A file that would reach
                             into the RAM the ROM keeps for itself (RESERVED) is refused
                             at once with ERROR_WORD; its COUNT data bytes are then dropped.
  0x0101 read register    -> COUNT bytes read from the address on (the registers below,
                             0 elsewhere), little-endian words, instead of one word
  0x0B0B jump address     -> the security bytes only; the ROM then stops answering and,
                             with --jump-file, writes the address to that file (so that a
                             test can bring up what the loaded program would show). A
                             secured chip (it starts only signed programs) or --refuse-jump
                             adds ERROR_WORD and stays in the ROM.

Options:
  --unpaced         pass bytes as fast as the terminal does

  --banner TEXT     what the started program writes on the line once it runs

Faults:
  --secured         a secured chip: its security mode says so, and it refuses every jump
  --refuse-jump     refuse the jump (ERROR_WORD) and stay in the ROM
  --silent          never answer
  --chatter         a line that never stops talking (0x55 bytes) and never answers
  --early N         during a write file, answer with an error status after N data bytes
  --no-complete     finish a write file with 0x12345678 instead of the completion word
  --short-register  answer a register read with the security bytes only
"""

import argparse
import os
import struct

import pty_rom

OPEN = bytes([0x56, 0x78, 0x78, 0x56])
SECURED = bytes([0x12, 0x34, 0x34, 0x12])
ERROR_WORD = 0x33333333
REGISTERS = {0x401F4410: 0x89ABCDEF, 0x401F4420: 0x01234567}
# The simulated chip's RAM that its ROM works in (start, end): no file is written there.
RESERVED = (0x20278000, 0x20280000)
# The most bytes a register read returns.
MAX_READ = 0x10000


class Rom(pty_rom.PtyRom):
    def __init__(self, args, fd):
        super().__init__(fd, paced=not args.unpaced)
        self.args = args
        self.security = SECURED if args.secured else OPEN
        self.records = []

    def word(self, value):
        self.send(self.security + struct.pack('<I', value))

    def record(self, line):
        with self.lock:
            self.records.append(line)

    def run(self):
        while self.args.chatter:  # not a boot ROM: a device that talks and never listens
            self.send(b'\x55' * 64)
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
                    self.send(self.security)
                else:
                    self.read_register(address, count)
            elif kind == 0x0B0B:
                if self.args.secured or self.args.refuse_jump:
                    self.word(ERROR_WORD)
                    self.record('refused jump %08X' % address)
                    continue
                self.send(self.security)
                self.record('jump %08X' % address)
                if self.args.banner:
                    self.send(self.args.banner.encode() + b'\r\n')
                if self.args.jump_file:
                    with open(self.args.jump_file + '.tmp', 'w') as f:
                        f.write('%08X\n' % address)
                    os.replace(self.args.jump_file + '.tmp', self.args.jump_file)
                while True:  # the loaded program runs; the ROM is gone
                    self.take(1)

    def read_register(self, address, count):
        count = min(count, MAX_READ)
        data = bytearray()
        for at in range(address, address + count, 4):
            data += struct.pack('<I', REGISTERS.get(at, 0))
        self.send(self.security + bytes(data[:count]))

    def write_file(self, address, count):
        if address < RESERVED[1] and address + count > RESERVED[0]:
            self.word(ERROR_WORD)
            self.record('refused load %08X %d' % (address, count))
            self.take(count)  # the file's bytes follow all the same; they are dropped
            return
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
    parser.add_argument('--unpaced', action='store_true')
    parser.add_argument('--banner')
    parser.add_argument('--secured', action='store_true')
    parser.add_argument('--refuse-jump', action='store_true')
    parser.add_argument('--silent', action='store_true')
    parser.add_argument('--chatter', action='store_true')
    parser.add_argument('--early', type=int)
    parser.add_argument('--no-complete', action='store_true')
    parser.add_argument('--short-register', action='store_true')
    args = parser.parse_args()

    pty_rom.serve(lambda fd: Rom(args, fd))


if __name__ == '__main__':
    main()
