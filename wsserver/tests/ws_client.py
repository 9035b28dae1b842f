"""WebSocket client driven by the server tests; built on the python3-websockets package.

Usage: ws_client.py SCENARIO PORT. Prints progress lines ("READY", "OK") on standard output
and exits 0 when the scenario saw what it expects, 1 otherwise (with the reason on stderr)."""

import asyncio
import os
import ssl
import sys

import websockets
from websockets.legacy.client import WebSocketClientProtocol

PROTOCOL = "maruvo-iot-corvex-protocol"
# A limit for one step (a connect, one echo), not a measure of speed: it only has to end a
# scenario that would otherwise hang, also on a loaded machine under the sanitizers.
STEP_TIMEOUT = 60


class PingCountingProtocol(WebSocketClientProtocol):
    """Counts the pings the server sends; the pong is still answered."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.ping_count = 0
        self.ping_seen = asyncio.Event()

    async def pong(self, data=b""):
        self.ping_count += 1
        self.ping_seen.set()
        await super().pong(data)


def say(line):
    print(line, flush=True)


def fail(reason):
    print(reason, file=sys.stderr, flush=True)
    sys.exit(1)


def expect(cond, reason):
    if not cond:
        fail(reason)


async def connect(port, scheme="ws", **kwargs):
    # The server thread may still be binding its socket when the test starts this client.
    loop = asyncio.get_running_loop()
    deadline = loop.time() + STEP_TIMEOUT
    while True:
        try:
            return await websockets.connect(
                f"{scheme}://127.0.0.1:{port}/",
                subprotocols=[PROTOCOL],
                max_size=None,
                ping_interval=None,
                open_timeout=STEP_TIMEOUT,
                **kwargs,
            )
        except ConnectionRefusedError:
            if loop.time() > deadline:
                raise
            await asyncio.sleep(0.05)


async def connect_again(port):
    """Connects while the server may still be tearing down its old listener."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + STEP_TIMEOUT
    while True:
        try:
            return await connect(port)
        except (OSError, EOFError, websockets.InvalidHandshake):
            if loop.time() > deadline:
                raise
            await asyncio.sleep(0.05)


async def recv(ws):
    return await asyncio.wait_for(ws.recv(), STEP_TIMEOUT)


async def exchange(port):
    """Text and binary, small and large (fragmented, compressed), then a normal close."""
    ws = await connect(port)
    expect(ws.subprotocol == PROTOCOL, f"sub-protocol {ws.subprotocol!r}")
    ext = ws.response_headers.get("Sec-WebSocket-Extensions", "")
    expect("permessage-deflate" in ext, f"extensions {ext!r}")

    await ws.send("T:hello")
    reply = await recv(ws)
    expect(reply == "T:hello", f"text echo {reply!r}")

    await ws.send(b"B:\x00\x01\xfe\xff")
    reply = await recv(ws)
    expect(reply == b"B:\x00\x01\xfe\xff", f"binary echo {reply!r}")

    # One message in three fragments.
    await ws.send(["T:one-", "two-", "three"])
    reply = await recv(ws)
    expect(reply == "T:one-two-three", f"fragmented echo {reply!r}")

    # Large compressible text in many fragments, large incompressible binary in one frame:
    # each many times the server's buffers, small enough to stay quick under the sanitizers.
    big_text = "T:" + "".join(f"line {i:07d} of a long text\n" for i in range(8000))
    chunks = [big_text[i:i + 16384] for i in range(0, len(big_text), 16384)]
    await ws.send(chunks)
    reply = await recv(ws)
    expect(reply == big_text, f"large text echo of {len(reply)} bytes, sent {len(big_text)}")

    big_bin = b"B:" + os.urandom(256 * 1024)
    await ws.send(big_bin)
    reply = await recv(ws)
    expect(reply == big_bin, f"large binary echo of {len(reply)} bytes")

    await ws.close()
    say("OK")


async def idle(port):
    """Stays idle through three pings of the server; the link must survive them."""
    ws = await connect(port, create_protocol=PingCountingProtocol)
    for _ in range(3):
        ws.ping_seen.clear()
        await asyncio.wait_for(ws.ping_seen.wait(), STEP_TIMEOUT)
    await ws.send("T:after idle")
    reply = await recv(ws)
    expect(reply == "T:after idle", f"echo after idle {reply!r}")
    say(f"PINGS {ws.ping_count}")
    await ws.close()
    say("OK")


async def ordered(port):
    """Two connections; the server queues numbered messages from several threads."""
    conns = [await connect(port) for _ in range(2)]
    for ws in conns:
        await ws.send("T:start")
    say("READY")
    total = int(sys.argv[3]) * int(sys.argv[4])

    async def drain(ws):
        last = {}
        for _ in range(total):
            msg = await recv(ws)
            thread, seq = msg.split(":")
            expect(int(seq) == last.get(thread, -1) + 1, f"out of order: {msg} after {last}")
            last[thread] = int(seq)
        return last

    results = await asyncio.gather(*(drain(ws) for ws in conns))
    for last in results:
        expect(len(last) == int(sys.argv[3]), f"threads seen {last}")
    for ws in conns:
        await ws.close()
    say("OK")


