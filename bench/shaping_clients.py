#!/usr/bin/env python3
"""Measures shaping: N parallel downloads over one common window.

Usage: shaping_clients.py HOST PORT PATH HOST_HEADER N WARMUP SECONDS
Opens N connections, sends one GET each, reads as fast as it can. Prints the bytes that all of
them received in the first second after the requests went out; then how many times a connection
received nothing in one whole second of the window; then one line per connection with the bytes
it received from WARMUP to WARMUP + SECONDS, the same window for all.
"""
import asyncio
import sys


async def main():
    host, port, path, host_header = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    n, warmup, seconds = int(sys.argv[5]), float(sys.argv[6]), float(sys.argv[7])
    counts = [0] * n
    streams = []
    for _ in range(n):
        streams.append(await asyncio.open_connection(host, port))
    request = f"GET {path} HTTP/1.1\r\nHost: {host_header}\r\n\r\n".encode()
    for _, writer in streams:
        writer.write(request)
    loop = asyncio.get_running_loop()
    start = loop.time()

    async def drain(i, reader):
        while True:
            data = await reader.read(262144)
            if not data:
                return
            counts[i] += len(data)

    tasks = [asyncio.create_task(drain(i, r)) for i, (r, _) in enumerate(streams)]
    await asyncio.sleep(max(0.0, start + 1.0 - loop.time()))
    first_second = sum(counts)
    await asyncio.sleep(max(0.0, start + warmup - loop.time()))
    before = list(counts)
    empty = 0
    previous = before
    for second in range(1, int(seconds) + 1):
        await asyncio.sleep(max(0.0, start + warmup + second - loop.time()))
        now = list(counts)
        empty += sum(1 for p, c in zip(previous, now) if c == p)
        previous = now
    await asyncio.sleep(max(0.0, start + warmup + seconds - loop.time()))
    after = list(counts)
    print(first_second)
    print(empty)
    for b, a in zip(before, after):
        print(a - b)
    for task in tasks:
        task.cancel()
    for _, writer in streams:
        writer.close()


asyncio.run(main())
