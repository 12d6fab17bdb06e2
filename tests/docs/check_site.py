#!/usr/bin/python3
"""Checks the built documentation as a reader sees it.

Two parts:

- every HTML page of the site is read for its internal links and images: a
  link to a page that is not there, to an anchor the target page does not
  have, to a file outside the site, or an image whose file is missing, is a
  fault; so is a page that names this machine (the repository's absolute
  path, the host's name): the site describes slitkit, not where it was built;
- a few pages (by default the index, one API page and the tutorial) are
  opened in headless Chromium through its DevTools protocol (over a pipe, no
  port): a page that does not load, a console error or an uncaught
  exception, a request that fails, or an image that does not render is a
  fault. A screenshot of each page is saved.

  tests/docs/check_site.py --html build/docs/html --screenshots build/docs/screenshots

Chromium is the one named by --chromium, else by SLITKIT_CHROMIUM, else
``chromium`` on PATH. It runs with a fresh empty profile and without any of
its network services (the check is offline); ``--no-sandbox`` only for root.
Exit status 0 when nothing is wrong, 1 with one line per fault.
"""

import argparse
import base64
import html.parser
import json
import os
import re
import select
import socket
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

DEFAULT_PAGES = ["index.html", "api/slitkit.arrmedsigclip.html", "tutorial.html"]
FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-default-apps", "--disable-extensions", "--mute-audio", "--hide-scrollbars"]


# ---- links and anchors of every page ---------------------------------------

class _Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.ids, self.links, self.images = set(), [], []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        for key in ("id", "name"):
            if a.get(key) and (key == "id" or tag == "a"):
                self.ids.add(a[key])
        if tag == "a" and a.get("href") is not None:
            self.links.append(a["href"])
        elif tag == "link" and a.get("href") and a.get("rel") in ("stylesheet", "icon"):
            self.links.append(a["href"])
        elif tag == "script" and a.get("src"):
            self.links.append(a["src"])
        elif tag == "img" and a.get("src") is not None:
            self.images.append(a["src"])


def _external(url):
    parts = urllib.parse.urlsplit(url)
    return bool(parts.scheme and parts.scheme != "file") or url.startswith("//")


def machine_names(repo=None):
    """What a page must not name: the repository's absolute path and the host's name."""
    repo = os.path.realpath(repo or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    names = [repo]
    host = socket.gethostname().split(".")[0]
    if len(host) >= 4 and host != "localhost":
        names.append(host)
    return names


def check_links(root, forbidden=()):
    """One line per broken internal link, anchor or image file of the site,
    and per page that names one of `forbidden`."""
    root = os.path.realpath(root)
    pages = {}
    faults = []
    words = [re.compile(r"(?<![\w.-])" + re.escape(n) + r"(?![\w-])") for n in forbidden]
    for d, _, files in os.walk(root):
        for f in files:
            if f.endswith(".html"):
                p = _Page()
                with open(os.path.join(d, f), encoding="utf-8") as fh:
                    text = fh.read()
                p.feed(text)
                pages[os.path.join(d, f)] = p
                for name, w in zip(forbidden, words):
                    if w.search(text):
                        faults.append(f"{os.path.relpath(os.path.join(d, f), root)}: names this machine "
                                      f"({name})")
    for path, page in sorted(pages.items()):
        rel = os.path.relpath(path, root)
        for kind, urls in (("link", page.links), ("image", page.images)):
            for url in urls:
                if _external(url) or url.startswith(("mailto:", "javascript:")):
                    continue
                parts = urllib.parse.urlsplit(url)
                target = path if not parts.path else os.path.realpath(
                    os.path.join(os.path.dirname(path), urllib.parse.unquote(parts.path)))
                if os.path.commonpath([root, target]) != root:
                    faults.append(f"{rel}: {kind} {url} leads outside the site")
                elif not os.path.exists(target):
                    faults.append(f"{rel}: {kind} {url}: no such file")
                elif os.path.isdir(target) and not os.path.exists(os.path.join(target, "index.html")):
                    faults.append(f"{rel}: {kind} {url}: a folder without index.html")
                elif parts.fragment and target.endswith(".html"):
                    frag = urllib.parse.unquote(parts.fragment)
                    if frag not in pages[target].ids:
                        faults.append(f"{rel}: link {url}: {os.path.relpath(target, root)} has no "
                                      f"anchor #{frag}")
    return faults, len(pages)


# ---- the browser --------------------------------------------------------------

class Browser:
    """Headless Chromium driven through the DevTools protocol over a pipe."""

    def __init__(self, chromium, timeout=30.0):
        self.timeout = timeout
        self.profile = tempfile.mkdtemp(prefix="slitkit-docs-chromium-")
        to_child_r, self._to_child = os.pipe()
        self._from_child, from_child_w = os.pipe()
        args = [chromium, *FLAGS, f"--user-data-dir={self.profile}", "--remote-debugging-pipe",
                "about:blank"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            args.insert(1, "--no-sandbox")

        def fds():  # the protocol's pipe is the child's fds 3 (in) and 4 (out)
            a, b = os.dup(to_child_r), os.dup(from_child_w)  # neither is 3 or 4 now
            os.dup2(a, 3)
            os.dup2(b, 4)

        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                     preexec_fn=fds, close_fds=False)
        os.close(to_child_r)
        os.close(from_child_w)
        self._buf, self._next, self.events = b"", 0, []

    def close(self):
        try:
            self.send("Browser.close", wait=False)
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        for fd in (self._to_child, self._from_child):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)

    def output(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def _read(self, deadline):
        while b"\0" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from Chromium")
            ready, _, _ = select.select([self._from_child], [], [], left)
            if ready:
                chunk = os.read(self._from_child, 1 << 16)
                if not chunk:
                    raise RuntimeError("Chromium closed its pipe:\n" + self.output()[-2000:])
                self._buf += chunk
        msg, self._buf = self._buf.split(b"\0", 1)
        return json.loads(msg)

    def send(self, method, params=None, session=None, wait=True):
        self._next += 1
        msg = {"id": self._next, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self._to_child, json.dumps(msg).encode() + b"\0")
        if not wait:
            return None
        deadline = time.monotonic() + self.timeout
        while True:
            m = self._read(deadline)
            if m.get("id") == self._next:
                if "error" in m:
                    raise RuntimeError(f"{method}: {m['error'].get('message')}")
                return m.get("result", {})
            self.events.append(m)

    def wait_for(self, method, session, deadline):
        while True:
            for i, m in enumerate(self.events):
                if m.get("method") == method and m.get("sessionId") == session:
                    return self.events.pop(i)
            self.events.append(self._read(deadline))

    def visit(self, url, screenshot=None, width=1280, height=900):
        """Faults seen while loading `url`: console errors, exceptions, failed
        requests, images that did not render."""
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.send(f"{domain}.enable", session=session)
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False},
                  session=session)
        self.events = [e for e in self.events if e.get("sessionId") != session]
        nav = self.send("Page.navigate", {"url": url}, session=session)
        faults = []
        if nav.get("errorText"):
            faults.append(f"does not load: {nav['errorText']}")
        else:
            self.wait_for("Page.loadEventFired", session, time.monotonic() + self.timeout)
            # images decoded and layout settled
            self.send("Runtime.evaluate", {"expression": "Promise.all([...document.images].map("
                                           "i => i.decode().catch(() => null)))",
                                           "awaitPromise": True}, session=session)
            broken = self.send("Runtime.evaluate", {
                "expression": "JSON.stringify([...document.images].filter(i => !i.complete || "
                              "i.naturalWidth === 0).map(i => i.getAttribute('src')))",
                "returnByValue": True}, session=session)["result"]["value"]
            faults += [f"image {src} does not load" for src in json.loads(broken)]
            if screenshot:
                shot = self.send("Page.captureScreenshot", {"format": "png"}, session=session)
                with open(screenshot, "wb") as f:
                    f.write(base64.b64decode(shot["data"]))
        # drain what arrived with the last answers
        for m in self.events:
            if m.get("sessionId") != session:
                continue
            method, p = m.get("method"), m.get("params", {})
            if method == "Runtime.exceptionThrown":
                d = p.get("exceptionDetails", {})
                text = d.get("exception", {}).get("description") or d.get("text")
                faults.append(f"uncaught exception: {text}")
            elif method == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
                text = " ".join(str(a.get("value", a.get("description", ""))) for a in p.get("args", []))
                faults.append(f"console error: {text}")
            elif method == "Log.entryAdded" and p.get("entry", {}).get("level") == "error":
                e = p["entry"]
                faults.append(f"console error: {e.get('text')} {e.get('url', '')}".rstrip())
            elif method == "Network.loadingFailed" and not p.get("canceled"):
                faults.append(f"request failed: {p.get('errorText')} (request {p.get('requestId')})")
        self.events = [e for e in self.events if e.get("sessionId") != session]
        self.send("Target.closeTarget", {"targetId": target})
        return faults


