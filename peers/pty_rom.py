"""What the simulated boot ROMs on a pseudo-terminal share: the line they read from, and the
run of a ROM process. Standard library only; like the ROMs, it shares no code with the
clients they test.

A ROM process writes the path of the terminal the client opens as the first line of its
standard output, serves on a thread of its own until its standard input closes, and then
writes what it recorded (PtyRom.dump) before it exits.
"""

import os
import select
import sys
import threading
import time
import tty


class PtyRom:
    """The ROM's end of the terminal: `fd`, the bytes read but not yet taken (`pending`), the
    time of the last read, and `lock` for what the serving thread records."""

    def __init__(self, fd):
        self.fd = fd
        self.lock = threading.Lock()
        self.pending = bytearray()
        self.last_activity = time.monotonic()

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
