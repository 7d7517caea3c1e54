#!/usr/bin/python3
"""Local update server for tests: answers the query protocol on /cgi/u over HTTP or HTTPS.

Standard library only. It binds 127.0.0.1 on a free port and writes the port as the first
line of its standard output (and to --port-file when given). With --tls it makes a
self-signed certificate for localhost and 127.0.0.1 with the openssl command in a temporary
directory, serves HTTPS, and writes the certificate's path (the file a client must trust)
as the second line. It ends by itself after --idle seconds without a request, when its
parent process ends, or on SIGTERM.

What it serves comes from a JSON file (--config), read again for every request so that a
test can change answers and faults between requests:

  {
    "devices": {                      # by serial number, eight upper-case hex digits
      "40F5849A": {
        "builds": {"99528558": "2.10.5", "99528000": "2.9.0"},
        "current": "99528558",        # line 2 of "qu"
        "firmware": "2.10.5",         # line 3 of "qu"
        "token": "aaa.bbb.ccc"        # line 2 of "ent_jwt"
      }
    },
    "recovery": {                     # by fingerprint, four words "%08X %08X %08X %08X"
      "00000001 00000002 00000003 00000004": {"serial": "DEADDEAD", "build": "7"}
    },
    "raw": {"qu": "ok\\r\\n123\\r\\n"}, # a body sent as it is for an operation
    "fault": {"kind": "cut", "ops": ["bird"]}
  }

Builds ("bird") are the files STORE/SERIAL/BUILD.bird or STORE/BUILD.bird under --store,
sent base64-encoded on line 2.

Fault kinds (for every operation, or only those listed in "ops"):
  404, 500   answer with that status (and a short body)
  notok      a first line "error" with status 200
  crlf       every line ends with CR LF
  empty      status 200 and an empty body
  cut        announce the whole body, send half of it, close the connection
  hang       read the request and never answer (until the client goes away)
  badb64     the build's base64 text with a character outside the alphabet in it
  junk       a build answer "ok" whose line 2 is well-formed base64 of bytes that are no
             BIRD file: the fault's "bytes" text (each character one byte, U+0000 to U+00FF),
             by default a line of text
  slow       wait the fault's "seconds" (default 1) before answering as usual
  gather     hold each answer until the fault's "count" (default 2) requests of its operation
             have arrived, then answer them all as usual; a request that has waited the
             fault's "seconds" (default 10) for the others is answered with status 503 "fault
             gather" instead: a client that sends them one after another fails
  endless    status 200 and a body "ok" followed by the fault's "text" (by default a long
             run of base64 characters) over and over, as fast as the client takes it, until
             the client goes away; with "length", that Content-Length is announced first
  trickle    status 200 and a body "ok" followed by one byte of "text" every "seconds"
             (default 0.5), never ending: slow enough for no stall limit to notice

An endless or trickling answer also ends, at the latest, --idle seconds after it began.

Signatures of builds (minisign's detached format) are served at /sig/SERIAL/BUILD.bird.minisig
(a client's UPDATER_SIGNATURE_URL template is then .../sig/{serial}/{build}.bird.minisig): the
file BUILD.bird.minisig beside the build in --store, or, with --sign-key and no such file, a
signature made on request with that minisign secret key (no password) whose trusted comment
names the build and the model of the file's descriptor ("build=N model=NAME").

Every request's raw request line is appended to --log, one line each, and the client's
address and port of every connection it accepts to --connection-log. Connections are kept
open between requests (HTTP/1.1 keep-alive), except after the "cut" fault.
"""

import argparse
import base64
import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

PATH = "/cgi/u"


