#!/usr/bin/env python3
"""Python 3 runtime of the gateway's function host.

Started by the host as `python3 runtime.py --handler=module.function --name=NAME` in the
function's code folder, with AUTH_TOKEN, FUNCTION_ID and the other variables the host sets. It
connects to the host's task protocol, takes one task at a time and runs the user's

    def handler(event, context): ...

`event` is the invocation payload (bytes). The return value may be bytes, text or any
JSON-serialisable value; an exception is reported to the invoker as the function's error.
`context` offers invoke, publish, call_device, get_things_with_tags and get_credentials.
"""
import asyncio
import base64
import concurrent.futures
import importlib
import itertools
import json
import os
import sys
import threading
import time
import traceback

try:
    import websockets
except ImportError:  # an interpreter without the client (a private python3 first on PATH)
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and \
            os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    sys.stderr.write("python3-websockets is not installed\n")
    sys.exit(1)

PROTOCOL = "maruvo-iot-corvex-protocol"
PORT_OFFSET = 1629644  # the listen port in the host's status region


class FunctionError(Exception):
    """An error answer of the host: `code` is its status code, the text its body."""

    def __init__(self, code, text):
        super().__init__(text)
        self.code = code


def host_port():
    # A runtime started by an execution engine is told the engine's task port instead.
    port = os.environ.get("FNHOST_TASK_PORT", "")
    if port.isdigit() and 0 < int(port) < 65536:
        return int(port)
    run_dir = os.environ.get("CORVEX_RUN_DIR") or "/corvex/run"
    try:
        with open(os.path.join(run_dir, "fnhost", "fnhost_shm_handle"), "rb") as f:
            f.seek(PORT_OFFSET)
            port = int.from_bytes(f.read(4), "little", signed=True)
            if 0 < port < 65536:
                return port
    except OSError:
        pass
    return 8089


def b64(data):
    if isinstance(data, str):
        data = data.encode()
    return base64.b64encode(data).decode()


class Connection:
    """The WebSocket to the host, served by an event loop on its own thread; requests are
    matched to responses by their tag."""

    def __init__(self, token, name):
        self.token = token
        self.name = name
        self.tags = itertools.count(1)
        self.waiting = {}
        self.lock = threading.Lock()
        self.loop = asyncio.new_event_loop()
        self.ws = None
        self.closed = concurrent.futures.Future()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()
        # The host may still be opening its port (a runtime started by its reload): retry for
        # a few seconds before giving up.
        for attempt in range(50):
            try:
                asyncio.run_coroutine_threadsafe(self._connect(), self.loop).result(timeout=10)
                break
            except OSError:
                if attempt == 49:
                    raise ConnectionError("cannot connect to the function host")
                time.sleep(0.1)

    async def _connect(self):
        self.ws = await websockets.connect(
            "ws://127.0.0.1:%d/" % host_port(), subprotocols=[PROTOCOL], compression=None,
            ping_interval=None, max_size=None)
        self.outgoing = asyncio.Queue()
        self.loop.create_task(self._reader())
        self.loop.create_task(self._writer())

    async def _writer(self):
        # One writer keeps the messages in the order the handler thread queued them.
        while True:
            text = await self.outgoing.get()
            try:
                await self.ws.send(text)
            except Exception:  # the reader notices the lost connection
                return

    async def _reader(self):
        try:
            async for message in self.ws:
                try:
                    answer = json.loads(message)
                except ValueError:
                    continue
                with self.lock:
                    fut = self.waiting.pop(answer.get("tag"), None)
                if fut is not None:
                    fut.set_result(answer.get("value") or {})
        except Exception:  # the host went away
            pass
        with self.lock:
            for fut in self.waiting.values():
                fut.set_exception(ConnectionError("function host connection lost"))
            self.waiting.clear()
        if not self.closed.done():
            self.closed.set_result(True)

    def send(self, method, path, headers=None, body=None, wait=True):
        tag = "%s-%d-%d" % (self.name, os.getpid(), next(self.tags))
        options = {"method": method, "path": path,
                   "headers": dict(headers or {}, Authorization=self.token)}
        if body is not None:
            options["body"] = b64(body)
        fut = None
        if wait:
            fut = concurrent.futures.Future()
            with self.lock:
                self.waiting[tag] = fut
        text = json.dumps({"tag": tag, "options": options})
        self.loop.call_soon_threadsafe(self.outgoing.put_nowait, text)
        return fut.result() if fut else None


def decoded_body(value):
    body = value.get("body")
    return base64.b64decode(body) if body else b""


