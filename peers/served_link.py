#!/usr/bin/python3
"""Stands in for a served module link for networked discovery tests (standard library only).

A process that serves a module link over the network answers two kinds of discovery with
its 128-byte link specifier (type, serial number, module address, router address, router
serial number, model, IPv4 address, port; each a 32-bit host-order word but the address,
which is in network order; 96 zero bytes follow):

  --probe OFFSET   the local probe: it holds UDP port 9850 + OFFSET (a member of group
                   224.0.0.7 on the loopback interface, address reuse off) and answers
                   every 4-byte request 0xABCDDCBA (host order) by sending its specifier to
                   224.0.0.7, port 9950 + OFFSET, on the loopback interface.
  --forge HOST     with --probe OFFSET, another host's forgery instead of a server: it holds
                   no port and answers nothing, but sends its specifier unasked, straight to
                   HOST:9950 + OFFSET (unicast), every 10 ms.
  --beacon BCAST   the beacon: it listens on UDP port 8585 and, when it hears the text
                   "Tessarine2-Discovery", broadcasts its specifier to BCAST:8585 every
                   100 ms for 2 s.

What it sends is set by --type, --serial (hex), --address (dotted IPv4), --port, --model,
--module, --path (text written at offset 28 with its terminator, where a serial port
specifier has its device path), --tail (hex bytes written at offset 32, to put junk where
a networked specifier has nothing) and --length (bytes sent: fewer or more than 128 imitate a broken
server). It prints "ready" when it listens and ends when its standard input closes or
after --lifetime seconds.
"""

import argparse
import select
import socket
import struct
import sys
import time

PROBE_GROUP = "224.0.0.7"
PROBE_REQUEST_PORT = 9850
PROBE_REPLY_PORT = 9950
PROBE_REQUEST = struct.pack("=I", 0xABCDDCBA)
BEACON_PORT = 8585
BEACON_TEXT = b"Tessarine2-Discovery"
BEACON_INTERVAL = 0.1
BEACON_DURATION = 2.0


def specifier(args):
    head = struct.pack("=6I", args.type, args.serial, args.module, args.module, args.serial,
                       args.model)
    body = socket.inet_aton(args.address) + struct.pack("=I", args.port)
    spec = bytearray(head + body + bytes(96))
    tail = bytes.fromhex(args.tail)
    spec[32:32 + len(tail)] = tail[:96]
    if args.path is not None:
        path = args.path.encode() + b"\0"
        spec[28:28 + len(path)] = path[:100]
    spec = bytes(spec)
    if args.length <= len(spec):
        return spec[:args.length]
    return spec + bytes(args.length - len(spec))


def probe_socket(offset):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", PROBE_REQUEST_PORT + offset))
    membership = socket.inet_aton(PROBE_GROUP) + socket.inet_aton("127.0.0.1")
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    return sock


def reply_socket():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    return sock


def beacon_socket():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if hasattr(socket, "SO_REUSEPORT"):
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("0.0.0.0", BEACON_PORT))
    return sock


def forge(args, spec):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    target = (args.forge, PROBE_REPLY_PORT + (args.probe or 0))
    print("ready", flush=True)
    end = time.monotonic() + args.lifetime
    while time.monotonic() < end:
        try:
            sock.sendto(spec, target)
        except OSError:
            pass  # nobody listens there (yet)
        readable, _, _ = select.select([sys.stdin], [], [], 0.01)
        if readable and not sys.stdin.buffer.read1(256):
            return 0
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", type=int)
    parser.add_argument("--beacon")
    parser.add_argument("--forge")
    parser.add_argument("--type", type=int, default=4)
    parser.add_argument("--serial", type=lambda text: int(text, 16), default=0x12345678)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=7500)
    parser.add_argument("--model", type=int, default=13)
    parser.add_argument("--module", type=int, default=4)
    parser.add_argument("--tail", default="")
    parser.add_argument("--path")
    parser.add_argument("--length", type=int, default=128)
    parser.add_argument("--lifetime", type=float, default=60)
    args = parser.parse_args()
    if args.probe is None and args.beacon is None:
        parser.error("give --probe, --beacon or both")
    spec = specifier(args)

    if args.forge is not None:
        return forge(args, spec)
    probe = probe_socket(args.probe) if args.probe is not None else None
    replies = reply_socket() if probe else None
    beacon = beacon_socket() if args.beacon else None
    print("ready", flush=True)

    end = time.monotonic() + args.lifetime
    publish_until = 0.0
    next_publish = 0.0
    watched = [sys.stdin] + [s for s in (probe, beacon) if s]
    while time.monotonic() < end:
        now = time.monotonic()
        wait = min(end - now, 0.05)
        readable, _, _ = select.select(watched, [], [], max(wait, 0))
        for source in readable:
            if source is sys.stdin:
                if not sys.stdin.buffer.read1(256):
                    return 0
            elif source is probe:
                request = probe.recv(256)
                if request == PROBE_REQUEST:
                    replies.sendto(spec, (PROBE_GROUP, PROBE_REPLY_PORT + args.probe))
            elif source is beacon:
                heard = beacon.recv(512)
                if heard.startswith(BEACON_TEXT) and now >= publish_until:
                    publish_until = now + BEACON_DURATION
                    next_publish = now
        if beacon and time.monotonic() < publish_until and time.monotonic() >= next_publish:
            beacon.sendto(spec, (args.beacon, BEACON_PORT))
            next_publish = time.monotonic() + BEACON_INTERVAL
    return 0


if __name__ == "__main__":
    sys.exit(main())