class State:
    def __init__(self, args):
        self.args = args
        self.last_request = time.monotonic()
        self.lock = threading.Lock()
        # Requests of each operation seen by the "gather" fault, and news of one more.
        self.gathered = {}
        self.gathering = threading.Condition(self.lock)

    def gather(self, op, count, seconds):
        """Counts a request of `op` and waits until `count` have arrived (True) or `seconds`
        passed (False)."""
        with self.gathering:
            self.gathered[op] = self.gathered.get(op, 0) + 1
            self.gathering.notify_all()
            return self.gathering.wait_for(lambda: self.gathered[op] >= count, timeout=seconds)

    def touch(self):
        with self.lock:
            self.last_request = time.monotonic()

    def idle_for(self):
        with self.lock:
            return time.monotonic() - self.last_request

    def config(self):
        if not self.args.config:
            return {}
        try:
            with open(self.args.config, "r", encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def log(self, line):
        if not self.args.log:
            return
        with self.lock:
            with open(self.args.log, "a", encoding="latin-1") as f:
                f.write(line + "\n")

    def log_connection(self, address):
        if not self.args.connection_log:
            return
        with self.lock:
            with open(self.args.connection_log, "a", encoding="latin-1") as f:
                f.write("%s:%d\n" % address[:2])


def find_build(store, serial, build):
    """The bytes of a stored build, or None. Names are checked before they become paths."""
    if not store or not build.isdigit() or not all(c in "0123456789ABCDEF" for c in serial):
        return None
    for path in (os.path.join(store, serial, build + ".bird"), os.path.join(store, build + ".bird")):
        if os.path.isfile(path):
            with open(path, "rb") as f:
                return f.read()
    return None


def descriptor(data):
    """The build and model of a BIRD file's descriptor block, or None."""
    try:
        payload = zlib.decompress(data[6:])
    except zlib.error:
        return None
    count = int.from_bytes(payload[0:4], "big")
    at = 4
    for _ in range(count):
        if at + 5 > len(payload):
            return None
        kind, length = payload[at] & 0x1F, int.from_bytes(payload[at + 1:at + 5], "big")
        block = payload[at + 5:at + 5 + length]
        if kind == 4 and len(block) >= 64:
            text = block.decode("latin-1")
            return text[0:16].split(" ")[0], text[48:64].rstrip(" ")
        at += 5 + length
    return None


def signature(store, sign_key, serial, name):
    """The text of the signature NAME ("BUILD.bird.minisig") of SERIAL's build, or None."""
    build = name[: -len(".bird.minisig")] if name.endswith(".bird.minisig") else ""
    if not store or not build.isdigit() or not all(c in "0123456789ABCDEF" for c in serial):
        return None
    for path in (os.path.join(store, serial, name), os.path.join(store, name)):
        if os.path.isfile(path):
            with open(path, "r", encoding="latin-1") as f:
                return f.read()
    data = find_build(store, serial, build)
    if data is None or not sign_key:
        return None
    named = descriptor(data)
    if named is None:
        return None
    with tempfile.TemporaryDirectory(prefix="update_server_sign.") as tmp:
        file = os.path.join(tmp, name[: -len(".minisig")])
        with open(file, "wb") as f:
            f.write(data)
        done = subprocess.run(
            ["minisign", "-S", "-s", sign_key, "-m", file, "-x", file + ".minisig",
             "-t", "build=%s model=%s" % named],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            return None
        with open(file + ".minisig", "r", encoding="latin-1") as f:
            return f.read()


def answer(config, store, query):
    """The status and body text for one query (before faults)."""
    def one(key):
        values = query.get(key)
        return values[0] if values else ""

    op = one("op")
    raw = config.get("raw", {})
    if op in raw:
        return 200, raw[op]
    devices = config.get("devices", {})
    serial = one("sn")
    device = devices.get(serial)
    if op == "hi":
        return 200, "ok\n"
    if op == "qu":
        if device is None or "current" not in device:
            return 200, "error\nno build for %s\n" % serial
        return 200, "ok\n%s\n%s\n" % (device["current"], device.get("firmware", ""))
    if op == "builds":
        if device is None:
            return 200, "error\nunknown device %s\n" % serial
        lines = ["ok"] + ["%s;%s" % (b, v) for b, v in device.get("builds", {}).items()]
        return 200, "\n".join(lines) + "\n"
    if op == "bird":
        data = find_build(store, serial, one("bld"))
        if data is None:
            return 200, "error\nno build %s for %s\n" % (one("bld"), serial)
        return 200, "ok\n%s\n" % base64.b64encode(data).decode("ascii")
    if op == "fix":
        fix = config.get("recovery", {}).get(one("fp"))
        if fix is None:
            return 200, "error\nunknown fingerprint\n"
        return 200, "ok\n%s\n%s\n" % (fix.get("serial", ""), fix.get("build", ""))
    if op == "ent_jwt":
        if device is None or "token" not in device:
            return 200, "error\nno token for %s\n" % serial
        return 200, "ok\n%s\n" % device["token"]
    return 200, "error\nunknown operation\n"


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "LocalUpdateServer/1"
        # Connections stay open between requests (HTTP/1.1 keep-alive) until the client
        # closes them or leaves them unused this long.
        timeout = 60
        # Headers and body go out as written, not held back for an acknowledgement.
        disable_nagle_algorithm = True

        def log_message(self, format, *args):  # quiet
            pass

        def setup(self):
            # The TLS handshake runs here, on the connection's own thread.
            if isinstance(self.request, ssl.SSLSocket):
                self.request.settimeout(10)
                self.request.do_handshake()
                self.request.settimeout(None)
            super().setup()
            state.log_connection(self.client_address)

        def send_body(self, status, body, cut=False):
            data = body.encode("latin-1")
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(data)))
            if cut:
                self.send_header("Connection", "close")
            self.end_headers()
            if cut:
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                # Abort the connection rather than end it politely.
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                self.close_connection = True
            else:
                self.wfile.write(data)

        def hang(self):
            # Hold the connection without answering until the client closes it.
            self.connection.settimeout(0.5)
            deadline = time.monotonic() + state.args.idle
            while time.monotonic() < deadline:
                try:
                    if self.connection.recv(1, socket.MSG_PEEK) == b"":
                        break
                except socket.timeout:
                    continue
                except OSError:
                    break
            self.close_connection = True

        def stream(self, fault, pace):
            # A body that never ends: no Content-Length (unless the fault announces one), so
            # only the connection's end would mark its end.
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            if fault.get("length") is not None:
                self.send_header("Content-Length", str(int(fault["length"])))
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            text = str(fault.get("text", "QUFB" * 16384)).encode("latin-1") or b"A"
            deadline = time.monotonic() + state.args.idle
            try:
                self.wfile.write(b"ok\n")
                while time.monotonic() < deadline:
                    if pace:
                        for i in range(len(text)):
                            if time.monotonic() >= deadline:
                                break
                            self.wfile.write(text[i:i + 1])
                            time.sleep(pace)
                    else:
                        self.wfile.write(text)
            except OSError:
                pass  # the client went away

        def do_GET(self):
            state.touch()
            state.log(self.requestline)
            url = urllib.parse.urlsplit(self.path)
            parts = url.path.split("/")
            if len(parts) == 4 and parts[:2] == ["", "sig"]:
                text = signature(state.args.store, state.args.sign_key, parts[2], parts[3])
                if text is None:
                    self.send_body(404, "no signature\n")
                else:
                    self.send_body(200, text)
                return
            if url.path != PATH:
                self.send_body(404, "not found\n")
                return
            # The query is split by hand: "+" and "%20" must reach the answer as sent.
            query = {}
            for item in url.query.split("&"):
                if item:
                    key, _, value = item.partition("=")
                    query.setdefault(urllib.parse.unquote(key), []).append(
                        urllib.parse.unquote(value))
            config = state.config()
            op = (query.get("op") or [""])[0]
            fault = config.get("fault") or {}
            kind = str(fault.get("kind", "")) if fault else ""
            ops = fault.get("ops")
            if ops is not None and op not in ops:
                kind = ""
            if kind == "hang":
                self.hang()
                return
            if kind == "endless":
                self.stream(fault, 0)
                return
            if kind == "trickle":
                self.stream(fault, float(fault.get("seconds", 0.5)))
                return
            if kind == "slow":
                time.sleep(float(fault.get("seconds", 1)))
            if kind == "gather" and not state.gather(op, int(fault.get("count", 2)),
                                                     float(fault.get("seconds", 10))):
                self.send_body(503, "fault gather\n")
                return
            if kind in ("404", "500"):
                self.send_body(int(kind), "fault %s\n" % kind)
                return
            status, body = answer(config, state.args.store, query)
            if kind == "junk":
                junk = str(fault.get("bytes", "this is not firmware\n")).encode("latin-1")
                body = "ok\n%s\n" % base64.b64encode(junk).decode("ascii")
            if kind == "notok":
                body = "error\n" + body.split("\n", 1)[-1] if "\n" in body else "error\n"
            elif kind == "crlf":
                body = body.replace("\r\n", "\n").replace("\n", "\r\n")
            elif kind == "empty":
                body = ""
            elif kind == "badb64":
                lines = body.split("\n")
                if len(lines) > 1 and len(lines[1]) >= 4:
                    lines[1] = lines[1][:2] + "*" + lines[1][3:]
                body = "\n".join(lines)
            self.send_body(status, body, cut=(kind == "cut"))

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Clients that reject the certificate or hang up early are part of the tests.
        pass


