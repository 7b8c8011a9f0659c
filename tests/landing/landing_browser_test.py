#!/usr/bin/env python3
"""The landing page in a real browser.

Serves the page through the service's HTTP front (landing_test_server) on an
ephemeral loopback port, opens it in Debian's headless chromium once with a
Chinese and once with an English preferred language, and checks the texts,
the "lang" attribute, a few computed styles and where the button sends the
user for a normal host name, a single-label one and one ending in ".tdwapp".

Chromium is driven over the DevTools protocol on a pipe (file descriptors 3
and 4, NUL-terminated JSON). Every host name resolves to 127.0.0.1, and every
https request is stopped and failed after its URL has been recorded, so no
traffic leaves the machine. Standard library only.

With --screenshot-dir, also writes landing-zh.png and landing-en.png there.
Exit status: 0 passed, 1 failed, 77 skipped (no chromium).
"""
import argparse
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

STORE = ("/setting/model-store?view=deployment"
         "&package=cloud.tidewell.forgebay.pellix38-brisknova-loomcore")
FALLBACK = "tidewell.cloud"
TITLE = "Pellix 3.8 Brisknova Loomcore"

LANGUAGES = {
    "zh": {
        "flag": "zh-CN",
        "accept": "zh-CN,zh",
        "lang": "zh",
        "intro": "安装 Pellix 3.8 Brisknova Loomcore 模型需要跳转到 Forgebay 继续安装",
        "button": "继续安装",
    },
    "en": {
        "flag": "en-US",
        "accept": "en-US,en",
        "lang": "en",
        "intro": "To install Pellix 3.8 Brisknova Loomcore, continue in Forgebay.",
        "button": "Continue",
    },
}

# Host name under which the page is opened -> expected store host.
HOSTS = [
    ("app.box.example", "ai.box.example"),
    ("nas", "ai." + FALLBACK),
    ("app.box.tdwapp", "ai." + FALLBACK),
]

CHROMIUM_FLAGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-dev-shm-usage",
    "--host-resolver-rules=MAP * 127.0.0.1",
]

DEADLINE_S = 60  # upper bound for any one protocol exchange


class Browser:
    """One chromium process with a DevTools pipe."""

    def __init__(self, chromium, lang, accept, profile_dir):
        to_chrome_r, self._to_chrome = os.pipe()
        self._from_chrome, from_chrome_w = os.pipe()

        def child_fds():
            # Copies first, so that neither end is overwritten by the other.
            r, w = os.dup(to_chrome_r), os.dup(from_chrome_w)
            os.dup2(r, 3)
            os.dup2(w, 4)

        args = [chromium, *CHROMIUM_FLAGS, "--remote-debugging-pipe",
                "--user-data-dir=" + profile_dir, "--lang=" + lang,
                "--accept-lang=" + accept, "about:blank"]
        env = dict(os.environ, LANGUAGE=lang.replace("-", "_"), LANG="C.UTF-8")
        # Descriptors 3 and 4 are set up after the fork; keep them open.
        self.proc = subprocess.Popen(args, pass_fds=(3, 4),
                                     preexec_fn=child_fds, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self._next_id = 0
        self._buf = b""
        self.events = []

    def close(self):
        try:
            self.send("Browser.close")
        except Exception:  # the browser may be gone already
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self._to_chrome)
        os.close(self._from_chrome)

    def _read_message(self, until):
        while b"\0" not in self._buf:
            left = until - time.monotonic()
            if left <= 0:
                raise TimeoutError("no message from chromium")
            ready, _, _ = select.select([self._from_chrome], [], [], left)
            if not ready:
                continue
            chunk = os.read(self._from_chrome, 65536)
            if not chunk:
                raise EOFError("chromium closed the pipe")
            self._buf += chunk
        raw, self._buf = self._buf.split(b"\0", 1)
        return json.loads(raw)

    def send(self, method, params=None, session=None):
        self._next_id += 1
        msg = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self._to_chrome, json.dumps(msg).encode() + b"\0")
        until = time.monotonic() + DEADLINE_S
        while True:
            reply = self._read_message(until)
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            if "method" in reply:
                self.events.append(reply)

    def wait_event(self, method, session):
        until = time.monotonic() + DEADLINE_S
        while True:
            for i, ev in enumerate(self.events):
                if ev["method"] == method and ev.get("sessionId") == session:
                    return self.events.pop(i)
            self.events.append(self._read_message(until))


def evaluate(browser, session, expression):
    result = browser.send("Runtime.evaluate",
                          {"expression": expression, "returnByValue": True}, session)
    if "exceptionDetails" in result:
        raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
    return result["result"].get("value")


class Checks:
    def __init__(self):
        self.failures = []

    def equal(self, what, got, want):
        if got != want:
            self.failures.append(f"{what}: got {got!r}, want {want!r}")
        else:
            print(f"ok   {what}: {got!r}")


