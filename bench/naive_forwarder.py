#!/usr/bin/python3
"""The naive baseline for the core's CPU: two parec children piped into a small websockets
client that sends each 100 ms chunk as a tagged binary frame and keeps a raw stereo recording.

    naive_forwarder.py WS_URL MIC_SOURCE SYSTEM_SOURCE RECORDING
"""
import asyncio
import json
import signal
import sys

import websockets

CHUNK = 3200  # 100 ms of 16 kHz mono s16le


async def parec(device):
    return await asyncio.create_subprocess_exec(
        "parec", "--format=s16le", "--channels=1", "--rate=16000", "--latency-msec=50",
        f"--device={device}", stdout=asyncio.subprocess.PIPE)


async def forward(ws, child, tag, recording, lock):
    while True:
        chunk = await child.stdout.readexactly(CHUNK)
        await ws.send(bytes([tag]) + chunk)
        async with lock:
            recording[tag].extend(chunk)


async def main(url, mic, system, path):
    # SIGTERM ends the forwarding; the parec children are killed and reaped on the way out.
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, asyncio.current_task().cancel)
    async with websockets.connect(url, max_size=None) as ws:
        await ws.send(json.dumps({"type": "start"}))
        await ws.recv()
        children = [await parec(mic), await parec(system)]
        recording = {0: bytearray(), 1: bytearray()}
        lock = asyncio.Lock()

        async def write_pairs():
            # Interleaves what both sources have in common, like a stereo recorder.
            with open(path, "wb") as out:
                while True:
                    await asyncio.sleep(0.1)
                    async with lock:
                        n = min(len(recording[0]), len(recording[1])) // 2 * 2
                        left, right = recording[0][:n], recording[1][:n]
                        del recording[0][:n], recording[1][:n]
                    frames = bytearray(2 * n)
                    frames[0::4], frames[1::4] = left[0::2], left[1::2]
                    frames[2::4], frames[3::4] = right[0::2], right[1::2]
                    out.write(frames)

        async def drain():
            async for _ in ws:
                pass

        try:
            await asyncio.gather(forward(ws, children[0], 0, recording, lock),
                                 forward(ws, children[1], 1, recording, lock), write_pairs(), drain())
        finally:
            for child in children:
                child.kill()
                await child.wait()


if __name__ == "__main__":
    try:
        asyncio.run(main(*sys.argv[1:5]))
    except (KeyboardInterrupt, asyncio.CancelledError):
        pass
