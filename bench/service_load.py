#!/usr/bin/python3
# Load figures of kelvane-localservice: keep-alive latency (a reused connection against a new one,
# and `ab -k`), status queries while thousands of slowloris and slow-body clients (slowhttptest)
# hold connections, and memory with slow readers of a large file. Needs slowhttptest and ab
# (apache2-utils); not part of the test suite (its figures depend on the machine).
#
#   bench/service_load.py [BINARY] [--slow N] [--readers N] [--client KELVANE]
#
# BINARY defaults to build/kelvane-localservice, KELVANE (run once while the slow clients hold
# their connections) to build/kelvane. Prints one line per figure.
import hashlib
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

AKEY, SKEY = "bench", "bench-secret"


def args():
    a = sys.argv[1:]
    opts = {"binary": "build/kelvane-localservice", "slow": 5000, "readers": 1500, "client": "build/kelvane"}
    i = 0
    while i < len(a):
        if a[i] in ("--slow", "--readers"):
            opts[a[i][2:]] = int(a[i + 1])
            i += 2
        elif a[i] == "--client":
            opts["client"] = a[i + 1]
            i += 2
        else:
            opts["binary"] = a[i]
            i += 1
    return opts


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)) / 1024


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p / 100))] if v else float("nan")


def read_reply(s):
    """Reads one reply with a Content-Length; gives its status."""
    data = b""
    while b"\r\n\r\n" not in data:
        b = s.recv(65536)
        if not b:
            raise ConnectionError("closed")
        data += b
    head, _, rest = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?i)content-length: (\d+)", head).group(1))
    while len(rest) < length:
        rest += s.recv(65536)
    return int(head.split()[1])


def keepalive(port, n=2000):
    req = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    reused, first = [], True
    for _ in range(n):
        t = time.perf_counter()
        try:
            s.sendall(req)
            read_reply(s)
        except OSError:  # a server that ends kept-alive connections after a few requests
            s.close()
            s = socket.create_connection(("127.0.0.1", port))
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            first = True
            continue
        if not first:
            reused.append((time.perf_counter() - t) * 1000)
        first = False
    s.close()
    fresh = []
    for _ in range(n // 4):
        t = time.perf_counter()
        c = socket.create_connection(("127.0.0.1", port))
        c.sendall(req)
        read_reply(c)
        fresh.append((time.perf_counter() - t) * 1000)
        c.close()
    return pct(reused, 50), pct(reused, 95), pct(fresh, 50)


def ab(url):
    out = subprocess.run(["ab", "-k", "-q", "-c", "50", "-n", "50000", url + "/healthz"], capture_output=True,
                         text=True).stdout
    rps = re.search(r"Requests per second:\s+([\d.]+)", out)
    p50 = re.search(r"\n\s+50%\s+(\d+)", out)
    return (float(rps.group(1)) if rps else float("nan")), (int(p50.group(1)) if p50 else -1)


def status_probe(port, seconds):
    """Latencies (ms) of status queries, each on a new connection, for `seconds`."""
    req = f"GET /api/v5/apk/status?task_id=abc&akey={AKEY} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()
    lat, failed = [], 0
    end = time.time() + seconds
    while time.time() < end:
        t = time.perf_counter()
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=15)
            c.sendall(req)
            read_reply(c)
            c.close()
            lat.append((time.perf_counter() - t) * 1000)
        except OSError:
            failed += 1
        time.sleep(0.02)
    return lat, failed


def client_run(client, url, tmp):
    """The exit status of one real protect run of `client` against the service."""
    with open(os.path.join(tmp, "app.apk"), "wb") as f:
        f.write(b"PK\x03\x04 a small input for the load run" * 100)
    return subprocess.run([client, "-url", url, "-akey", AKEY, "-skey", SKEY, "-i", os.path.join(tmp, "app.apk"),
                           "-o", os.path.join(tmp, "out.apk"), "-type", "standard"], capture_output=True,
                          timeout=300).returncode