def check_language(chromium, port, key, checks):
    lang = LANGUAGES[key]
    with tempfile.TemporaryDirectory(prefix="landing-chromium-") as profile:
        browser = Browser(chromium, lang["flag"], lang["accept"], profile)
        try:
            targets = browser.send("Target.getTargets")["targetInfos"]
            page = next(t for t in targets if t["type"] == "page")
            session = browser.send("Target.attachToTarget",
                                   {"targetId": page["targetId"], "flatten": True})["sessionId"]
            browser.send("Page.enable", session=session)
            browser.send("Runtime.enable", session=session)
            # Every https request (the store page) is held, recorded and failed.
            browser.send("Fetch.enable", {"patterns": [{"urlPattern": "https://*"}]}, session)

            for host, store_host in HOSTS:
                url = f"http://{host}:{port}/"
                browser.send("Page.navigate", {"url": url}, session)
                browser.wait_event("Page.loadEventFired", session)
                where = f"[{key} {host}]"
                checks.equal(f"{where} navigator.languages[0]",
                             evaluate(browser, session, "navigator.languages[0]"), lang["flag"])
                checks.equal(f"{where} html lang",
                             evaluate(browser, session, "document.documentElement.lang"),
                             lang["lang"])
                checks.equal(f"{where} title", evaluate(browser, session, "document.title"), TITLE)
                checks.equal(f"{where} intro",
                             evaluate(browser, session,
                                      "document.querySelector('main.landing #intro').textContent"),
                             lang["intro"])
                checks.equal(f"{where} button",
                             evaluate(browser, session,
                                      "document.querySelector('main.landing "
                                      "#continue-install').textContent"),
                             lang["button"])
                if host == HOSTS[0][0]:
                    styles = evaluate(browser, session, """(() => {
                        const b = getComputedStyle(document.getElementById('continue-install'));
                        const p = getComputedStyle(document.getElementById('intro'));
                        const m = getComputedStyle(document.querySelector('main.landing'));
                        const body = getComputedStyle(document.body);
                        return [b.backgroundColor, b.color, b.borderRadius, b.paddingTop,
                                b.paddingLeft, b.fontSize, b.cursor, p.fontSize, p.marginBottom,
                                m.maxWidth, m.textAlign, body.backgroundColor, body.color,
                                document.querySelectorAll('link,img,script[src],iframe').length];
                    })()""")
                    checks.equal(f"{where} styles", styles,
                                 ["rgb(69, 106, 255)", "rgb(255, 255, 255)", "8px", "11px",
                                  "40px", "15px", "pointer", "16px", "32px", "640px", "center",
                                  "rgb(255, 255, 255)", "rgb(21, 26, 41)", 0])

                evaluate(browser, session, "document.getElementById('continue-install').click()")
                paused = browser.wait_event("Fetch.requestPaused", session)
                target = paused["params"]["request"]["url"]
                browser.send("Fetch.failRequest", {"requestId": paused["params"]["requestId"],
                                                   "errorReason": "Aborted"}, session)
                checks.equal(f"{where} button target", target, f"https://{store_host}{STORE}")
        finally:
            browser.close()


def screenshot(chromium, port, key, path):
    lang = LANGUAGES[key]
    with tempfile.TemporaryDirectory(prefix="landing-shot-") as profile:
        env = dict(os.environ, LANGUAGE=lang["flag"].replace("-", "_"), LANG="C.UTF-8")
        subprocess.run([chromium, *CHROMIUM_FLAGS, "--user-data-dir=" + profile,
                        "--lang=" + lang["flag"], "--accept-lang=" + lang["accept"],
                        "--hide-scrollbars", "--window-size=1024,640",
                        "--screenshot=" + path, f"http://app.box.example:{port}/"],
                       env=env, check=True, timeout=120,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        print(f"wrote {path}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True, help="landing_test_server binary")
    ap.add_argument("--page", required=True, help="the landing page file")
    ap.add_argument("--chromium", default=shutil.which("chromium") or "")
    ap.add_argument("--screenshot-dir")
    args = ap.parse_args()
    if not args.chromium:
        print("chromium not found: skipped")
        return 77

    server = subprocess.Popen([args.server, args.page], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        checks = Checks()
        for key in ("zh", "en"):
            check_language(args.chromium, port, key, checks)
        if args.screenshot_dir:
            for key in ("zh", "en"):
                screenshot(args.chromium, port, key,
                           os.path.join(os.path.abspath(args.screenshot_dir), f"landing-{key}.png"))
    finally:
        server.stdin.close()  # the server ends when its input closes
        server.wait(timeout=30)
    for f in checks.failures:
        print("FAIL " + f)
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
