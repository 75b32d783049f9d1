#!/usr/bin/python3
"""Two peers on the python3-websockets client talk to a running hub.

Usage: hub_peer_scenario.py PORT
Exits 0 when every step saw what it expected; each wait is bounded.
"""
import asyncio
import json
import sys

import websockets

ORIGIN = "chrome-extension://abcdefghijklmnopabcdefghijklmnop"
STEP_TIMEOUT = 5


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print("ok:", what, flush=True)


async def recv(ws, kind=None):
    """The next message, or the next one of `kind` (others skipped)."""
    for _ in range(50):
        message = json.loads(await asyncio.wait_for(ws.recv(), STEP_TIMEOUT))
        if kind is None or message.get("kind") == kind:
            return message
    raise AssertionError("no %s message" % kind)


async def hello(uri, program):
    ws = await asyncio.wait_for(websockets.connect(uri, origin=ORIGIN, max_size=None), STEP_TIMEOUT)
    await ws.send(json.dumps({"kind": "hello", "program": program}))
    kinds = [(await recv(ws))["kind"] for _ in range(3)]
    check(kinds == ["welcome", "peers", "clusters"], program + " got welcome, peers, clusters")
    return ws


async def main(port):
    uri = "ws://127.0.0.1:%d/" % port

    try:
        await asyncio.wait_for(websockets.connect(uri, origin="https://example.com"), STEP_TIMEOUT)
        check(False, "a web page origin is refused")
    except websockets.exceptions.InvalidStatusCode as e:
        check(e.status_code == 403, "a web page origin is refused with 403")

    chrome = await hello(uri, "chrome")
    check(chrome.extensions == [], "no compression extension was agreed")
    firefox = await hello(uri + "any/path?x=1", "firefox")  # the path does not matter
    peers = await recv(chrome, "peers")
    check(sorted(p["program"] for p in peers["peers"]) == ["chrome", "firefox"], "chrome sees both peers")

    for ws, gid in ((chrome, "c1"), (firefox, "f1")):
        await ws.send(json.dumps({"kind": "groups-announce",
                                  "groups": [{"id": gid, "name": "Focus", "type": "site"}]}))
        await ws.send(json.dumps({"kind": "ping", "t": 1.5}))
        pong = await recv(ws)
        check(pong == {"kind": "pong", "t": 1.5}, "pong echoes t")

    await chrome.send(json.dumps({"kind": "connect-group", "toProgram": "firefox",
                                  "groupName": "Focus", "groupType": "site"}))
    for ws in (chrome, firefox):
        update = await recv(ws, "cluster-updated")
        members = [(m["program"], m["groupId"], m["online"]) for m in update["cluster"]["members"]]
        check(members == [("chrome", "c1", True), ("firefox", "f1", True)], "both linked and online")

    # A large site list, sent as a fragmented message.
    sites = sorted("site%04d.example.org" % i for i in range(3000))
    sync = json.dumps({"kind": "group-sync", "groupName": "Focus", "ts": 3,
                       "scalars": {"allowedMinutes": 15}, "sites": sites, "apps": ["Editor"]})
    third = len(sync) // 3
    await firefox.send(iter([sync[:third], sync[third:2 * third], sync[2 * third:]]))
    for ws in (chrome, firefox):
        update = await recv(ws, "cluster-updated")
        shared = update["cluster"]["shared"]
        check(shared["sites"] == sites and shared["apps"] == [{"name": "Editor", "icon": ""}]
              and shared["scalars"] == {"allowedMinutes": 15}, "fragmented sync merged and broadcast")

    latency = await asyncio.wait_for(await chrome.ping(b"probe"), STEP_TIMEOUT)
    check(latency is None or latency >= 0, "transport ping answered")

    await firefox.close(code=1000)
    check(firefox.close_code == 1000, "normal close answered with 1000")
    update = await recv(chrome, "cluster-updated")
    online = {m["program"]: m["online"] for m in update["cluster"]["members"]}
    check(online == {"chrome": True, "firefox": False} and not update["cluster"]["allOnline"],
          "firefox shows offline after closing")
    peers = await recv(chrome, "peers")
    check([p["program"] for p in peers["peers"]] == ["chrome"], "peer list without firefox")

    await chrome.send(json.dumps({"kind": "hello", "program": "macapp"}))
    try:
        await asyncio.wait_for(chrome.recv(), STEP_TIMEOUT)
        check(False, "hello as macapp closes the connection")
    except websockets.exceptions.ConnectionClosed as e:
        check(e.rcvd is not None and e.rcvd.code == 1008, "hello as macapp is closed with 1008")


if __name__ == "__main__":
    asyncio.run(asyncio.wait_for(main(int(sys.argv[1])), 60))
    print("scenario passed")
