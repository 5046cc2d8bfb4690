#!/usr/bin/env python3
"""Holds many keep-alive clients idle between requests.

Usage: idle_clients.py HOST PORT PATH COUNT HOLD
Opens COUNT connections, sends one GET with keep-alive on each and reads its whole response
(Content-Length), then keeps them all open and idle. Prints "opened N answered A" once every
answer is in, then holds them HOLD seconds for the caller to measure, then ends.
"""
import asyncio
import resource
import sys


async def client(host, port, path, stats, stop):
    try:
        reader, writer = await asyncio.open_connection(host, port)
    except OSError:
        stats["failed"] += 1
        return None
    stats["opened"] += 1
    writer.write(f"GET {path} HTTP/1.1\r\nHost: bench.test\r\n\r\n".encode())
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        await reader.readexactly(length)
        stats["answered"] += 1
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
        stats["failed"] += 1
    await stop.wait()
    writer.close()


async def main():
    host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    count, hold = int(sys.argv[4]), float(sys.argv[5])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 100)), hard))
    stats = {"opened": 0, "answered": 0, "failed": 0}
    stop = asyncio.Event()
    tasks = []
    for _ in range(count):
        tasks.append(asyncio.create_task(client(host, port, path, stats, stop)))
        if len(tasks) % 200 == 0:
            await asyncio.sleep(0.01)
    for _ in range(600):
        # Every client has its answer or has given up (not merely: every open one is answered,
        # which holds before the first connection is open).
        if stats["answered"] + stats["failed"] >= count:
            break
        await asyncio.sleep(0.1)
    print(f"opened {stats['opened']} answered {stats['answered']}", flush=True)
    await asyncio.sleep(hold)
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)


asyncio.run(main())
