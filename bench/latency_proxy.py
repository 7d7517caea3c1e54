"""A TCP proxy on loopback that makes a server look distant: every chunk of bytes is passed on
a fixed delay after it arrived, in each direction, so each request and answer costs one round
trip of twice the delay while the throughput stays that of loopback. TLS passes through
untouched. Standard library only.

  python3 latency_proxy.py UPSTREAM_PORT [DELAY_MS]

Binds 127.0.0.1 on a free port, prints the port as its first line and runs until its standard
input closes.
"""

import queue
import socket
import sys
import threading
import time


def pump(source, target, delay):
    """Copies `source` to `target`, each chunk `delay` seconds after it was read."""
    chunks = queue.Queue()

    def writer():
        while True:
            due, data = chunks.get()
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            if data is None:
                try:
                    target.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            try:
                target.sendall(data)
            except OSError:
                return

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    while True:
        try:
            data = source.recv(256 * 1024)
        except OSError:
            data = b""
        chunks.put((time.monotonic() + delay, data or None))
        if not data:
            break
    thread.join()


def serve_connection(client, upstream_port, delay):
    try:
        server = socket.create_connection(("127.0.0.1", upstream_port))
    except OSError:
        client.close()
        return
    for s in (client, server):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    threads = [threading.Thread(target=pump, args=(client, server, delay), daemon=True),
               threading.Thread(target=pump, args=(server, client, delay), daemon=True)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    client.close()
    server.close()


def main():
    upstream_port = int(sys.argv[1])
    delay = (float(sys.argv[2]) if len(sys.argv) > 2 else 25.0) / 1000.0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    sys.stdout.write("%d\n" % listener.getsockname()[1])
    sys.stdout.flush()

    def accept():
        while True:
            client, _ = listener.accept()
            threading.Thread(target=serve_connection, args=(client, upstream_port, delay),
                             daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()  # ends with the parent


if __name__ == "__main__":
    main()
