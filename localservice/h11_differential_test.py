#!/usr/bin/python3
# The local service's framing held against python3-h11's reading of the same bytes: a table of the
# cases a lenient parser gets wrong, and mutations of header casing and spacing, CL/TE pairs, chunk
# sizes and extensions, trailers, bare LF, obs-fold, NUL, CR and pipelining generated from it.
#
#   h11_differential_test.py SERVICE_BINARY [-v]
#
# For each case the bytes go to the service on one connection, which is then half-closed. h11
# reads the same bytes as a server would. The service must answer a prefix of the requests h11
# reads, each as it answers that request sent alone and well-formed, optionally followed by one
# refusal (400, 411, 413, 431 or 501) and then close the connection; it never answers more
# requests than h11 reads, and answers all of them when h11 reads the bytes as valid and the
# service refused none. Exit status 77 (skipped) when h11 is missing.
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

try:
    import h11
except ImportError:
    print("python3-h11 is missing: skipped")
    sys.exit(77)

REFUSALS = {400, 411, 413, 431, 501}
GET = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
# A JSON body the cached lookup answers 200 to (no such account: success false).
JSON = (b'{"akey":"nobody","lib":"","md5":"00000000000000000000000000000000","shellType":"s",'
        b'"shellVersion":"","sign":"0","timestamp":"1"}')
CACHED = b"POST /api/v5/apk/cached HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"


def h11_reading(data):
    """The requests h11 reads from `data` as (method, target, headers, body), and how it ended."""
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(data)
    conn.receive_data(b"")
    out, cur = [], None
    while True:
        try:
            ev = conn.next_event()
        except h11.RemoteProtocolError:
            return out, "error"
        if ev is h11.NEED_DATA:
            return out, "incomplete"
        if ev is h11.PAUSED:
            try:
                conn.send(h11.Response(status_code=200, headers=[("Content-Length", "0")]))
                conn.send(h11.EndOfMessage())
                conn.start_next_cycle()
            except h11.LocalProtocolError:
                return out, "closed"
            continue
        if isinstance(ev, h11.Request):
            cur = [ev.method, ev.target, ev.headers, b""]
        elif isinstance(ev, h11.Data):
            cur[3] += ev.data
        elif isinstance(ev, h11.EndOfMessage):
            out.append(tuple(cur))
        elif isinstance(ev, h11.ConnectionClosed):
            return out, "ok"


def exchange(port, data, by_line=False):
    """The statuses the service answers `data` with (sent whole, or a line at a time as some
    fronts forward it), and whether it closed the connection."""
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        for piece in (re.split(b"(?<=\n)", data) if by_line else [data]):
            if piece:
                s.sendall(piece)
                if by_line:
                    time.sleep(0.001)
    except (BrokenPipeError, ConnectionResetError):
        pass  # refused before the rest came
    try:
        s.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    s.settimeout(5)
    got, closed = b"", False
    try:
        while True:
            b = s.recv(65536)
            if not b:
                closed = True
                break
            got += b
    except (socket.timeout, ConnectionResetError):
        pass
    s.close()
    return [int(m) for m in re.findall(rb"HTTP/1\.1 (\d{3}) ", got)], closed, got


def normal_status(port, req, cache):
    """How the service answers `req` sent alone in a plain form."""
    method, target, headers, body = req
    key = (method, target, body, tuple(n for n, v in headers if n == b"content-type"))
    if key not in cache:
        text = method + b" " + target + b" HTTP/1.1\r\nHost: x\r\n"
        for name, value in headers:
            if name == b"content-type":
                text += b"Content-Type: " + value + b"\r\n"
        if body or method == b"POST":
            text += b"Content-Length: " + str(len(body)).encode() + b"\r\n"
        statuses, _, _ = exchange(port, text + b"Connection: close\r\n\r\n" + body)
        cache[key] = statuses[0] if statuses else None
    return cache[key]


def check(port, name, data, cache, by_line=False):
    """An empty string when the service's answers agree with h11's reading, else why not."""
    reading, end = h11_reading(data)
    statuses, closed, raw = exchange(port, data, by_line)
    normals = [normal_status(port, r, cache) for r in reading]
    why = ""
    i = 0
    while i < len(statuses) and i < len(normals) and statuses[i] == normals[i]:
        i += 1
    rest = statuses[i:]
    if rest and not (len(rest) == 1 and rest[0] in REFUSALS):
        why = "answers past the requests h11 reads" if i >= len(normals) else "an answer h11's request would not get"
    elif rest and not closed:
        why = "refused but not closed"
    elif not rest and i < len(normals) and end == "ok" and not closed:
        why = "requests h11 reads left unanswered on an open connection"
    elif not rest and i < len(normals) and end == "ok":
        # Closing early is allowed only after a reply that said so (a body left unread).
        if b"Connection: close" not in raw:
            why = "closed without answering requests h11 reads"
    if why:
        return f"{name}: {why}: h11 reads {[(r[0].decode(), r[1].decode('latin1'), len(r[3])) for r in reading]} " \
               f"then {end}, alone answered {normals}; the service answered {statuses} " \
               f"({'closed' if closed else 'open'})"
    return ""