def find_chromium(given=None):
    for c in (given, os.environ.get("SLITKIT_CHROMIUM"), shutil.which("chromium"),
              shutil.which("chromium-browser")):
        if c and os.path.isfile(c) and os.access(c, os.X_OK):
            return c
        if c and shutil.which(c):
            return shutil.which(c)
    return None


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--html", required=True, help="the built site (Sphinx's html folder)")
    ap.add_argument("--screenshots", help="folder for one PNG per page opened in the browser")
    ap.add_argument("--chromium", help="the Chromium executable (default: SLITKIT_CHROMIUM, "
                                       "else chromium on PATH)")
    ap.add_argument("--page", action="append", dest="pages", metavar="PAGE",
                    help="a page to open, relative to the site (repeatable; default: "
                         + ", ".join(DEFAULT_PAGES) + ")")
    args = ap.parse_args(argv)
    root = os.path.realpath(args.html)
    if not os.path.isfile(os.path.join(root, "index.html")):
        print(f"check_site: {args.html} holds no index.html (build the docs first: make docs)")
        return 1
    t0 = time.monotonic()
    faults, npages = check_links(root, machine_names())
    pages = args.pages or DEFAULT_PAGES
    chromium = find_chromium(args.chromium)
    if chromium is None:
        print("check_site: no Chromium found (install Debian's chromium, or name it with --chromium "
              "or SLITKIT_CHROMIUM)")
        return 1
    if args.screenshots:
        os.makedirs(args.screenshots, exist_ok=True)
    browser = Browser(chromium)
    try:
        for page in pages:
            path = os.path.join(root, page)
            if not os.path.isfile(path):
                faults.append(f"{page}: no such page")
                continue
            shot = (os.path.join(args.screenshots, page.replace("/", "_").replace(".html", ".png"))
                    if args.screenshots else None)
            faults += [f"{page} in Chromium: {f}" for f in
                       browser.visit("file://" + urllib.parse.quote(path), shot)]
    finally:
        browser.close()
    for f in faults:
        print(f"check_site: {f}")
    if faults:
        return 1
    print(f"check_site: {npages} pages, their links, anchors and images sound and naming nothing of "
          f"this machine; "
          f"{len(pages)} opened in Chromium without errors"
          + (f", screenshots in {args.screenshots}" if args.screenshots else "")
          + f" ({time.monotonic() - t0:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
