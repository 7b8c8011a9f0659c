#!/usr/bin/env python3
"""Kill storm: loomcore-dpk killed with SIGKILL at random moments, again and again.

Runs the model-host-sim program with fast settings and a few devices that
hold all but three small model files, then, for every kill: starts the
service on the same data directory, checks what the last kill left (the
data files decode, no record the service acknowledged is lost, nothing is
left active, no temporary file stays after start-up), fires random actions
(new deployment, cancel, retry, stop, start, rename, delete) and kills the
service after a random delay, often in the middle of a request or a save.

Not part of the tests: it takes about 15 minutes for 1000 kills on two
cores. Prints the figures at the end and exits 1 when any check failed.

    drills/kill_storm.py [--kills 1000] [--build build/normal] [--devices 4]
                        [--max-wait 1.3] [--seed N] [--keep]
"""

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
USER = "storm-user"
ACTIVE = {"queued", "deploying", "starting"}
RESTART_TEXT = "控制服务重启，部署已中断；可重试并复用已下载文件"
# The model files the devices lack: small ones, so that a run uploads a few
# megabytes instead of the whole model.
MISSING = {"config.json", "merges.txt", "vocab.json"}


def stored_files():
    """Every model file but MISSING, as the device's artifact store holds it."""
    with open(os.path.join(ROOT, "src/pinned/model-manifest.json")) as f:
        manifest = json.load(f)
    with open(os.path.join(ROOT, "src/pinned/distribution.json")) as f:
        namespace = json.load(f)["namespace"]
    out = []
    for entry in manifest["files"]:
        name = entry["path"].replace("/", "__")  # the device's flattened name
        if name in MISSING:
            continue
        out.append({"namespace": namespace, "role": "target", "name": name,
                    "size": entry["size"], "sha256": entry["sha256"]})
    return out


def wait_for_file(path, proc, limit=30.0):
    """The file's text once it is there; None when the process ended or time ran out."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return None
        try:
            with open(path) as f:
                text = f.read().strip()
            if text:
                return text
        except FileNotFoundError:
            pass
        time.sleep(0.005)
    return None


def call(port, method, path, body=None, timeout=10.0):
    """(status, decoded body); status 0 when no answer came (the service was killed)."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"X-TW-User-ID": USER,
                                          "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:  # an answer all the same
        try:
            return e.code, json.loads(e.read() or b"null")
        except ValueError:
            return e.code, None
    except (OSError, ValueError):
        return 0, None


