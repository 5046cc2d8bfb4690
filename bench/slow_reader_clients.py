#!/usr/bin/env python3
"""Measures what a site's limit carries when some of its readers are slow.

Usage: slow_reader_clients.py HOST PORT PATH HOST_HEADER N SLOW SLOW_RATE WARMUP SECONDS
Opens N connections with one GET each; the first SLOW of them read SLOW_RATE bytes a second, the
others as fast as they can. Prints one line per connection, "slow BYTES" or "fast BYTES", with
the bytes it received from WARMUP to WARMUP + SECONDS, the same window for all. Each socket is
read only when this program asks for bytes (no reading ahead into a buffer of its own), so a slow
reader takes from the kernel exactly what it reads.
"""
import asyncio
import socket
import sys


async def main():
    host, port, path, host_header = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    n, slow, slow_rate = int(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7])
    warmup, seconds = float(sys.argv[8]), float(sys.argv[9])
    loop = asyncio.get_running_loop()
    counts = [0] * n
    sockets = []
    request = f"GET {path} HTTP/1.1\r\nHost: {host_header}\r\n\r\n".encode()
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        await loop.sock_connect(s, (host, port))
        sockets.append(s)
    for s in sockets:
        await loop.sock_sendall(s, request)
    start = loop.time()

    async def fast(i, s):
        while True:
            data = await loop.sock_recv(s, 262144)
            if not data:
                return
            counts[i] += len(data)

    async def slowly(i, s):
        # A tenth of the rate ten times a second, as a client that processes what it reads.
        piece = max(1, int(slow_rate / 10))
        tick = start
        while True:
            tick += 0.1
            await asyncio.sleep(max(0.0, tick - loop.time()))
            want = piece
            while want > 0:
                data = await loop.sock_recv(s, want)
                if not data:
                    return
                counts[i] += len(data)
                want -= len(data)

    tasks = [asyncio.create_task(slowly(i, s) if i < slow else fast(i, s))
             for i, s in enumerate(sockets)]
    await asyncio.sleep(max(0.0, start + warmup - loop.time()))
    before = list(counts)
    await asyncio.sleep(max(0.0, start + warmup + seconds - loop.time()))
    after = list(counts)
    for i, (b, a) in enumerate(zip(before, after)):
        print("slow" if i < slow else "fast", a - b)
    for task in tasks:
        task.cancel()
    for s in sockets:
        s.close()


asyncio.run(main())
