#!/usr/bin/python3
"""A browser-extension peer on the python3-websockets client, driven by lines.

Usage: line_peer.py PORT PROGRAM [ORIGIN]
Connects to the hub with an extension origin and says hello as PROGRAM. A
refused upgrade prints {"refused": STATUS} and ends.
Every JSON line on standard input is sent as one text message; every message
received is printed as one JSON line. Ends when standard input ends.
"""
import asyncio
import json
import sys

import websockets

ORIGIN = "chrome-extension://abcdefghijklmnopabcdefghijklmnop"


async def main(port, program, origin):
    try:
        async with websockets.connect("ws://127.0.0.1:%d/" % port, origin=origin, max_size=None) as ws:
            await ws.send(json.dumps({"kind": "hello", "program": program}))

            async def printer():
                async for message in ws:
                    print(json.dumps(json.loads(message)), flush=True)

            printing = asyncio.ensure_future(printer())
            loop = asyncio.get_running_loop()
            while True:
                line = await loop.run_in_executor(None, sys.stdin.readline)
                if not line:
                    break
                if line.strip():
                    await ws.send(line.strip())
            printing.cancel()
    except websockets.exceptions.InvalidStatusCode as e:
        print(json.dumps({"refused": e.status_code}), flush=True)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else ORIGIN))
