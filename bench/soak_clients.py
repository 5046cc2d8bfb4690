#!/usr/bin/env python3
"""The Web server and the clients of bench/soak.sh.

  soak_clients.py origin PORT
      A keep-alive HTTP/1.1 origin on 127.0.0.1:PORT: GET /bytes/N answers N bytes.
  soak_clients.py steady PORT HOST RATE SECONDS
      Starts RATE requests a second through 127.0.0.1:PORT for SECONDS, in a fixed mix: small
      and medium downloads read whole, slow readers that give up after a while, clients that
      reset in the middle of a response and clients that send half a head and leave. Prints one
      JSON line of counts at the end.
"""
import asyncio
import json
import random
import resource
import socket
import struct
import sys
import time

CHUNK = bytes(range(256)) * 256  # 64 KiB


async def serve(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            path = head.split(b" ", 2)[1].decode("latin-1")
            size = int(path.rsplit("/", 1)[1]) if path.startswith("/bytes/") else 0
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         b"Content-Length: %d\r\n\r\n" % size)
            while size > 0:
                part = CHUNK[:min(size, len(CHUNK))]
                writer.write(part)
                size -= len(part)
                await writer.drain()
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ValueError, IndexError):
        pass
    finally:
        writer.close()


async def origin(port):
    server = await asyncio.start_server(serve, "127.0.0.1", port, backlog=4096, limit=65536)
    async with server:
        await server.serve_forever()


async def read_response(reader, pace=None, give_up=None):
    """Reads one response; `pace` bytes a second at most; stops after `give_up` seconds."""
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    started = time.monotonic()
    got = 0
    while got < length:
        if give_up is not None and time.monotonic() - started > give_up:
            return False
        data = await reader.read(min(65536, pace or 65536))
        if not data:
            return False
        got += len(data)
        if pace:
            await asyncio.sleep(len(data) / pace)
    return True


async def one(port, host, kind, counts):
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 10)
    except (OSError, asyncio.TimeoutError):
        counts["connect_failed"] += 1
        return
    try:
        if kind == "half_head":
            writer.write(b"GET /bytes/1024 HTTP/1.1\r\nHo")
            await writer.drain()
            await asyncio.sleep(0.5)
            counts[kind] += 1
            return
        size = {"small": 1024, "medium": 102400, "slow": 4 << 20, "reset": 4 << 20}[kind]
        writer.write(f"GET /bytes/{size} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        await writer.drain()
        if kind == "reset":
            await reader.readexactly(4096)
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            counts[kind] += 1
            return
        if kind == "slow":
            await read_response(reader, pace=16384, give_up=5)
            counts[kind] += 1
            return
        ok = await asyncio.wait_for(read_response(reader), 60)
        counts[kind if ok else "failed"] += 1
    except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError):
        counts["failed"] += 1
    finally:
        writer.close()


async def steady(port, host, rate, seconds):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    kinds = ["small"] * 70 + ["medium"] * 20 + ["slow"] * 4 + ["reset"] * 4 + ["half_head"] * 2
    counts = {k: 0 for k in ("small", "medium", "slow", "reset", "half_head", "failed",
                             "connect_failed")}
    rng = random.Random(1)
    tasks = set()
    start = time.monotonic()
    n = 0
    while time.monotonic() - start < seconds:
        n += 1
        task = asyncio.create_task(one(port, host, rng.choice(kinds), counts))
        tasks.add(task)
        task.add_done_callback(tasks.discard)
        await asyncio.sleep(max(0.0, start + n / rate - time.monotonic()))
    await asyncio.gather(*tasks, return_exceptions=True)
    counts["started"] = n
    print(json.dumps(counts), flush=True)


def main():
    if sys.argv[1] == "origin":
        asyncio.run(origin(int(sys.argv[2])))
    elif sys.argv[1] == "steady":
        asyncio.run(steady(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), float(sys.argv[5])))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