def slow_clients(url, port, pid, n, client, tmp):
    common = ["-c", str(n), "-r", "3000", "-i", "3", "-l", "25", "-p", "20", "-x", "8"]
    procs = [subprocess.Popen(["slowhttptest", "-H", "-u", url + "/healthz"] + common,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
             subprocess.Popen(["slowhttptest", "-B", "-s", "1000000", "-u", url + "/api/v5/apk/cached",
                               "-f", "application/json"] + common,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    peak_fds, peak_rss = 0, 0.0
    # Wait until most connections are open, then query while they are held.
    for _ in range(100):
        time.sleep(0.1)
        if open_fds(pid) >= 1.8 * n:
            break
    samples = []
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            samples.append((open_fds(pid), rss_mib(pid)))
            time.sleep(0.25)
    t = threading.Thread(target=sample)
    t.start()
    result = {}
    run = threading.Thread(target=lambda: result.update(status=client_run(client, url, tmp)))
    run.start()
    lat, failed = status_probe(port, 6)
    run.join()
    status = result.get("status")
    stop.set()
    t.join()
    peak_fds = max(s[0] for s in samples)
    peak_rss = max(s[1] for s in samples)
    low_fds = min(s[0] for s in samples)
    for p in procs:
        p.terminate()
        p.wait()
    return lat, failed, low_fds, peak_fds, peak_rss, status


def upload(port, size):
    content = os.urandom(1 << 20) * (size >> 20)
    md5 = hashlib.md5(content).hexdigest()
    sign = hashlib.md5((AKEY + md5 + SKEY).encode()).hexdigest()
    b = "kelvaneBench0123"
    body = (f"--{b}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.apk\"\r\n\r\n").encode() + content
    for k, v in [("type", "standard"), ("lib", ""), ("akey", AKEY), ("timestamp", "1700000000"), ("sign", sign),
                 ("shellVersion", ""), ("configID", "0")]:
        body += f"\r\n--{b}\r\nContent-Disposition: form-data; name=\"{k}\"\r\n\r\n{v}".encode()
    body += f"\r\n--{b}--\r\n".encode()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"POST /api/v5/apk?Q=b HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary={b}\r\n"
              f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
    data = b""
    while not re.search(rb'"taskId":"([0-9a-f]{24})"', data):
        data += s.recv(65536)
    task = re.search(rb'"taskId":"([0-9a-f]{24})"', data).group(1).decode()
    s.close()
    return f"/files/{task}/big.apk"


def slow_readers(port, pid, path, n):
    before = rss_mib(pid)
    socks = []
    for _ in range(n):
        c = socket.socket()
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.connect(("127.0.0.1", port))
        c.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        socks.append(c)
    time.sleep(4)
    during = rss_mib(pid)
    for c in socks:
        c.close()
    time.sleep(12)
    return before, during, rss_mib(pid)


def main():
    o = args()
    with tempfile.TemporaryDirectory() as tmp:
        proc = subprocess.Popen([o["binary"], "--account", f"{AKEY}:{SKEY}", "--data-dir", tmp + "/data"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            url = proc.stdout.readline().decode().strip()
            port = int(url.rsplit(":", 1)[1])
            idle = rss_mib(proc.pid)
            p50, p95, fresh = keepalive(port)
            print(f"keep-alive: reused connection p50 {p50:.2f} ms, p95 {p95:.2f} ms; new connection p50 {fresh:.2f} ms")
            rps, ab50 = ab(url)
            print(f"ab -k -c 50 -n 50000: {rps:.0f} requests/s, p50 {ab50} ms")
            lat, failed, low, peak, rss, status = slow_clients(url, port, proc.pid, o["slow"], o["client"], tmp)
            print(f"{o['slow']} slowloris + {o['slow']} slow-body: {low}-{peak} descriptors open while probing; "
                  f"status query p50 {pct(lat, 50):.1f} ms, p95 {pct(lat, 95):.1f} ms, max {max(lat or [0]):.0f} ms, "
                  f"{failed} failed of {len(lat) + failed}; a kelvane run ended {status}; RSS {idle:.0f} MiB idle, "
                  f"{rss:.0f} MiB peak")
            time.sleep(12)
            print(f"after the slow clients: RSS {rss_mib(proc.pid):.0f} MiB")
            path = upload(port, 64 << 20)
            before, during, after = slow_readers(port, proc.pid, path, o["readers"])
            print(f"{o['readers']} slow readers of a 64 MiB file: RSS {before:.0f} MiB before, {during:.0f} MiB "
                  f"while they read ({(during - before) * 1024 / o['readers']:.0f} KiB each), {after:.0f} MiB after")
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
