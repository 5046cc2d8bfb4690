#!/usr/bin/env python3
"""Holds many slow downloads open at once, each reading a little every second.

Usage: slow_clients.py HOST PORT PATH COUNT SECONDS HOLD
Prints one line, "opened N reading R", once SECONDS are over (N connections opened, R of them
received data), keeps them all open HOLD seconds more for the caller to measure, then ends.
"""
import asyncio
import resource
import sys


async def client(host, port, path, stop, stats):
    try:
        reader, writer = await asyncio.open_connection(host, port)
    except OSError:
        return
    stats["opened"] += 1
    writer.write(f"GET {path} HTTP/1.1\r\nHost: bench.test\r\n\r\n".encode())
    await writer.drain()
    got = False
    while not stop.is_set():
        try:
            data = await asyncio.wait_for(reader.read(1024), timeout=2)
        except asyncio.TimeoutError:
            continue
        except OSError:
            break
        if not data:
            break
        if not got:
            got = True
            stats["reading"] += 1
        await asyncio.sleep(1)
    writer.close()


async def main():
    host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    count, seconds, hold = int(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 256)), hard))
    stop = asyncio.Event()
    stats = {"opened": 0, "reading": 0}
    tasks = []
    for i in range(count):
        tasks.append(asyncio.create_task(client(host, port, path, stop, stats)))
        if i % 200 == 199:
            await asyncio.sleep(0.05)  # do not flood the listen queue
    await asyncio.sleep(seconds)
    print(f"opened {stats['opened']} reading {stats['reading']}", flush=True)
    await asyncio.sleep(hold)
    stop.set()
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)


asyncio.run(main())
