#!/usr/bin/python3
"""Drives the settings page of a running HushwallPanel for bench/page-cost.sh.

The application runs with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT; this
speaks WebKit's inspector protocol over that server's WebSocket (python3-websockets).

  page.py PORT eval EXPR                  the value of EXPR in the page, as JSON
  page.py PORT wait EXPR [SECONDS]        waits until EXPR is true (exit 1 when it never is)
  page.py PORT click SELECTOR WINDOW [N]  N real clicks (xdotool, on the X window WINDOW) on
                                          each tab in turn, then on SELECTOR; prints the
                                          longest time in seconds from a click to the
                                          page showing its tab (a click not followed
                                          within 60 s counts as 60 s)
  page.py PORT timeline SECONDS           what the engine did meanwhile: how many style
                                          recalculations, layouts, paints and timers, and
                                          the area painted
"""
import asyncio
import collections
import json
import re
import subprocess
import sys
import time
import urllib.request

import websockets


class Page:
    def __init__(self, port):
        self.port = port
        self.ws = None
        self.target = None
        self.next_id = 0
        self.events = []

    async def open(self, limit=60):
        end = time.monotonic() + limit
        while True:
            try:
                html = urllib.request.urlopen("http://127.0.0.1:%d/" % self.port, timeout=5).read().decode()
                path = re.search(r"(/socket/\d+/\d+/WebPage)", html)
                if path:
                    break
            except OSError:
                pass
            if time.monotonic() > end:
                raise SystemExit("no inspectable page on port %d" % self.port)
            await asyncio.sleep(0.5)
        self.ws = await websockets.connect("ws://127.0.0.1:%d%s" % (self.port, path.group(1)), max_size=None)
        while self.target is None:
            message = json.loads(await asyncio.wait_for(self.ws.recv(), limit))
            if message.get("method") == "Target.targetCreated":
                self.target = message["params"]["targetInfo"]["targetId"]

    async def call(self, method, params=None, limit=120):
        self.next_id += 1
        wanted = self.next_id
        inner = {"id": wanted, "method": method, "params": params or {}}
        await self.ws.send(json.dumps({"id": 100000 + wanted, "method": "Target.sendMessageToTarget",
                                       "params": {"targetId": self.target, "message": json.dumps(inner)}}))
        end = time.monotonic() + limit
        while True:
            message = json.loads(await asyncio.wait_for(self.ws.recv(), max(0.1, end - time.monotonic())))
            if message.get("method") != "Target.dispatchMessageFromTarget":
                continue
            reply = json.loads(message["params"]["message"])
            if reply.get("id") == wanted:
                return reply.get("result", {})
            if "method" in reply:
                self.events.append(reply)

    async def evaluate(self, expression):
        result = await self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if result.get("wasThrown"):
            raise SystemExit("the page threw: %s" % json.dumps(result))
        return result.get("result", {}).get("value")

    async def wait(self, expression, limit):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if await self.evaluate("!!(%s)" % expression):
                return True
            await asyncio.sleep(0.2)
        return False

    async def close(self):
        if self.ws:
            await self.ws.close()


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, stdout=subprocess.DEVNULL)


CLICK_LIMIT = 60


async def clicks(page, selector, window, rounds):
    """The longest time from a real click on a tab to the page showing it."""
    # Where the page sits in the window: the web view fills the window below
    # its menu bar, if any.
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], check=True,
                              capture_output=True, text=True).stdout
    height = int(re.search(r"HEIGHT=(\d+)", geometry).group(1))
    top = height - await page.evaluate("window.innerHeight")
    tabs = ["groups", "activity", "connection"]
    worst = 0.0
    for i in range(rounds * len(tabs)):
        name = tabs[(i + 1) % len(tabs)]
        box = await page.evaluate("(() => { const r = document.querySelector(\".tab[data-tab='%s']\")"
                                  ".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()" % name)
        xdotool("mousemove", "--window", window, str(int(box[0])), str(int(box[1] + top)))
        await asyncio.sleep(0.3)
        start = time.monotonic()
        xdotool("click", "1")
        while time.monotonic() - start < CLICK_LIMIT:
            try:
                shown = await asyncio.wait_for(
                    page.evaluate("!document.getElementById('tab-%s').hidden" % name),
                    max(0.1, CLICK_LIMIT - (time.monotonic() - start)))
            except asyncio.TimeoutError:
                return CLICK_LIMIT  # the page is stuck: asking it more would wait as long again
            if shown:
                break
        worst = max(worst, min(CLICK_LIMIT, time.monotonic() - start))
        await asyncio.sleep(0.5)
    box = await page.evaluate("(() => { const r = document.querySelector(%s).getBoundingClientRect(); "
                              "return [r.x + r.width / 2, r.y + r.height / 2]; })()" % json.dumps(selector))
    xdotool("mousemove", "--window", window, str(int(box[0])), str(int(box[1] + top)), "click", "1")
    return worst


async def timeline(page, seconds):
    await page.call("Timeline.enable")
    await page.call("Timeline.start", {"maxCallStackDepth": 0})
    counts = collections.Counter()
    area = [0]

    def walk(record):
        kind = record.get("type")
        counts[kind] += 1
        if kind == "Paint":
            q = record.get("data", {}).get("clip", [])
            if len(q) == 8:
                area[0] += abs((q[2] - q[0]) * (q[5] - q[1]))
        for child in record.get("children", []):
            walk(child)

    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            message = json.loads(await asyncio.wait_for(page.ws.recv(), max(0.1, end - time.monotonic())))
        except asyncio.TimeoutError:
            break
        if message.get("method") == "Target.dispatchMessageFromTarget":
            inner = json.loads(message["params"]["message"])
            if inner.get("method") == "Timeline.eventRecorded":
                walk(inner["params"]["record"])
    await page.call("Timeline.stop")
    kinds = ["TimerFire", "EvaluateScript", "FunctionCall", "RecalculateStyles", "Layout", "Paint", "RenderingFrame"]
    return {"seconds": seconds, **{k: counts.get(k, 0) for k in kinds}, "paintedPixels": area[0]}


async def main(argv):
    port, command = int(argv[1]), argv[2]
    page = Page(port)
    await page.open()
    try:
        if command == "eval":
            print(json.dumps(await page.evaluate(argv[3])))
        elif command == "wait":
            ok = await page.wait(argv[3], float(argv[4]) if len(argv) > 4 else 60)
            if not ok:
                raise SystemExit("never true: %s" % argv[3])
        elif command == "click":
            print("%.3f" % await clicks(page, argv[3], argv[4], int(argv[5]) if len(argv) > 5 else 3))
        elif command == "timeline":
            print(json.dumps(await timeline(page, float(argv[3]))))
        else:
            raise SystemExit(__doc__)
    finally:
        await page.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv))
