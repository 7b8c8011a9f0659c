#!/usr/bin/env python3
"""Client side of drills/load_hostile.sh: load, hostile bodies and idle
connections against a running loomcore-dpk while one deployment uploads.

The shell script starts the simulator and the service, posts the deployment
and hands over its record ids; this program then, in order:

  1. measures the upload rate alone (from the record: bytes sent and its
     own speed);
  2. opens the idle connections and keeps them open to the end (half of them
     silent from the start, half after one kept-alive request);
  3. runs two wrk processes side by side for the load window, one per path,
     half the clients each;
  4. sends the hostile requests, each on its own connection, a few at a
     time, and checks that each gets a 4xx with a JSON {"error": "..."};
  5. measures the upload rate again, closes the idle connections and checks
     that the service still answers and the deployment carried on.

Python 3 standard library only, plus wrk. Each phase has its own time limit.
Threads: the rate sampler and the idle-connection holder run beside the
phases and keep their own state (the sampler's samples under its lock); the
hostile requests go out from a small pool, each on its own connection.
"""

import argparse
import http.client
import json
import re
import select
import socket
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import load_hostile_cases as cases

# --------------------------------------------------------------------------
# One raw HTTP exchange.


class Answer:
    def __init__(self):
        self.status = 0
        self.headers = {}
        self.body = b""
        self.fault = ""  # "timeout", "dropped: ..." when no whole answer came


def read_answer(sock, deadline):
    """Reads one HTTP/1.1 answer (Content-Length framed, or up to EOF)."""
    a = Answer()
    buf = b""
    head_end = -1
    while head_end < 0:
        chunk = recv_until(sock, deadline)
        if chunk is None:
            a.fault = "timeout"
            return a
        if chunk == b"":
            a.fault = "dropped: closed before an answer" if not buf else "dropped: cut header"
            return a
        buf += chunk
        head_end = buf.find(b"\r\n\r\n")
    head = buf[:head_end].decode("latin-1").split("\r\n")
    m = re.match(r"HTTP/1\.[01] (\d{3})", head[0])
    if not m:
        a.fault = "dropped: no status line"
        return a
    a.status = int(m.group(1))
    for line in head[1:]:
        name, _, value = line.partition(":")
        a.headers[name.strip().lower()] = value.strip()
    body = buf[head_end + 4:]
    length = a.headers.get("content-length")
    while length is None or len(body) < int(length):
        chunk = recv_until(sock, deadline)
        if chunk is None:
            a.fault = "timeout in the body"
            break
        if chunk == b"":
            if length is not None:
                a.fault = "dropped: cut body"
            break
        body += chunk
    a.body = body
    return a


def recv_until(sock, deadline):
    left = deadline - time.monotonic()
    if left <= 0:
        return None
    sock.settimeout(left)
    try:
        return sock.recv(65536)
    except socket.timeout:
        return None
    except OSError:
        # A reset after the answer was queued still lets it be read first;
        # a reset before it means the connection was dropped.
        return b""


def exchange(port, raw, limit):
    """Sends one request (bytes) on a new connection and reads the answer."""
    deadline = time.monotonic() + limit
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=limit)
    except OSError as e:
        a = Answer()
        a.fault = "dropped: connect: %s" % e
        return a
    try:
        try:
            sock.sendall(raw)
        except OSError:
            pass  # refused early (413): the answer may still be there
        return read_answer(sock, deadline)
    finally:
        sock.close()