def make_certificate(directory):
    key = os.path.join(directory, "key.pem")
    cert = os.path.join(directory, "cert.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return key, cert


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--config", help="JSON file of devices, recovery, raw answers, fault")
    parser.add_argument("--store", help="directory of BIRD files")
    parser.add_argument("--log", help="file that receives each request line")
    parser.add_argument("--connection-log",
                        help="file that receives the client address of each new connection")
    parser.add_argument("--tls", action="store_true", help="serve HTTPS")
    parser.add_argument("--port-file", help="also write the port here")
    parser.add_argument("--sign-key",
                        help="minisign secret key (no password) that signs builds on request")
    parser.add_argument("--idle", type=float, default=60.0, help="seconds before ending unused")
    args = parser.parse_args()

    state = State(args)
    parent = os.getppid()
    tmp = tempfile.mkdtemp(prefix="update_server.")
    try:
        server = Server(("127.0.0.1", 0), make_handler(state))
        cert = ""
        if args.tls:
            key, cert = make_certificate(tmp)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            server.socket = context.wrap_socket(server.socket, server_side=True,
                                                do_handshake_on_connect=False)
        port = server.server_address[1]
        if args.port_file:
            partial = args.port_file + ".part"
            with open(partial, "w") as f:
                f.write("%d\n" % port)
            os.replace(partial, args.port_file)
        sys.stdout.write("%d\n%s\n" % (port, cert))
        sys.stdout.flush()

        def stop(*_):
            threading.Thread(target=server.shutdown, daemon=True).start()

        signal.signal(signal.SIGTERM, stop)
        signal.signal(signal.SIGINT, stop)

        def watchdog():
            while True:
                time.sleep(0.2)
                if os.getppid() != parent or state.idle_for() > args.idle:
                    stop()
                    return

        threading.Thread(target=watchdog, daemon=True).start()
        server.serve_forever(poll_interval=0.1)
        server.server_close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
