#!/usr/bin/python3
"""Simulated LPC17xx boot ROM speaking the serial in-system-programming dialogue on a
pseudo-terminal. Standard library only; it shares no code with the client it tests.

The ROM writes the path of the terminal the client opens as the first line of its standard
output, then serves until its standard input closes (see pty_rom.py). At the end it writes
its state as "key value" lines to --state and the flash (512 KiB) to --flash, when given.

The ROM model:
- Autobaud: a "?" is answered with "Synchronized\\r\\n"; the line "Synchronized" is answered
  "OK", then the crystal frequency in kHz is answered "OK". Echo is on from the start: every
  character of a command or data line comes back at once while echo is on.
- Commands end with carriage return and line feed and are answered with a decimal return
  code line. U (unlock with 23130), A (echo), B (baud), J (part id), K (boot code version),
  N (device serial, four words), P (prepare sectors), E (erase; sectors read 0xFF), C (copy
  RAM to flash, programming as flash does: bits only go from 1 to 0), W and R (uuencoded
  lines of up to 45 bytes, a decimal checksum after every 20 lines or at the end, answered
  "OK" or "RESEND"), M (compare; COMPARE_ERROR is followed by the offset of the first
  difference), I (blank check; SECTOR_NOT_BLANK is followed by the offset and the value of
  the first word that is not blank), G (go, below).
- The part id is 0x26013F37 (a 512 KiB part of the family); K gives the boot code version
  minor number first, then the major one.
- Erase and copy need the ROM unlocked and their sectors prepared; a prepare lasts for one
  erase or copy. 30 sectors: 16 of 4 KiB, then 14 of 32 KiB. RAM is 32 KiB at 0x10000000
  and holds a stale pattern (0x5A) at start; flash holds 0xA5.
- Flash takes time: erasing takes ERASE_SMALL seconds for every 4 KiB sector and
  ERASE_LARGE for every 32 KiB one, programming PROGRAM_256 for every 256 bytes copied, a
  blank check BLANK_CHECK per sector. The ROM reads nothing meanwhile (what arrives waits).
- User code is valid when the first eight words of the flash sum to zero (word 7 holds the
  two's complement of the sum of words 0 to 6). Go answers its return code and then, with
  valid user code, the user program runs and the ROM stops answering; without, the chip
  falls back into its boot loader as after a reset: unsynchronised, echo on, locked. The
  state records every go and whether user code would run after a reset ("user_code").

Faults:
  --fail X=CODE     answer command letter X with return code CODE (repeatable)
  --mute X          never answer command letter X (repeatable; a chip that hangs in it)
  --resend N        answer the first N write checksums with RESEND
  --bad-sum N       send a wrong checksum with the first N read groups
  --id-lines A,B..  the lines sent after the return code of N (default four numbers)
  --silent          never answer anything (no chip)
  --chatter TEXT    never answer, but send TEXT over and over at the line's rate (a line
                    that never stops talking; \\n and \\0 stand for a line feed and a zero)
  --left-synced E   start synchronised with echo E (0 or 1), as an earlier run left it
  --fast-flash      erase and program without taking time
  --load FILE       start with FILE's bytes at the start of the flash
  --unpaced         pass bytes as fast as the terminal does, not at the line's baud rate

--summary prints a few lines on standard output when the ROM ends: what the client did with
it (synchronisation, unlock, sectors erased, copies into flash) and whether it was told to go.
"""

import argparse
import os
import struct
import time
import pty_rom

FLASH_SIZE = 0x80000
RAM_BASE = 0x10000000
RAM_SIZE = 0x8000
PART_ID = 0x26013F37
BOOT_VERSION = (4, 13)  # major, minor

# Seconds the flash takes.
ERASE_SMALL = 0.05
ERASE_LARGE = 0.2
PROGRAM_256 = 0.001
BLANK_CHECK = 0.001
SECTORS = [(n * 0x1000, 0x1000) for n in range(16)] + [
    (0x10000 + (n - 16) * 0x8000, 0x8000) for n in range(16, 30)]

# Return codes.
SUCCESS, INVALID_COMMAND, SRC_ADDR_ERROR, DST_ADDR_ERROR = 0, 1, 2, 3
SRC_NOT_MAPPED, DST_NOT_MAPPED, COUNT_ERROR, INVALID_SECTOR = 4, 5, 6, 7
SECTOR_NOT_BLANK, NOT_PREPARED, COMPARE_ERROR = 8, 9, 10
PARAM_ERROR, ADDR_ERROR, ADDR_NOT_MAPPED = 12, 13, 14
CMD_LOCKED, INVALID_CODE, INVALID_BAUD = 15, 16, 17


