"""What the simulated boot ROMs on a pseudo-terminal share: the line they read from, and the
run of a ROM process. Standard library only; like the ROMs, it shares no code with the
clients they test.

A pseudo-terminal passes bytes as fast as the two sides take them, whatever baud rate the
client sets; a serial line does not. So, unless told otherwise, a ROM takes and gives bytes
no faster than a line at the rate the client last set on its end of the terminal (read
afresh for every piece, so a client that changes the rate is paced at the new one), ten
bits a character (start, eight data bits, stop). Bytes the client has written reach the ROM
one after the other at that rate; bytes the ROM writes reach the client at that rate.

A ROM process writes the path of the terminal the client opens as the first line of its
standard output, serves on a thread of its own until its standard input closes, and then
writes what it recorded (PtyRom.dump) before it exits.
"""

import fcntl
import os
import select
import struct
import sys
import termios
import threading
import time
import tty

# The speeds of struct termios2, which the kernel keeps as plain numbers for every rate.
TCGETS2 = 0x802C542A
SPEEDS_OFFSET = 36

# The most time one paced piece of the line covers: the ROM then sees bytes arrive, and the
# client sees the ROM's bytes arrive, in steps no coarser than this.
STEP = 0.002


def line_baud(fd):
    """The baud rate set on the terminal of `fd` (either end), or 0 when it cannot be read or
    the line is hung up (B0)."""
    try:
        buf = bytearray(44)
        fcntl.ioctl(fd, TCGETS2, buf)
        return struct.unpack_from('<I', buf, SPEEDS_OFFSET + 4)[0]
    except OSError:
        pass
    try:  # kernels without termios2: the classic speed codes
        code = termios.tcgetattr(fd)[5]
    except termios.error:
        return 0
    for name in dir(termios):
        if name.startswith('B') and name[1:].isdigit() and getattr(termios, name) == code:
            return int(name[1:])
    return 0


class Pacer:
    """One direction of the line: `clock` is when the line finishes the last byte it
    passed."""

    def __init__(self):
        self.clock = 0.0

    def pass_bytes(self, n, baud, ready_since):
        """Waits until n more bytes have crossed the line at `baud`. They are there to send
        since `ready_since` and follow the bytes before them without a gap when those are
        still on the line."""
        start = max(self.clock, ready_since)
        self.clock = start + n * 10.0 / baud
        delay = self.clock - time.monotonic()
        if delay > 0:
            time.sleep(delay)


class PtyRom:
    """The ROM's end of the terminal: `fd`, the bytes that have arrived but are not yet
    taken (`pending`), the time of the last read, and `lock` for what the serving thread
    records. `paced` False passes bytes as fast as the terminal does."""

    def __init__(self, fd, paced=True):
        self.fd = fd
        self.paced = paced
        self.lock = threading.Lock()
        self.pending = bytearray()
        self.last_activity = time.monotonic()
        self.rx_line = Pacer()
        self.tx_line = Pacer()
        self.seen_empty = time.monotonic()  # when the ROM last found nothing written

    def piece(self, baud):
        """How many bytes one paced step covers at `baud`."""
        return max(1, int(baud / 10 * STEP)) if baud else 4096

    def receive(self):
        """Waits for the client's bytes and adds to `pending` what of them has crossed the
        line (at least one byte)."""
        while True:
            if not select.select([self.fd], [], [], 0)[0]:
                select.select([self.fd], [], [])
                self.seen_empty = time.monotonic()
            baud = line_baud(self.fd) if self.paced else 0
            try:
                chunk = os.read(self.fd, self.piece(baud))
            except OSError:  # no client has the terminal open
                time.sleep(0.01)
                continue
            if not chunk:
                continue
            if baud:
                # Written no earlier than when the ROM last found the input empty.
                self.rx_line.pass_bytes(len(chunk), baud, self.seen_empty)
            self.last_activity = time.monotonic()
            self.pending += chunk
            return

    def take(self, n):
        """The next n bytes from the client."""
        while len(self.pending) < n:
            self.receive()
        out = bytes(self.pending[:n])
        del self.pending[:n]
        return out

    def send(self, data):
        """Writes data to the client, each byte reaching it when the line has carried it."""
        offset = 0
        while offset < len(data):
            baud = line_baud(self.fd) if self.paced else 0
            chunk = data[offset:offset + self.piece(baud)]
            if baud:
                self.tx_line.pass_bytes(len(chunk), baud, time.monotonic())
            os.write(self.fd, chunk)
            offset += len(chunk)

    def settle(self):
        """Waits (at most five seconds) until the input is handled and the line has been
        quiet for a moment, so that the last command is recorded before the state is."""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            busy = self.pending or select.select([self.fd], [], [], 0)[0]
            if not busy and time.monotonic() - self.last_activity > 0.3:
                return
            time.sleep(0.05)

    def run(self):
        raise NotImplementedError

    def dump(self):
        raise NotImplementedError

    def farewell(self):
        """What the ROM writes on standard output after its dump, last; nothing by default."""
        return ''


def serve(make_rom):
    """Runs a ROM made by make_rom(fd) on a new pseudo-terminal, as described above; never
    returns."""
    master, slave = os.openpty()
    tty.setraw(slave)  # the line is raw until the client sets it up itself
    rom = make_rom(master)
    sys.stdout.write(os.ttyname(slave) + '\n')
    sys.stdout.flush()
    threading.Thread(target=rom.run, daemon=True).start()
    try:
        while sys.stdin.buffer.read(4096):
            pass
    except (OSError, KeyboardInterrupt):
        pass
    rom.dump()
    sys.stdout.write(rom.farewell())
    sys.stdout.flush()
    os._exit(0)
