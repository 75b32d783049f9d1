#!/usr/bin/python3
"""Two browser-extension peers on the application's hub, for bench/page-cost.sh.

  peers.py linked NAME TYPE   both link their group NAME (of TYPE) with the
                              application's and add half a second of usage
                              to it each second
  peers.py bounds             28 groups linked between the two peers, their
                              sites filling each origin's contribution bound
                              (1 MiB), one cluster changing every 0.5 s

Each peer has an origin of its own (listed in ORIGINS; the bench allows
them). Prints one line once the clusters are in place, then runs until it
is ended.
"""
import asyncio
import json
import sys

import websockets

PORT = 8787
ORIGINS = {"chrome": "chrome-extension://abcdefghijklmnopabcdefghijklmnop",
           "firefox": "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba"}
ORIGIN_BOUND = 1024 * 1024
GROUPS = 28


async def connect(program):
    ws = await websockets.connect("ws://127.0.0.1:%d/" % PORT, origin=ORIGINS[program], max_size=None)
    await ws.send(json.dumps({"kind": "hello", "program": program}))

    async def drain():  # the hub's broadcasts are read and dropped
        async for _ in ws:
            pass

    asyncio.ensure_future(drain())
    return ws


async def linked(name, group_type):
    peers = {p: await connect(p) for p in ORIGINS}
    for program, ws in peers.items():
        await ws.send(json.dumps({"kind": "groups-announce",
                                  "groups": [{"id": program + "-1", "name": name, "type": group_type}]}))
        await asyncio.sleep(0.5)
        await ws.send(json.dumps({"kind": "connect-group", "toProgram": "macapp",
                                  "groupName": name, "groupType": group_type}))
        await asyncio.sleep(0.5)
    print("linked", flush=True)
    while True:
        await asyncio.sleep(1)
        for ws in peers.values():
            await ws.send(json.dumps({"kind": "group-sync", "groupName": name, "groupType": group_type,
                                      "usageDeltaMs": 250}))


def sites_of(program, group, count, variant=0):
    return ["%s%d-%d.io" % (program[0], group, i + variant) for i in range(count)]


async def bounds():
    peers = {p: await connect(p) for p in ORIGINS}
    names = ["Shared %d" % g for g in range(GROUPS)]
    for program, ws in peers.items():
        await ws.send(json.dumps({"kind": "groups-announce", "groups": [
            {"id": "%s-%d" % (program, g), "name": n, "type": "site"} for g, n in enumerate(names)]}))
    await asyncio.sleep(1)
    for name in names:
        await peers["chrome"].send(json.dumps({"kind": "connect-group", "toProgram": "firefox",
                                               "groupName": name, "groupType": "site"}))
    await asyncio.sleep(2)
    # As many sites a contribution as keep an origin's contributions under its bound.
    probe = json.dumps({"scalars": {"mode": "instant"}, "sites": sites_of("chrome", 10, 1000), "apps": []})
    count = int(ORIGIN_BOUND * 0.97 / GROUPS / (len(probe) / 1000))
    ts = 1
    for program, ws in peers.items():
        for g, name in enumerate(names):
            await ws.send(json.dumps({"kind": "group-sync", "groupName": name, "groupType": "site", "ts": ts,
                                      "scalars": {"mode": "instant"}, "sites": sites_of(program, g, count),
                                      "apps": []}))
            ts += 1
        await asyncio.sleep(1)
    print("bounds: %d clusters, %d sites from each of 2 peers in each" % (GROUPS, count), flush=True)
    n = 0
    while True:
        await asyncio.sleep(0.5)
        n += 1
        program = "chrome" if n % 2 else "firefox"
        g = n % GROUPS
        await peers[program].send(json.dumps({"kind": "group-sync", "groupName": names[g], "groupType": "site",
                                              "ts": ts, "scalars": {"mode": "instant"},
                                              "sites": sites_of(program, g, count, n % 7), "apps": []}))
        ts += 1


if __name__ == "__main__":
    if sys.argv[1:2] == ["linked"]:
        asyncio.run(linked(sys.argv[2], sys.argv[3]))
    elif sys.argv[1:2] == ["bounds"]:
        asyncio.run(bounds())
    else:
        raise SystemExit(__doc__)
