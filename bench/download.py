"""Times "updater -G" and "curl -o" fetching the same 1 MiB build; see download.sh.

Modes: "loopback" (HTTP straight to the local update server) and "latency" (HTTPS through
latency_proxy.py, 25 ms each way)."""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

SERIAL = "40F5849A"
BUILD = "99528558"
SIZE = 1 << 20
DELAY_MS = 25


def run(argv, env=None):
    """Wall time in seconds and peak resident memory in KiB of one child process."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit("%s failed with %d" % (argv[0], proc.returncode))
    return elapsed, usage.ru_maxrss


def main():
    root, updater, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    mode = sys.argv[4] if len(sys.argv) > 4 else "loopback"
    latency = mode == "latency"
    with tempfile.TemporaryDirectory(prefix="bench_download.") as work:
        store = os.path.join(work, "store", SERIAL)
        os.makedirs(store)
        # A BIRD file of about SIZE bytes (random image bytes do not compress), since only
        # bytes that load as one are stored. Its description is made in a child process:
        # this one stays small, as the children it measures start as copies of it.
        describe = ("import json, os; print(json.dumps({'blocks': ["
                    "{'type': 4, 'build': '%s', 'version': '2.10.5', 'serial': '%s', "
                    "'model': 'bench'}, {'type': 1, 'address': 0, "
                    "'image_hex': os.urandom(%d).hex()}]}))" % (BUILD, SERIAL, SIZE - 256))
        description = os.path.join(work, "bird.json")
        with open(description, "w") as f:
            subprocess.run(["/usr/bin/python3", "-c", describe], stdout=f, check=True)
        subprocess.run(["/usr/bin/python3", os.path.join(root, "peers", "bird_writer.py"),
                        os.path.join(store, BUILD + ".bird"), "--json", description],
                       check=True)
        size = os.path.getsize(os.path.join(store, BUILD + ".bird"))
        config = os.path.join(work, "config.json")
        with open(config, "w") as f:
            json.dump({"devices": {SERIAL: {"builds": {BUILD: "2.10.5"}, "current": BUILD,
                                            "firmware": "2.10.5"}}}, f)
        connections = os.path.join(work, "connections.log")
        server = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(root, "peers", "update_server.py"), "--config",
             config, "--store", os.path.join(work, "store"), "--idle", "300",
             "--connection-log", connections] + (["--tls"] if latency else []),
            stdout=subprocess.PIPE, text=True)
        proxy = None
        try:
            port = int(server.stdout.readline())
            cert = server.stdout.readline().strip()
            env = dict(os.environ)
            curl_args = ["curl", "-s", "-f"]
            if latency:
                proxy = subprocess.Popen(
                    ["/usr/bin/python3", os.path.join(root, "bench", "latency_proxy.py"),
                     str(port), str(DELAY_MS)],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                port = int(proxy.stdout.readline())
                url = "https://127.0.0.1:%d/cgi/u" % port
                env["UPDATER_CA_FILE"] = cert
                curl_args += ["--cacert", cert]
            else:
                url = "http://127.0.0.1:%d/cgi/u" % port
            build_url = url + "?bld=%s&fw=2.10.5&no_cal=false&op=bird&sn=%s&" % (BUILD, SERIAL)
            home = os.path.join(work, "home")
            tool, curl, listing, per_run = [], [], [], []
            for _ in range(rounds):
                open(connections, "w").close()
                tool.append(run([updater, "-G", "-d", SERIAL, "-u", url, "-i", home], env))
                with open(connections) as f:
                    per_run.append(len(f.readlines()))
                curl.append(run(curl_args + ["-o", os.path.join(work, "curl.out"), build_url]))
                listing.append(run([updater, "-B", "-d", SERIAL, "-u", url, "-i", home], env))
            stored = os.path.join(home, "updater", SERIAL, BUILD + ".bird")
            if os.path.getsize(stored) != size:
                raise SystemExit("the stored build has the wrong size")
        finally:
            if proxy:
                proxy.stdin.close()
                proxy.wait()
            server.terminate()
            server.wait()

    tool_time = statistics.median(t for t, _ in tool)
    curl_time = statistics.median(t for t, _ in curl)
    tool_rss = max(m for _, m in tool) / 1024.0
    curl_rss = max(m for _, m in curl) / 1024.0
    where = ("HTTPS through a proxy delaying %d ms each way" % DELAY_MS if latency
             else "HTTP over loopback")
    print("download of a %d KiB build (base64 on the wire), %d rounds, %s" %
          (SIZE // 1024, rounds, where))
    print("  updater -G (ping, query, build list, build): median %.1f ms, peak RSS %.1f MiB, "
          "%s connection(s) per run" % (tool_time * 1000, tool_rss,
                                        "/".join(str(n) for n in sorted(set(per_run)))))
    print("  curl -o (build request only):              median %.1f ms, peak RSS %.1f MiB" %
          (curl_time * 1000, curl_rss))
    print("  updater -B (ping, build list; start-up and small requests): median %.1f ms" %
          (statistics.median(t for t, _ in listing) * 1000))
    goal = 1.8 if latency else 1.2
    print("  time ratio updater/curl: %.2f (goal: at most %.1f); updater peak under 20 MiB: %s" %
          (tool_time / curl_time, goal, "yes" if tool_rss < 20 else "no"))


if __name__ == "__main__":
    main()