async def vanish(port):
    """Connects, asks for data and then never reads; the test kills this process."""
    ws = await connect(port, max_queue=1, read_limit=1024, write_limit=1024)
    ws.transport.pause_reading()
    await ws.send("T:flood")
    say("READY")
    await asyncio.sleep(3600)


async def ceiling(port):
    """A message past the server's ceiling closes that connection only."""
    good = await connect(port)
    bad = await connect(port)
    await bad.send(["T:" + "x" * 40000, "y" * 40000, "z" * 40000])
    try:
        await recv(bad)
        fail("oversized message was answered")
    except websockets.ConnectionClosed as closed:
        expect(closed.code == 1009, f"close code {closed.code}")
    await good.send("T:still here")
    reply = await recv(good)
    expect(reply == "T:still here", f"echo on the other connection {reply!r}")
    await good.close()
    say("OK")


async def hold(port):
    """Connects and stays until the server goes away."""
    ws = await connect(port)
    say("READY")
    try:
        await asyncio.wait_for(ws.recv(), STEP_TIMEOUT)
    except websockets.ConnectionClosed:
        say("CLOSED")


async def restart(port):
    """Asks for a server failure; the connection ends unanswered and a new one is served."""
    ws = await connect(port)
    await ws.send("T:restart")
    try:
        reply = await recv(ws)
        fail(f"answered before the restart: {reply!r}")
    except websockets.ConnectionClosed:
        say("CLOSED")
    ws = await connect_again(port)
    await ws.send("T:after restart")
    reply = await recv(ws)
    expect(reply == "T:after restart", f"echo after the restart {reply!r}")
    await ws.close()
    say("OK")


async def tls(port):
    """The same exchange over TLS with the server's self-signed certificate."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.load_verify_locations(sys.argv[3])
    ws = await connect(port, scheme="wss", ssl=ctx)
    expect(ws.subprotocol == PROTOCOL, f"sub-protocol {ws.subprotocol!r}")
    await ws.send("T:over tls")
    reply = await recv(ws)
    expect(reply == "T:over tls", f"echo {reply!r}")
    await ws.close()
    say("OK")


async def closed_with(ws):
    """The close code the server ends `ws` with (None when it answers instead)."""
    try:
        await recv(ws)
        return None
    except websockets.ConnectionClosed as closed:
        return closed.code


async def admission(port):
    """A connection the server admits stays; a silent one is closed with 1008."""
    admitted = await connect(port)
    silent = await connect(port)
    await admitted.send("T:admit")
    reply = await recv(admitted)
    expect(reply == "T:admit", f"echo {reply!r}")
    code = await closed_with(silent)
    expect(code == 1008, f"silent connection ended with {code}")
    await admitted.send("T:still here")
    reply = await recv(admitted)
    expect(reply == "T:still here", f"echo after the deadline {reply!r}")
    await admitted.close()
    say("OK")


async def refused(port, source):
    try:
        ws = await websockets.connect(f"ws://127.0.0.1:{port}/", subprotocols=[PROTOCOL],
                                      open_timeout=STEP_TIMEOUT, local_addr=(source, 0))
    except Exception:  # refused during the handshake, in whichever way
        return True
    # Refused right after the handshake: the first read ends the connection.
    return await closed_with(ws) is not None


async def limits(port):
    """Two connections per peer address and three in all (argv: the second source address)."""
    other = sys.argv[3]
    first = [await connect(port) for _ in range(2)]
    expect(await refused(port, "127.0.0.1"), "third connection from one peer was served")
    third = await websockets.connect(f"ws://127.0.0.1:{port}/", subprotocols=[PROTOCOL],
                                     open_timeout=STEP_TIMEOUT, local_addr=(other, 0))
    await third.send("T:third")
    expect(await recv(third) == "T:third", "connection from another peer not served")
    expect(await refused(port, other), "fourth connection in all was served")
    await first[0].close()
    # The others stay open until the test kills this process.
    say("FREED")
    await asyncio.sleep(3600)


async def closing(port):
    """The server closes the connection on its own (wss_close): code 1008."""
    ws = await connect(port)
    await ws.send("T:close me")
    say("READY")
    code = await closed_with(ws)
    expect(code == 1008, f"closed with {code}")
    say("OK")


SCENARIOS = {f.__name__: f for f in (exchange, idle, ordered, vanish, ceiling, hold, restart, tls,
                                     admission, limits, closing)}

if __name__ == "__main__":
    try:
        asyncio.run(SCENARIOS[sys.argv[1]](int(sys.argv[2])))
    except SystemExit:
        raise
    except BaseException as e:  # report any failure as the scenario's failure
        fail(f"{type(e).__name__}: {e}")