def chunked(body, sizes_fmt="{:x}", ext=b"", trailer=b"", eol=b"\r\n"):
    first, second = body[:30], body[30:]
    out = b""
    for part in (first, second):
        out += sizes_fmt.format(len(part)).encode() + ext + eol + part + eol
    return out + b"0" + eol + trailer + eol


# How many of the table's cases come first, as known cases.
KNOWN = 17


def cases():
    """The table: the known cases first, then the generated mutations, each followed by a GET."""
    t = {}
    t["trailer"] = CACHED + b"Transfer-Encoding: chunked\r\n\r\n" + chunked(JSON, trailer=b"X-T: 1\r\n") + GET
    t["percent-encoded length"] = CACHED + b"Content-Length: %394\r\n\r\n" + GET
    t["percent-encoded coding"] = CACHED + b"Transfer-Encoding: chunke%64\r\n\r\n" + chunked(JSON) + GET
    t["chunk without CRLF"] = CACHED + b"Transfer-Encoding: chunked\r\n\r\n3\r\nabcXX0\r\n\r\n" + GET
    t["bare LF header, body a request"] = (b"POST /api/v5/apk/cached HTTP/1.1\r\nHost: x\nContent-Length: 35\r\n\r\n"
                                           + b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
    t["space before colon, body a request"] = (b"POST /api/v5/apk/cached HTTP/1.1\r\nHost: x\r\nContent-Length : 34\r\n\r\n"
                                               + GET[:-2] + b"\r\n")
    t["spaced coding and a length"] = (CACHED + b"Transfer-Encoding : chunked\r\nContent-Length: 2\r\n\r\nab" + GET)
    t["malformed chunk then requests"] = CACHED + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n" + GET + GET
    t["lone CR"] = b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n" + GET
    t["space in a name"] = b"GET /healthz HTTP/1.1\r\nHost: x\r\nX A: a\r\n\r\n" + GET
    t["line without colon"] = b"GET /healthz HTTP/1.1\r\nHost: x\r\nXA\r\n\r\n" + GET
    t["empty name"] = b"GET /healthz HTTP/1.1\r\nHost: x\r\n: a\r\n\r\n" + GET
    t["empty Host"] = b"GET /healthz HTTP/1.1\r\nHost:\r\n\r\n" + GET
    t["HTTP/1.2"] = b"GET /healthz HTTP/1.2\r\nHost: x\r\n\r\n" + GET
    t["half-closed after a request"] = GET
    t["pipelined"] = GET + CACHED + b"Content-Length: " + str(len(JSON)).encode() + b"\r\n\r\n" + JSON + GET
    t["query decoded, path not"] = b"GET /healthz%3Fa HTTP/1.1\r\nHost: x\r\n\r\nGET /api/v5/apk/status?task_id=%41 HTTP/1.1\r\nHost: x\r\n\r\n"
    assert len(t) == KNOWN
    n = str(len(JSON)).encode()
    names = [b"Content-Length", b"content-length", b"CONTENT-LENGTH", b"Content-length"]
    spacings = [b": {}", b":{}", b":  {}", b": {} ", b":\t{}", b" : {}", b"\t: {}", b": +{}", b": 0{}", b": {}, {}",
                b": {}\r\n Content-X: 1", b": \r\n {}", b": {}\x00", b": {}\r\nContent-Length: {}",
                b": {}\r\nContent-Length: 1{}"]
    for name in names:
        for sp in spacings:
            header = name + sp.replace(b"{}", n)
            t[f"length {header!r}"] = CACHED + header + b"\r\n\r\n" + JSON + GET
    codings = [b"chunked", b"Chunked", b"CHUNKED", b" chunked", b"chunked ", b"chunked, chunked", b"gzip, chunked",
               b"chunked, gzip", b"identity", b"chunked;q=1", b"\tchunked"]
    for coding in codings:
        for name in [b"Transfer-Encoding", b"transfer-encoding", b"Transfer-Encoding "]:
            header = name + b": " + coding
            t[f"coding {header!r}"] = CACHED + header + b"\r\n\r\n" + chunked(JSON) + GET
            t[f"coding {header!r} with a length"] = (CACHED + header + b"\r\nContent-Length: " + n + b"\r\n\r\n"
                                                      + chunked(JSON) + GET)
    size_fmts = ["{:x}", "{:X}", "0{:x}", "000000000000000{:x}", "+{:x}", " {:x}", "{:x} ", "0x{:x}", "{:x}\t",
                 "-{:x}", "{:x}g", "{:x} zz"]
    exts = [b"", b";a", b";a=b", b';a="b c"', b" ;a", b";", b"; a=b", b";a=\x00"]
    for fmt in size_fmts:
        for ext in exts:
            body = chunked(JSON, sizes_fmt=fmt, ext=ext)
            t[f"chunk size {fmt!r} extension {ext!r}"] = CACHED + b"Transfer-Encoding: chunked\r\n\r\n" + body + GET
    trailers = [b"X-T: 1\r\n", b"X-T: 1\r\nX-U: 2\r\n", b"Content-Length: 5\r\n", b"Transfer-Encoding: chunked\r\n",
                b"X T: 1\r\n", b"X-T 1\r\n", b"X-T: 1\n", b": 1\r\n", b" X-T: 1\r\n", b"X-T: a\x00b\r\n"]
    for tr in trailers:
        t[f"trailer {tr!r}"] = CACHED + b"Transfer-Encoding: chunked\r\n\r\n" + chunked(JSON, trailer=tr) + GET
    for eol_case, text in [("request line", b"GET /healthz HTTP/1.1\nHost: x\r\n\r\n"),
                           ("header line", b"GET /healthz HTTP/1.1\r\nHost: x\n\r\n"),
                           ("end of headers", b"GET /healthz HTTP/1.1\r\nHost: x\r\n\n"),
                           ("all lines", b"GET /healthz HTTP/1.1\nHost: x\n\n")]:
        t[f"bare LF in the {eol_case}"] = text + GET
    t["bare LF in chunk lines"] = CACHED + b"Transfer-Encoding: chunked\r\n\r\n" + chunked(JSON, eol=b"\n") + GET
    t["bare LF after the length header"] = CACHED + b"Content-Length: " + n + b"\n\r\n" + JSON + GET
    t["folded header"] = b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n" + GET
    t["folded length"] = CACHED + b"Content-Length:\r\n " + n + b"\r\n\r\n" + JSON + GET
    t["folded coding"] = CACHED + b"Transfer-Encoding:\r\n chunked\r\n\r\n" + chunked(JSON) + GET
    t["NUL in a value"] = b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\x00b\r\n\r\n" + GET
    t["NUL in a name"] = b"GET /healthz HTTP/1.1\r\nHost: x\r\nX\x00A: a\r\n\r\n" + GET
    t["NUL in the target"] = b"GET /heal\x00thz HTTP/1.1\r\nHost: x\r\n\r\n" + GET
    t["CR in the target"] = b"GET /heal\rthz HTTP/1.1\r\nHost: x\r\n\r\n" + GET
    t["space in the target"] = b"GET /heal thz HTTP/1.1\r\nHost: x\r\n\r\n" + GET
    t["leading empty line"] = b"\r\n" + GET + GET
    # (HTTP/1.0 keep-alive is left out: h11 does not keep an HTTP/1.0 connection open.)
    t["HTTP/1.0"] = b"GET /healthz HTTP/1.0\r\n\r\n" + GET
    t["two Hosts"] = b"GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + GET
    t["no Host"] = b"GET /healthz HTTP/1.1\r\n\r\n" + GET
    t["a body on a GET"] = b"GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 35\r\n\r\n" + GET[:-2] + b"\r\n" + GET
    t["a body past the limit"] = CACHED + b"Content-Length: 2000000\r\n\r\n" + b"x" * 4096
    t["a body to an unknown route"] = (b"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 35\r\n\r\n"
                                       + GET[:-2] + b"\r\n" + GET)
    t["ten pipelined"] = GET * 10
    return t


def main():
    binary = sys.argv[1]
    verbose = "-v" in sys.argv
    with tempfile.TemporaryDirectory() as tmp:
        err = open(os.path.join(tmp, "err.log"), "wb")
        proc = subprocess.Popen([binary, "--account", "alice:s3cret"], stdout=subprocess.PIPE, stderr=err,
                                env={"PATH": "/usr/bin:/bin", "TMPDIR": tmp})
        try:
            port = int(proc.stdout.readline().decode().strip().rsplit(":", 1)[1])
            cache, failures, table = {}, [], cases()
            for index, (name, data) in enumerate(table.items()):
                # The known cases also come a line at a time, as a front may pass them on.
                for by_line in (False, True) if index < KNOWN else (False,):
                    why = check(port, name + (" (a line at a time)" if by_line else ""), data, cache, by_line)
                    if why:
                        failures.append(why)
                    elif verbose:
                        print("agrees:", name)
        finally:
            proc.terminate()
            status = proc.wait()
        if status != 0:  # a sanitizer's finding, among others
            failures.append(f"the service ended with status {status}: {open(os.path.join(tmp, 'err.log')).read()[-2000:]}")
    for f in failures:
        print("DISAGREES", f)
    print(f"{len(failures)} disagreement(s) in {len(table) + KNOWN} exchanges of {len(table)} cases")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