def uu_encode_line(data):
    """One uuencoded line (no line end) of up to 45 bytes, zero shown as a grave accent."""
    def ch(v):
        v &= 0x3F
        return '`' if v == 0 else chr(v + 32)
    out = [ch(len(data))]
    padded = bytes(data) + bytes((3 - len(data) % 3) % 3)
    for i in range(0, len(padded), 3):
        a, b, c = padded[i], padded[i + 1], padded[i + 2]
        out += [ch(a >> 2), ch((a << 4 | b >> 4)), ch((b << 2 | c >> 6)), ch(c)]
    return ''.join(out).encode('ascii')


def uu_decode_line(line):
    """The bytes of one uuencoded line, or None when the line is malformed."""
    if not line:
        return None
    n = (line[0] - 32) & 0x3F
    groups = (n + 2) // 3
    if len(line) < 1 + groups * 4:
        return None
    out = bytearray()
    for g in range(groups):
        v = [(line[1 + g * 4 + k] - 32) & 0x3F for k in range(4)]
        out += bytes([(v[0] << 2 | v[1] >> 4) & 0xFF, (v[1] << 4 | v[2] >> 2) & 0xFF,
                      (v[2] << 6 | v[3]) & 0xFF])
    return bytes(out[:n])


class Rom(pty_rom.PtyRom):
    def __init__(self, args, fd):
        super().__init__(fd, paced=not args.unpaced)
        self.args = args
        self.flash = bytearray(b'\xA5' * FLASH_SIZE)
        if args.load:
            with open(args.load, 'rb') as f:
                image = f.read(FLASH_SIZE)
            self.flash[:len(image)] = image
        self.ram = bytearray(b'\x5A' * RAM_SIZE)
        self.synced = args.left_synced is not None
        self.echo = args.left_synced != 0
        self.gos = []
        self.unlocked = False
        self.prepared = set()
        self.go = None
        self.commands = []
        self.resends_left = args.resend
        self.bad_sums_left = args.bad_sum
        self.write_checksums = 0
        self.read_resends = 0
        self.erased = set()
        self.copies = 0
        self.copied = 0
        self.fail = {}
        for f in args.fail:
            letter, code = f.split('=')
            self.fail[letter] = int(code)

    # --- the line -------------------------------------------------------------------------
    def rx(self):
        if not self.pending:
            self.receive()
        b = self.pending[0]
        del self.pending[0]
        return b

    def tx(self, data):
        self.send(data)

    def readline(self, echo):
        """A line up to its line feed, echoed as it arrives, without CR LF."""
        line = bytearray()
        while len(line) < 256:
            if not self.pending:
                self.receive()
            # What has arrived of the line so far, up to its line feed.
            end = self.pending.find(b'\n')
            take = len(self.pending) if end < 0 else end + 1
            take = min(take, 256 - len(line))
            piece = bytes(self.pending[:take])
            del self.pending[:take]
            if echo:
                self.tx(piece)
            if piece.endswith(b'\n'):
                line += piece[:-1]
                break
            line += piece
        return bytes(line).rstrip(b'\r')

    def reply(self, code):
        self.tx(b'%d\r\n' % code)

    # --- the ROM ----------------------------------------------------------------------------
    def run(self):
        if self.args.silent:
            while True:
                self.rx()
        if self.args.chatter is not None:
            text = self.args.chatter.replace('\\n', '\n').replace('\\0', '\0')
            text = text.encode('latin-1') or b'\0'
            while True:
                self.tx(text)
        while True:
            while not self.synced:
                self.autobaud()
            while self.go is None:
                line = self.readline(self.echo)
                with self.lock:
                    self.commands.append(line.decode('latin-1'))
                self.command(line)
            if self.user_code_valid():
                break
            with self.lock:  # no valid user code: the chip is back in its boot loader
                self.synced, self.echo, self.unlocked, self.go = False, True, False, None
                self.prepared.clear()
        while True:  # the user program runs; the ROM is gone
            self.rx()

    def user_code_valid(self):
        words = struct.unpack_from('<8I', self.flash)
        return sum(words) & 0xFFFFFFFF == 0

    def busy(self, seconds):
        """The flash at work: the ROM takes no byte from the line meanwhile."""
        if not self.args.fast_flash and seconds > 0:
            time.sleep(seconds)

    def autobaud(self):
        while self.rx() != ord('?'):
            pass
        self.tx(b'Synchronized\r\n')
        if self.readline(True) != b'Synchronized':
            return
        self.tx(b'OK\r\n')
        crystal = self.readline(True)
        if not crystal.isdigit():
            return
        self.tx(b'OK\r\n')
        with self.lock:
            self.synced = True

    def command(self, line):
        parts = line.decode('latin-1').split()
        if not parts:
            self.reply(INVALID_COMMAND)
            return
        letter = parts[0]
        if letter in self.args.mute:
            return
        if letter in self.fail:
            self.reply(self.fail[letter])
            return
        try:
            nums = [int(p) for p in parts[1:] if p != 'T']
        except ValueError:
            self.reply(PARAM_ERROR)
            return
        handler = {'U': self.cmd_unlock, 'A': self.cmd_echo, 'B': self.cmd_baud,
                   'J': self.cmd_part, 'K': self.cmd_version, 'N': self.cmd_serial,
                   'P': self.cmd_prepare, 'E': self.cmd_erase, 'C': self.cmd_copy,
                   'W': self.cmd_write, 'R': self.cmd_read, 'G': self.cmd_go,
                   'M': self.cmd_compare, 'I': self.cmd_blank}.get(letter)
        if handler is None:
            self.reply(INVALID_COMMAND)
            return
        handler(nums)

    def cmd_unlock(self, n):
        if len(n) != 1:
            return self.reply(PARAM_ERROR)
        if n[0] != 23130:
            return self.reply(INVALID_CODE)
        with self.lock:
            self.unlocked = True
        self.reply(SUCCESS)

    def cmd_echo(self, n):
        if len(n) != 1 or n[0] not in (0, 1):
            return self.reply(PARAM_ERROR)
        self.reply(SUCCESS)
        with self.lock:
            self.echo = n[0] == 1

    def cmd_baud(self, n):
        if len(n) != 2 or n[0] not in (9600, 19200, 38400, 57600, 115200, 230400):
            return self.reply(INVALID_BAUD)
        self.reply(SUCCESS)

    def cmd_part(self, n):
        self.reply(SUCCESS)
        self.tx(b'%d\r\n' % PART_ID)

    def cmd_version(self, n):
        self.reply(SUCCESS)
        self.tx(b'%d\r\n%d\r\n' % (BOOT_VERSION[1], BOOT_VERSION[0]))

    def cmd_serial(self, n):
        self.reply(SUCCESS)
        for word in self.args.id_lines.split(','):
            self.tx(word.encode('latin-1') + b'\r\n')

    def sector_range(self, n):
        if len(n) != 2:
            return None, PARAM_ERROR
        if n[0] > n[1] or n[0] < 0 or n[1] > 29:
            return None, INVALID_SECTOR
        return range(n[0], n[1] + 1), SUCCESS

    def cmd_prepare(self, n):
        sectors, code = self.sector_range(n)
        if sectors is not None:
            with self.lock:
                self.prepared.update(sectors)
        self.reply(code)

    def cmd_erase(self, n):
        sectors, code = self.sector_range(n)
        if sectors is None:
            return self.reply(code)
        if not self.unlocked:
            return self.reply(CMD_LOCKED)
        if not set(sectors) <= self.prepared:
            return self.reply(NOT_PREPARED)
        self.busy(sum(ERASE_SMALL if SECTORS[s][1] == 0x1000 else ERASE_LARGE for s in sectors))
        with self.lock:
            for s in sectors:
                start, size = SECTORS[s]
                self.flash[start:start + size] = b'\xFF' * size
            self.erased.update(sectors)
            self.prepared.clear()
        self.reply(SUCCESS)

    def cmd_blank(self, n):
        sectors, code = self.sector_range(n)
        if sectors is None:
            return self.reply(code)
        self.busy(BLANK_CHECK * len(sectors))
        start = SECTORS[sectors[0]][0]
        end = SECTORS[sectors[-1]][0] + SECTORS[sectors[-1]][1]
        for offset in range(start, end, 4):
            if self.flash[offset:offset + 4] != b'\xFF\xFF\xFF\xFF':
                word = struct.unpack_from('<I', self.flash, offset)[0]
                return self.tx(b'%d\r\n%d\r\n%d\r\n' % (SECTOR_NOT_BLANK, offset, word))
        self.reply(SUCCESS)

    def memory_at(self, address, count):
        """The memory (flash or RAM) and its base address holding the whole range, or None."""
        if 0 <= address and address + count <= FLASH_SIZE:
            return self.flash, 0
        if self.in_ram(address, count):
            return self.ram, RAM_BASE
        return None, None

    def cmd_compare(self, n):
        if len(n) != 3:
            return self.reply(PARAM_ERROR)
        dst, src, count = n
        if dst % 4:
            return self.reply(DST_ADDR_ERROR)
        if src % 4:
            return self.reply(SRC_ADDR_ERROR)
        if count % 4 or count <= 0:
            return self.reply(COUNT_ERROR)
        a, a_base = self.memory_at(dst, count)
        if a is None:
            return self.reply(DST_NOT_MAPPED)
        b, b_base = self.memory_at(src, count)
        if b is None:
            return self.reply(SRC_NOT_MAPPED)
        for i in range(0, count, 4):
            if a[dst - a_base + i:dst - a_base + i + 4] != b[src - b_base + i:src - b_base + i + 4]:
                return self.tx(b'%d\r\n%d\r\n' % (COMPARE_ERROR, i))
        self.reply(SUCCESS)

    def in_ram(self, address, count):
        return RAM_BASE <= address and address + count <= RAM_BASE + RAM_SIZE

    def cmd_copy(self, n):
        if len(n) != 3:
            return self.reply(PARAM_ERROR)
        dst, src, count = n
        if not self.unlocked:
            return self.reply(CMD_LOCKED)
        if dst % 256:
            return self.reply(DST_ADDR_ERROR)
        if dst < 0 or dst + count > FLASH_SIZE:
            return self.reply(DST_NOT_MAPPED)
        if src % 4:
            return self.reply(SRC_ADDR_ERROR)
        if not self.in_ram(src, count):
            return self.reply(SRC_NOT_MAPPED)
        if count not in (256, 512, 1024, 4096):
            return self.reply(COUNT_ERROR)
        needed = {s for s, (start, size) in enumerate(SECTORS)
                  if start < dst + count and dst < start + size}
        if not needed <= self.prepared:
            return self.reply(NOT_PREPARED)
        self.busy(PROGRAM_256 * count // 256)
        with self.lock:
            r = src - RAM_BASE
            for i in range(count):
                self.flash[dst + i] &= self.ram[r + i]
            self.copies += 1
            self.copied += count
            self.prepared.clear()
        self.reply(SUCCESS)

    def bad_transfer(self, n):
        """Answers the arguments of a W or R command that are not two word-aligned numbers,
        the count above zero, and tells whether it did."""
        if len(n) != 2:
            self.reply(PARAM_ERROR)
        elif n[0] % 4:
            self.reply(ADDR_ERROR)
        elif n[1] % 4 or n[1] <= 0:
            self.reply(COUNT_ERROR)
        else:
            return False
        return True

    def cmd_write(self, n):
        if self.bad_transfer(n):
            return
        address, count = n
        if not self.in_ram(address, count):
            return self.reply(ADDR_NOT_MAPPED)
        self.reply(SUCCESS)
        accepted = bytearray()
        group = bytearray()
        lines = 0
        while len(accepted) < count:
            decoded = uu_decode_line(self.readline(self.echo))
            group += decoded if decoded is not None else b''
            lines += 1
            if lines < 20 and len(accepted) + len(group) < count:
                continue
            text = self.readline(self.echo)
            self.write_checksums += 1
            good = text.isdigit() and int(text) == sum(group)
            if self.resends_left > 0 or not good:
                self.resends_left = max(0, self.resends_left - 1)
                self.tx(b'RESEND\r\n')
            else:
                accepted += group
                self.tx(b'OK\r\n')
            group = bytearray()
            lines = 0
        with self.lock:
            r = address - RAM_BASE
            self.ram[r:r + count] = accepted[:count]

    def cmd_read(self, n):
        if self.bad_transfer(n):
            return
        address, count = n
        memory, base = self.memory_at(address, count)
        if memory is None:
            return self.reply(ADDR_NOT_MAPPED)
        self.reply(SUCCESS)
        data = bytes(memory[address - base:address - base + count])
        offset = 0
        while offset < count:
            group = data[offset:offset + 20 * 45]
            for i in range(0, len(group), 45):
                self.tx(uu_encode_line(group[i:i + 45]) + b'\r\n')
            checksum = sum(group)
            if self.bad_sums_left > 0:
                self.bad_sums_left -= 1
                checksum += 1
            self.tx(b'%d\r\n' % checksum)
            answer = self.readline(self.echo)
            if answer == b'OK':
                offset += len(group)
            elif answer == b'RESEND':
                self.read_resends += 1
            else:
                return  # the host gave up on the transfer

    def cmd_go(self, n):
        if not n:
            return self.reply(PARAM_ERROR)
        if not self.unlocked:
            return self.reply(CMD_LOCKED)
        self.reply(SUCCESS)
        with self.lock:
            self.go = n[0]
            self.gos.append('%d %d' % (n[0], self.user_code_valid()))

    def dump(self):
        self.settle()
        with self.lock:
            if self.args.state:
                lines = ['synced %d' % self.synced, 'echo %d' % self.echo,
                         'unlocked %d' % self.unlocked,
                         'go %s' % (self.gos[-1].split()[0] if self.gos else 'none'),
                         'user_code %d' % self.user_code_valid(),
                         'write_checksums %d' % self.write_checksums,
                         'read_resends %d' % self.read_resends]
                lines += ['command ' + c for c in self.commands]
                lines += ['went ' + g for g in self.gos]
                with open(self.args.state + '.tmp', 'w') as f:
                    f.write('\n'.join(lines) + '\n')
                os.replace(self.args.state + '.tmp', self.args.state)
            if self.args.flash:
                with open(self.args.flash + '.tmp', 'wb') as f:
                    f.write(self.flash)
                os.replace(self.args.flash + '.tmp', self.args.flash)

    def farewell(self):
        return self.summary() if self.args.summary else ''

    def outcome(self):
        if self.go is not None:
            return 'go to address %s recorded: the new firmware runs' % self.go
        if self.gos:
            return ('go to address %s recorded, but the vector checksum is not valid: the chip '
                    'fell back into its boot loader' % self.gos[-1].split()[0])
        return 'no go command: the chip stays in its boot loader'

    def summary(self):
        """A few lines for a person: what the client did with the ROM."""
        with self.lock:
            def span(sectors):
                s = sorted(sectors)
                return '%d-%d' % (s[0], s[-1]) if len(s) == s[-1] - s[0] + 1 else \
                    ' '.join(map(str, s))
            first = len(self.flash) - len(self.flash.lstrip(b'\xFF'))
            last = len(self.flash.rstrip(b'\xFF')) - 1
            lines = ['LPC ROM: %s, %s' % ('synchronised' if self.synced else 'never synchronised',
                                         'unlocked' if self.unlocked else 'never unlocked'),
                     'LPC ROM: %s; %d copies from RAM to flash (%d bytes)' % (
                         'erased sectors ' + span(self.erased) if self.erased else 'nothing erased',
                         self.copies, self.copied),
                     'LPC ROM: ' + ('flash programmed from 0x%05X to 0x%05X, erased elsewhere'
                                    % (first, last) if self.erased and last >= first
                                    else 'flash not erased and programmed as a whole'),
                     'LPC ROM: ' + self.outcome()]
        return '\n'.join(lines) + '\n'


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--state')
    parser.add_argument('--flash')
    parser.add_argument('--fail', action='append', default=[])
    parser.add_argument('--resend', type=int, default=0)
    parser.add_argument('--bad-sum', type=int, default=0)
    parser.add_argument('--id-lines', default='305419896,2596069104,19088743,4275878552')
    parser.add_argument('--mute', action='append', default=[])
    parser.add_argument('--silent', action='store_true')
    parser.add_argument('--chatter')
    parser.add_argument('--left-synced', type=int, choices=(0, 1))
    parser.add_argument('--fast-flash', action='store_true')
    parser.add_argument('--load')
    parser.add_argument('--unpaced', action='store_true')
    parser.add_argument('--summary', action='store_true')
    args = parser.parse_args()

    pty_rom.serve(lambda fd: Rom(args, fd))


if __name__ == '__main__':
    main()