class Storm:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.rng = random.Random(args.seed)
        self.data = os.path.join(work, "data")
        self.port_file = os.path.join(work, "port")
        self.log = open(os.path.join(work, "service.log"), "ab")
        self.serials = [f"STORM-{i:02d}" for i in range(1, args.devices + 1)]
        # What the service acknowledged: id -> the device name it last confirmed.
        self.acked = {}
        self.maybe_deleted = set()  # a delete was sent but its answer never came
        self.figures = {"kills": 0, "undecodable files": 0, "lost records": 0,
                        "records left active after restart": 0,
                        "temporary files left behind": 0,
                        "temporary files found after a kill": 0,
                        "lost renames": 0, "failed start-ups": 0,
                        "restart texts": 0, "succeeded runs seen": 0}
        self.answers = {}  # "action code" -> count
        self.running_stages = {}  # stage of the running record last seen before a kill -> count
        self.last_stage = None
        self.problems = []

    def note(self, what, detail):
        self.figures[what] += 1
        if len(self.problems) < 20:
            self.problems.append(f"kill {self.figures['kills']}: {what}: {detail}")

    def start_sim(self):
        scenario = {"users": {USER: [{"serialNumber": s, "name": f"Thor {s}",
                                      "storedFiles": stored_files()} for s in self.serials]}}
        path = os.path.join(self.work, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        url_file = os.path.join(self.work, "sim-url")
        drive = os.path.join(self.work, "drive")
        os.makedirs(drive)
        self.drive = drive
        sim = os.path.join(self.args.build, "src/sim/model-host-sim")
        self.sim = subprocess.Popen(
            [sim, "--scenario", path, "--port", "0", "--url-file", url_file, "--drive", drive,
             # A first download of the whole model takes about a second; the
             # later ones find the files on the drive.
             "--download-bps", str(256 << 30), "--verify-bps", str(256 << 30),
             "--image-bps", str(64 << 30), "--image-load-ms", "100", "--stage-ms", "50"],
            stderr=open(os.path.join(self.work, "sim.log"), "wb"))
        self.sim_url = wait_for_file(url_file, self.sim)
        if self.sim_url is None:
            sys.exit("kill_storm: model-host-sim did not start")

    def start_service(self):
        try:
            os.remove(self.port_file)
        except FileNotFoundError:
            pass
        env = dict(os.environ, FORGEBAY_BACKEND_URL=self.sim_url, TDW_AGENT_DATA_DIR=self.data,
                   TIDEWELL_USER_ID=USER, TDW_NETWORK_DRIVE_ROOT=self.drive, LOOMCORE_PORT="0",
                   LOOMCORE_PORT_FILE=self.port_file, LOOMCORE_POLL_MS="20")
        binary = os.path.join(self.args.build, "src/service/loomcore-dpk")
        proc = subprocess.Popen([binary], env=env, stderr=self.log)
        port = wait_for_file(self.port_file, proc)
        if port is None:
            proc.kill()
            proc.wait()
            return None, None
        return proc, int(port)

    def check_files(self):
        """What the kill left on disk: the data files must decode."""
        for name in ("deployments.json", "deployment.json"):
            path = os.path.join(self.data, name)
            if not os.path.exists(path):
                continue
            try:
                with open(path, encoding="utf-8") as f:
                    json.load(f)
            except ValueError as e:
                self.note("undecodable files", f"{name}: {e}")
            if os.path.exists(path + ".tmp"):
                self.figures["temporary files found after a kill"] += 1

    def check_restart(self, port):
        """The records right after start-up, before any action."""
        for name in ("deployments.json.tmp", "deployment.json.tmp"):
            if os.path.exists(os.path.join(self.data, name)):
                self.note("temporary files left behind", name)
        status, records = call(port, "GET", "/api/v1/deployments")
        if status != 200 or not isinstance(records, list):
            self.note("failed start-ups", f"GET deployments answered {status}")
            return []
        by_id = {r["id"]: r for r in records}
        for rid, name in list(self.acked.items()):
            if rid not in by_id:
                if rid not in self.maybe_deleted:
                    self.note("lost records", rid)
                del self.acked[rid]
            elif name is not None and by_id[rid].get("deviceName") != name:
                self.note("lost renames", f"{rid}: {by_id[rid].get('deviceName')} != {name}")
        for r in records:
            if r.get("status") in ACTIVE:
                self.note("records left active after restart", f"{r['id']} {r['status']}")
            if r.get("error") == RESTART_TEXT:
                self.figures["restart texts"] += 1
            if r.get("status") == "succeeded":
                self.figures["succeeded runs seen"] += 1
        self.maybe_deleted &= set(by_id)
        return records

    def act(self, port, records, stop):
        """Random actions until `stop` is set (the kill)."""
        while not stop.is_set():
            status, listed = call(port, "GET", "/api/v1/deployments")
            if status == 200 and isinstance(listed, list):
                records = listed
                running = [r for r in records if r.get("status") in ("deploying", "starting")]
                self.last_stage = running[0].get("stage") if running else "none running"
            newest = {}
            for r in records:
                s = r.get("serialNumber")
                if s not in newest or r.get("startedAt", "") > newest[s].get("startedAt", ""):
                    newest[s] = r
            serial = self.rng.choice(self.serials)
            r = newest.get(serial)
            st = r.get("status") if r else None
            if r is None or st in ("failed", "canceled", "stopped") and self.rng.random() < 0.2:
                choices = ["post"]
            elif st in ACTIVE:
                choices = ["cancel", "rename", "wait", "wait"]
            elif st in ("failed", "canceled"):
                choices = ["retry", "retry", "rename", "delete"]
            elif st == "succeeded":
                choices = ["stop", "rename", "delete", "wait"]
            else:  # stopped
                choices = ["start", "start", "rename", "delete"]
            action = self.rng.choice(choices)
            if action == "wait":
                stop.wait(self.rng.uniform(0.05, 0.3))
                continue
            self.send(port, action, serial, r)
            stop.wait(self.rng.uniform(0.0, 0.15))

    def send(self, port, action, serial, r):
        item = f"/api/v1/deployments/{r['id']}" if r else ""
        name = None
        if action == "post":
            code, body = call(port, "POST", "/api/v1/deployments", {"serialNumbers": [serial]})
        elif action == "delete":
            self.maybe_deleted.add(r["id"])
            code, body = call(port, "DELETE", item)
        elif action == "rename":
            name = f"Thor {self.rng.randrange(10**6)}"
            code, body = call(port, "PATCH", item, {"deviceName": name})
        else:
            code, body = call(port, "POST", f"{item}/{action}")
        key = f"{action} {code}"
        self.answers[key] = self.answers.get(key, 0) + 1
        if code == 0:
            # Unanswered: it may have been applied. A new deployment on the
            # device reuses its newest record and names it after the device
            # again; a rename may or may not have landed.
            if r and action in ("post", "rename") and r["id"] in self.acked:
                self.acked[r["id"]] = None
            return
        if action == "delete" and code not in (200, 204):
            self.maybe_deleted.discard(r["id"])
        if code not in (200, 202, 204):
            return
        if action == "post" and isinstance(body, dict):
            for rec in body.get("records", []):
                self.acked[rec["id"]] = None  # named after the device again
        elif action == "delete":
            self.acked.pop(r["id"], None)
        elif action == "rename":
            self.acked[r["id"]] = name
        elif r["id"] not in self.acked:
            self.acked[r["id"]] = None

    def run(self):
        self.start_sim()
        os.makedirs(self.data)
        began = time.monotonic()
        for k in range(self.args.kills):
            self.check_files()
            proc, port = self.start_service()
            if proc is None:
                self.note("failed start-ups", "the service did not listen")
                break
            records = self.check_restart(port)
            self.last_stage = "none running"
            stop = threading.Event()
            delay = self.rng.uniform(0.0, self.args.max_wait)

            def kill():
                proc.send_signal(signal.SIGKILL)
                stop.set()

            timer = threading.Timer(delay, kill)
            timer.start()
            self.act(port, records, stop)
            timer.join()
            proc.wait()
            self.figures["kills"] += 1
            self.running_stages[self.last_stage] = self.running_stages.get(self.last_stage, 0) + 1
            if (k + 1) % 100 == 0:
                print(f"kill_storm: {k + 1} kills, {time.monotonic() - began:.0f} s", flush=True)
        # The state the last kill left, checked by one more start-up.
        self.check_files()
        proc, port = self.start_service()
        if proc is None:
            self.note("failed start-ups", "the service did not listen after the last kill")
        else:
            self.check_restart(port)
            proc.kill()
            proc.wait()
        self.elapsed = time.monotonic() - began
        self.sim.terminate()
        self.sim.wait()

    def report(self):
        print(f"kill_storm: {self.figures['kills']} kills in {self.elapsed:.0f} s "
              f"({self.args.devices} devices, max wait {self.args.max_wait} s, seed {self.args.seed})")
        for key in ("kills", "undecodable files", "lost records", "records left active after restart",
                    "temporary files left behind", "lost renames", "failed start-ups"):
            print(f"  {key}: {self.figures[key]}")
        print("  informational:")
        for key in ("temporary files found after a kill", "restart texts",
                    "succeeded runs seen"):
            print(f"    {key}: {self.figures[key]}")
        print("    stage of the running record at the last look before a kill: " +
              ", ".join(f"{k}: {v}" for k, v in sorted(self.running_stages.items())))
        print("    answers: " + ", ".join(f"{k}: {v}" for k, v in sorted(self.answers.items())))
        for p in self.problems:
            print("  " + p)
        bad = sum(self.figures[k] for k in ("undecodable files", "lost records",
                                            "records left active after restart",
                                            "temporary files left behind", "lost renames",
                                            "failed start-ups"))
        return 1 if bad else 0


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--kills", type=int, default=1000)
    p.add_argument("--build", default=os.path.join(ROOT, "build/normal"))
    p.add_argument("--devices", type=int, default=4)
    p.add_argument("--max-wait", type=float, default=1.3,
                   help="the longest a service lives before its kill, in seconds")
    p.add_argument("--seed", type=int, default=int(time.time()))
    p.add_argument("--keep", action="store_true", help="keep the work folder")
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="kill_storm.")
    storm = Storm(args, work)
    try:
        storm.run()
        code = storm.report()
    finally:
        if getattr(storm, "sim", None) and storm.sim.poll() is None:
            storm.sim.kill()
        if args.keep:
            print(f"kill_storm: work folder {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    sys.exit(code)


if __name__ == "__main__":
    main()
