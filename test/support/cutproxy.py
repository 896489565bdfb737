#!/usr/bin/env python3
"""Test-only: a TCP proxy on loopback that breaks the replies it passes on, as a failing network does.

  cutproxy.py --listen PORT --to PORT [--cut-first N] [--cut-every N] [--stall-first N]
              [--stall-seconds S] [--touch PATH]

Bytes go both ways unchanged. Rules count the bytes going back to the client on each connection
(head and body together):
  --cut-first N    the first connection is closed after N bytes
  --cut-every N    every connection is closed after N bytes
  --stall-first N  the first connection goes silent after N bytes for --stall-seconds (default 3),
                   then is closed
  --touch PATH     after the first cut, PATH gets a new modification time (the file changed
                   behind the same address) before the connection closes
  --strip-range    Range and If-Range header lines are taken out of the requests: the client
                   meets a server that ignores ranges
"""
import argparse
import os
import re
import socket
import threading
import time


RANGE_LINES = re.compile(rb"(?im)^(if-)?range:[^\n]*\n")


def pump(src, dst, limit, on_limit, strip=False):
    """Copies src to dst; after `limit` bytes (None: no limit) calls on_limit and stops. With
    strip, Range lines are taken out (a request's head comes in one piece on loopback)."""
    sent = 0
    try:
        while limit is None or sent < limit:
            want = 65536 if limit is None else min(65536, limit - sent)
            data = src.recv(want)
            if not data:
                break
            sent += len(data)
            dst.sendall(RANGE_LINES.sub(b"", data) if strip else data)
        else:
            on_limit()
    except OSError:
        pass
    # A thread blocked in recv keeps a socket open through a plain close: shut both down.
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


COUNT = [0]
COUNT_LOCK = threading.Lock()


def serve(client, args):
    # Connections are counted from their first byte: a probe that only connects is none.
    try:
        first = client.recv(65536)
    except OSError:
        first = b""
    if not first:
        client.close()
        return
    with COUNT_LOCK:
        COUNT[0] += 1
        index = COUNT[0]
    try:
        upstream = socket.create_connection(("127.0.0.1", args.to))
        upstream.sendall(RANGE_LINES.sub(b"", first) if args.strip_range else first)
    except OSError:
        client.close()
        return
    limit, on_limit = None, (lambda: None)
    if args.stall_first is not None and index == 1:
        limit = args.stall_first
        on_limit = lambda: time.sleep(args.stall_seconds)
    cut = args.cut_every if args.cut_every is not None else (args.cut_first if index == 1 else None)
    if cut is not None:
        limit = cut
        if args.touch and index == 1:
            on_limit = lambda: os.utime(args.touch)
    up = threading.Thread(target=pump, args=(client, upstream, None, lambda: None, args.strip_range), daemon=True)
    up.start()
    pump(upstream, client, limit, on_limit)
    up.join()
    client.close()
    upstream.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", type=int, required=True)
    p.add_argument("--to", type=int, required=True)
    p.add_argument("--cut-first", type=int)
    p.add_argument("--cut-every", type=int)
    p.add_argument("--stall-first", type=int)
    p.add_argument("--stall-seconds", type=float, default=3)
    p.add_argument("--touch")
    p.add_argument("--strip-range", action="store_true")
    args = p.parse_args()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.listen))
    listener.listen(16)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, args), daemon=True).start()


if __name__ == "__main__":
    main()