def answer(value):
    """The decoded body of a success answer; raises FunctionError for an error answer."""
    code = value.get("statusCode")
    if code != 200:
        raise FunctionError(code, decoded_body(value).decode(errors="replace"))
    return decoded_body(value)


def invocations_path(target):
    return "/2016-08-15/functions/%s/invocations" % target


class Context:
    def __init__(self, conn, invocation_id, invoker_context):
        self._conn = conn
        self.function_id = os.environ.get("FUNCTION_ID", "")
        self.function_name = os.environ.get("FUNCTION_NAME", "")
        self.service_name = os.environ.get("SERVICE_NAME", "")
        self.invocation_id = invocation_id
        self.invoker_context = invoker_context

    def _context(self, custom):
        return {"X-Fc-Invoker-Context": b64(json.dumps({"custom": custom}))}

    def invoke(self, function_id, payload=b""):
        """Invokes another function; returns its answer (bytes)."""
        value = self._conn.send("POST", invocations_path(function_id),
                                self._context({"source": self.function_id}), payload)
        return answer(value)

    def publish(self, topic, payload):
        """Publishes `payload` on `topic` through the gateway's message router."""
        if not isinstance(payload, (bytes, str)):
            payload = json.dumps(payload)
        value = self._conn.send("POST", invocations_path("system:function:Router"),
                                self._context({"topic": topic, "source": self.function_id}),
                                payload)
        answer(value)

    def call_device(self, product_key, device_name, service, params=None):
        """Calls a service of a device; returns the device's answer, parsed when it is JSON."""
        topic = "/sys/things/%s/%s/services/%s" % (product_key, device_name, service)
        value = self._conn.send("POST", invocations_path("system:function:Thing"),
                                self._context({"topic": topic}),
                                json.dumps(params if params is not None else {}))
        return _maybe_json(answer(value))

    def get_things_with_tags(self, tags):
        """Devices carrying every tag of `tags` ([{key: value}, ...])."""
        value = self._conn.send("POST", invocations_path("system:function:Thing"),
                                self._context({"method": "getthingswithtags"}),
                                json.dumps(tags))
        return _maybe_json(answer(value))

    def get_credentials(self):
        """Temporary cloud credentials: accessKeyId, accessKeySecret, securityToken."""
        value = self._conn.send("GET", os.environ.get("DEFFAULT_CREDENTIALS_RELATIVE_URI",
                                                      "/v1/credentialprovider/"))
        cred = (value.get("headers") or {}).get("X-Provider-Credential")
        if value.get("statusCode") == 200 and cred:
            return json.loads(cred)
        return answer(value)


def _maybe_json(data):
    try:
        return json.loads(data)
    except ValueError:
        return data


def load_handler(handler_name):
    module_name, _, function_name = handler_name.rpartition(".")
    if not module_name:
        raise ValueError("handler %r is not module.function" % handler_name)
    sys.path.insert(0, os.getcwd())
    module = importlib.import_module(module_name.replace("/", "."))
    return getattr(module, function_name)


def to_bytes(result):
    if result is None:
        return b""
    if isinstance(result, bytes):
        return result
    if isinstance(result, str):
        return result.encode()
    return json.dumps(result).encode()


def main(argv):
    handler_spec, name = "index.handler", ""
    for arg in argv[1:]:
        if arg.startswith("--handler="):
            handler_spec = arg[len("--handler="):]
        elif arg.startswith("--name="):
            name = arg[len("--name="):]
    handler = load_handler(handler_spec)
    conn = Connection(os.environ.get("AUTH_TOKEN", ""), name)
    while True:
        value = conn.send("GET", "/2016-08-15/runtime/task")
        headers = value.get("headers") or {}
        invocation_id = headers.get("X-Fc-Invocation-Id")
        if invocation_id is None:
            continue
        raw_context = headers.get("X-Fc-Invoker-Context")
        invoker = None
        if raw_context:
            try:
                invoker = _maybe_json(base64.b64decode(raw_context))
            except ValueError:
                invoker = None
        result_headers = {"X-Fc-Invocation-Id": invocation_id}
        try:
            event = decoded_body(value)
            body = to_bytes(handler(event, Context(conn, invocation_id, invoker)))
        except Exception as e:  # the function failed: its invoker gets the error text
            traceback.print_exc()
            result_headers["X-Fc-Function-Error"] = "Unhandled"
            body = ("%s: %s" % (type(e).__name__, e)).encode()
        conn.send("POST", "/2016-08-15/runtime/task/result", result_headers, body, wait=False)


if __name__ == "__main__":
    try:
        main(sys.argv)
    except ConnectionError as e:
        sys.stderr.write("%s\n" % e)
        sys.exit(1)