def verdict(a):
    """Empty when the answer is a 4xx with a JSON {"error": "..."}."""
    if a.fault:
        return a.fault
    if not 400 <= a.status <= 499:
        return "status %d" % a.status
    ctype = a.headers.get("content-type", "")
    if not ctype.startswith("application/json"):
        return "status %d, content type %r" % (a.status, ctype)
    try:
        doc = json.loads(a.body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return "status %d, body not JSON: %r" % (a.status, a.body[:80])
    if not isinstance(doc, dict) or not isinstance(doc.get("error"), str) or not doc["error"]:
        return "status %d, JSON without an error text: %r" % (a.status, a.body[:80])
    return ""


def fault_kind(v):
    if v.startswith("status 5"):
        return "5xx"
    if v.startswith("status"):
        return "non-4xx" if "," not in v else "non-JSON"
    if v.startswith("timeout"):
        return "timeout"
    return "dropped"


# --------------------------------------------------------------------------
# The upload rate, from the record of the uploading deployment: the bytes
# sent so far (the sizes of the files it has moved past, from the pinned
# model manifest, plus the current file's bytes) and the record's own speed.
# The record is written once a second; over a window of ten seconds the
# slope through all samples is good to a few per cent.


class Sampler(threading.Thread):
    def __init__(self, port, user, record, interval=0.5):
        super().__init__(daemon=True)
        self.port, self.user, self.record = port, user, record
        self.interval = interval
        self.samples = []  # (time, bytes sent so far or None, record dict or None)
        self.stop_flag = threading.Event()
        self.lock = threading.Lock()
        self.sizes = {}
        manifest = self.get("/api/v1/model-manifest") or {}
        for f in manifest.get("files", []):
            self.sizes[f["path"]] = f["size"]
            self.sizes.setdefault(f["path"].rsplit("/", 1)[-1], f["size"])
        self.done_bytes = 0
        self.file, self.file_bytes = None, 0

    def get(self, path):
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
            c.request("GET", path, headers={"X-TW-User-ID": self.user})
            r = c.getresponse()
            doc = json.loads(r.read())
            c.close()
            return doc if r.status == 200 else None
        except (OSError, ValueError, http.client.HTTPException):
            return None

    def fetch(self):
        return self.get("/api/v1/deployments/" + self.record)

    def sent(self, rec):
        if not rec or rec.get("stage") != "transferring" or not rec.get("currentFile"):
            return None
        name, now = rec["currentFile"], rec.get("currentBytes", 0)
        if self.file is not None and name != self.file:
            self.done_bytes += self.sizes.get(self.file, self.file_bytes)
        self.file, self.file_bytes = name, now
        return self.done_bytes + now

    def run(self):
        while not self.stop_flag.is_set():
            t, rec = time.monotonic(), self.fetch()
            with self.lock:
                self.samples.append((t, self.sent(rec), rec))
            self.stop_flag.wait(self.interval)

    def window(self, start, end):
        """Bytes/s sent and the mean record speed within [start, end]."""
        with self.lock:
            inside = [s for s in self.samples if start <= s[0] <= end]
        sent = [(t, b) for t, b, _ in inside if b is not None]
        # The slope of a least-squares line: the record moves in steps once
        # a second, so the first and last samples alone would be off by up
        # to a step each.
        rate = None
        if len(sent) >= 3:
            mt = sum(t for t, _ in sent) / len(sent)
            mb = sum(b for _, b in sent) / len(sent)
            var = sum((t - mt) ** 2 for t, _ in sent)
            if var > 0:
                rate = sum((t - mt) * (b - mb) for t, b in sent) / var
        speeds = [r.get("speedBytesPerSecond", 0) for _, _, r in inside
                  if r and r.get("stage") == "transferring"]
        speed = sum(speeds) / len(speeds) if speeds else None
        return rate, speed

    def latest(self):
        with self.lock:
            for _, _, rec in reversed(self.samples):
                if rec:
                    return rec
        return None


# --------------------------------------------------------------------------
# Idle connections.


class IdleHolder(threading.Thread):
    """Holds `count` connections open: half silent from the start, half
    after one kept-alive request. One the server closes is counted, with its
    age, and opened again."""

    def __init__(self, port, count):
        super().__init__(daemon=True)
        self.port, self.count = port, count
        self.socks = {}  # socket -> (kind, opened at)
        self.closed = {"silent": [], "kept-alive": []}
        self.failed_opens = 0
        self.stop_flag = threading.Event()
        self.held_min = None

    def open_one(self, kind):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            if kind == "kept-alive":
                s.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                a = read_answer(s, time.monotonic() + 10)
                if a.fault or a.status != 200:
                    s.close()
                    self.failed_opens += 1
                    return
            s.setblocking(False)
            self.socks[s] = (kind, time.monotonic())
        except OSError:
            self.failed_opens += 1

    def open_all(self):
        for i in range(self.count):
            self.open_one("silent" if i % 2 == 0 else "kept-alive")

    def run(self):
        while not self.stop_flag.is_set():
            ready, _, _ = select.select(list(self.socks), [], [], 1.0) if self.socks else ([], [], [])
            for s in ready:
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if data:
                    continue  # an answer nobody asked for; keep holding
                kind, opened = self.socks.pop(s)
                s.close()
                self.closed[kind].append(time.monotonic() - opened)
                self.open_one(kind)
            held = len(self.socks)
            self.held_min = held if self.held_min is None else min(self.held_min, held)

    def close_all(self):
        self.stop_flag.set()
        self.join(5)
        for s in list(self.socks):
            s.close()


# --------------------------------------------------------------------------
# wrk.


def run_wrk(url, user, clients, seconds):
    cmd = ["wrk", "-t1", "-c%d" % clients, "-d%ds" % seconds, "--timeout", "5s", "--latency",
           "-H", "X-TW-User-ID: " + user, url]
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def parse_wrk(out):
    f = {"rps": None, "p50": None, "p99": None, "requests": None, "non2xx": 0,
         "socket_errors": "none"}
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    f["rps"] = float(m.group(1)) if m else None
    m = re.search(r"^\s+50%\s+(\S+)", out, re.M)
    f["p50"] = m.group(1) if m else None
    m = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    f["p99"] = m.group(1) if m else None
    m = re.search(r"(\d+) requests in", out)
    f["requests"] = int(m.group(1)) if m else None
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    f["non2xx"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: (.*)", out)
    if m:
        f["socket_errors"] = m.group(1).strip()
    return f


# --------------------------------------------------------------------------


def mib(rate):
    return "n/a" if rate is None else "%.1f MiB/s" % (rate / 1048576)


def ratio(a, b):
    return "n/a" if a is None or not b else "%.2f" % (a / b)


def health(port):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        t = time.monotonic()
        c.request("GET", "/api/v1/health")
        r = c.getresponse()
        r.read()
        return r.status, (time.monotonic() - t) * 1000
    except (OSError, http.client.HTTPException) as e:
        return str(e), None


def load_phase(a, sampler):
    """The wrk window; false when wrk saw errors."""
    print("== wrk: %d clients for %d s (half at each path, one wrk thread each)"
          % (a.clients, a.load), flush=True)
    base = "http://127.0.0.1:%d" % a.port
    t1 = time.monotonic()
    procs = {path: run_wrk(base + path, a.user, a.clients // 2, a.load)
             for path in ("/api/v1/health", "/api/v1/deployments")}
    outs = {path: proc.communicate(timeout=a.load + 30)[0] for path, proc in procs.items()}
    rate, speed = sampler.window(t1, time.monotonic())
    ok = True
    print("   %-22s %10s %10s %10s %9s %8s  %s" % ("path", "requests", "req/s", "p50", "p99",
                                                 "non-2xx", "socket errors"))
    for path, out in outs.items():
        f = parse_wrk(out)
        if f["rps"] is None:
            print(out)
            ok = False
            continue
        print("   %-22s %10d %10.0f %10s %9s %8d  %s" % (path, f["requests"], f["rps"], f["p50"],
                                                     f["p99"], f["non2xx"], f["socket_errors"]))
        if f["non2xx"] or f["socket_errors"] != "none":
            ok = False
    return ok, rate, speed


def hostile_phase(a, sampler):
    """Every hostile case, in rounds until the rate window is long enough;
    false when any answer was not a 4xx with a JSON error."""
    all_cases = cases.build(a.live, a.canceled, a.busy_serial, a.user)
    print("== %d hostile requests a round, %d at a time, rounds for at least %d s"
          % (len(all_cases), a.senders, a.measure), flush=True)
    times, results, rounds = [], [], 0
    lock = threading.Lock()

    def send(c):
        s = time.monotonic()
        ans = exchange(a.port, c.raw, 20)
        with lock:
            times.append(time.monotonic() - s)
        return c, ans

    t3 = time.monotonic()
    with ThreadPoolExecutor(a.senders) as pool:
        while rounds == 0 or time.monotonic() - t3 < a.measure:
            results += pool.map(send, all_cases)
            rounds += 1
    t4 = time.monotonic()
    rate, speed = sampler.window(t3, t4)

    by_status, by_group, faults = {}, {}, {}
    for c, ans in results:
        key = ans.status if not ans.fault else "none"
        by_status[key] = by_status.get(key, 0) + 1
        g = by_group.setdefault(c.group, [0, 0])
        g[0] += 1
        v = verdict(ans)
        if v:
            g[1] += 1
            faults.setdefault((id(c), v), (c, v, 0))
            faults[(id(c), v)] = (c, v, faults[(id(c), v)][2] + 1)
    times.sort()
    kinds = {}
    for c, v, n in faults.values():
        kinds[fault_kind(v)] = kinds.get(fault_kind(v), 0) + n
    print("   %d rounds, %d requests in %.1f s; latency p50 %.1f ms, p99 %.1f ms, max %.1f ms"
          % (rounds, len(results), t4 - t3, times[len(times) // 2] * 1000,
             times[int(len(times) * 0.99)] * 1000, times[-1] * 1000))
    print("   answers by status: " + ", ".join("%s: %d" % (k, by_status[k])
                                               for k in sorted(by_status, key=str)))
    print("   %-28s %8s %8s" % ("group", "sent", "faults"))
    for g in sorted(by_group):
        print("   %-28s %8d %8d" % (g, by_group[g][0], by_group[g][1]))
    print("   not a 4xx with a JSON error: %d (%s)" % (
        sum(kinds.values()), ", ".join("%s %d" % kv for kv in sorted(kinds.items())) or "none"))
    for c, v, n in list(faults.values())[:40]:
        print("     %-20s %-6s %-44s %s (x%d)" % (c.group, c.method, c.path[-44:], c.name[:50], n))
        print("       -> %s" % v)
    return not faults, rate, speed


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--live", required=True, help="the uploading record")
    p.add_argument("--canceled", required=True, help="a canceled record (retry decodes bodies)")
    p.add_argument("--busy-serial", required=True)
    p.add_argument("--measure", type=int, default=10, help="seconds of each rate window")
    p.add_argument("--load", type=int, default=30, help="seconds of the wrk window")
    p.add_argument("--clients", type=int, default=64)
    p.add_argument("--idle", type=int, default=1000)
    p.add_argument("--senders", type=int, default=8, help="hostile requests at once")
    a = p.parse_args()
    failed = False

    sampler = Sampler(a.port, a.user, a.live)
    names = {r: (sampler.get("/api/v1/deployments/" + r) or {}).get("deviceName")
             for r in (a.live, a.canceled)}
    sampler.start()

    print("== upload alone, %d s" % a.measure, flush=True)
    t0 = time.monotonic()
    time.sleep(a.measure)
    base_rate, base_speed = sampler.window(t0, time.monotonic())
    print("   sent %s, record speed %s" % (mib(base_rate), mib(base_speed)))

    print("== %d idle connections" % a.idle, flush=True)
    idle = IdleHolder(a.port, a.idle)
    t = time.monotonic()
    idle.open_all()
    idle.start()
    print("   %d open in %.1f s (%d failed to open)" % (len(idle.socks), time.monotonic() - t,
                                                       idle.failed_opens))

    ok, load_rate, load_speed = load_phase(a, sampler)
    failed |= not ok
    print("   upload meanwhile: sent %s, record speed %s (ratio to alone %s)"
          % (mib(load_rate), mib(load_speed), ratio(load_rate, base_rate)))

    ok, hostile_rate, hostile_speed = hostile_phase(a, sampler)
    failed |= not ok
    print("   upload meanwhile: sent %s, record speed %s (ratio to alone %s)"
          % (mib(hostile_rate), mib(hostile_speed), ratio(hostile_rate, base_rate)))

    print("== upload again, idle connections still held, %d s" % a.measure, flush=True)
    t5 = time.monotonic()
    time.sleep(a.measure)
    after_rate, after_speed = sampler.window(t5, time.monotonic())
    print("   sent %s, record speed %s (ratio to alone %s)"
          % (mib(after_rate), mib(after_speed), ratio(after_rate, base_rate)))
    held = len(idle.socks)
    idle.close_all()
    print("   idle connections: %d held at the end, fewest held %s; closed by the service: "
          "silent %d (after %s s), kept-alive %d; failed opens %d"
          % (held, idle.held_min, len(idle.closed["silent"]),
             "%.0f-%.0f" % (min(idle.closed["silent"]), max(idle.closed["silent"]))
             if idle.closed["silent"] else "-", len(idle.closed["kept-alive"]),
             idle.failed_opens))
    failed |= idle.failed_opens > 0

    sampler.stop_flag.set()
    sampler.join(10)
    code, ms = health(a.port)
    print("== afterwards: health %s%s" % (code, " in %.1f ms" % ms if ms is not None else ""))
    failed |= code != 200
    rec = sampler.fetch()
    if rec:
        print("   deployment %s: status %s, stage %s, progress %s%%, files %s/%s, speed %s"
              % (rec.get("id"), rec.get("status"), rec.get("stage"), rec.get("progress"),
                 rec.get("completedFiles"), rec.get("totalFiles"),
                 mib(rec.get("speedBytesPerSecond"))))
        failed |= rec.get("status") not in ("deploying", "starting", "succeeded")
    else:
        print("   the deployment record could not be read")
        failed = True
    spare = sampler.get("/api/v1/deployments/" + a.canceled) or {}
    renamed = [r for r in names
               if (sampler.get("/api/v1/deployments/" + r) or {}).get("deviceName") != names[r]]
    print("   canceled record: status %s; records renamed by hostile bodies: %d"
          % (spare.get("status"), len(renamed)))
    failed |= spare.get("status") != "canceled" or bool(renamed)
    ratios = [r / base_rate for r in (load_rate, hostile_rate, after_rate)
              if r is not None and base_rate]
    if ratios:
        print("   upload rate under load / alone: lowest %.2f" % min(ratios))
    print("RESULT: %s" % ("FAULT" if failed else "ok"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
