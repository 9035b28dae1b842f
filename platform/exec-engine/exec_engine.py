#!/usr/bin/env python3
"""Stand-in execution engine of the gateway's function host.

Started by start-ea.sh as `exec_engine.py -d ADDRESS:PORT -l ADDRESS:PORT`. It connects to the
host's task WebSocket, sends {"requestType":"registerEA"}, and then answers the host's
CreateFunction, DeleteFunction, InvokeFunction, DeployFunctions and Reset requests by running
the functions with the host's own runtimes (installed beside it, in ../runtime). The runtimes
connect to the engine's own task port on 127.0.0.1 and speak the host's task protocol with
it; a runtime's credential request becomes a GetCredential request to the host, and its other
service requests (publish, device calls and searches, invoking functions) go to the host on the
engine connection, which answers them as a runtime's. The engine
exits when the host's connection closes or on SIGTERM, and its runtimes die with it.

Function code is found where the host recorded it: the function's code folder in the host's
status region (the description's "codeUrl" names where the code came from, not a local path).
EXEC_ENGINE_REGISTER_DELAY_S (environment, seconds) delays the registration, for tests of a host
that waits for its engine; EXEC_ENGINE_IGNORE_INVOKE makes it leave invocations unanswered.
"""
import asyncio
import base64
import ctypes
import json
import os
import signal
import sys
import uuid

try:
    import websockets
except ImportError:  # an interpreter without the client (a private python3 first on PATH)
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and \
            os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    sys.stderr.write("python3-websockets is not installed\n")
    sys.exit(1)

PROTOCOL = "maruvo-iot-corvex-protocol"
HERE = os.path.dirname(os.path.realpath(__file__))
BIN_DIR = os.path.dirname(HERE)  # the host's binary folder, where the runtimes live

# The host's status region: 64 function records, each with its deployed flag, function id and
# code folder at fixed offsets.
REGION_FC_TABLE = 262824
REGION_FC_SIZE = 21312
FC_CODE_PATH = (68, 132)
FC_FUNCTION_ID = (2580, 68)

# Status codes of the engine's own error answers to a runtime.
ERROR_HANDLE_FAIL = 101504
ERROR_PARAM = 101501


def log(text):
    sys.stdout.write("exec-engine: %s\n" % text)
    sys.stdout.flush()


def b64(data):
    if isinstance(data, str):
        data = data.encode()
    return base64.b64encode(data).decode()


def cstr(raw):
    return raw.split(b"\0", 1)[0].decode(errors="replace")


def code_folder(function_id):
    run_dir = os.environ.get("CORVEX_RUN_DIR") or "/corvex/run"
    try:
        with open(os.path.join(run_dir, "fnhost", "fnhost_shm_handle"), "rb") as f:
            for i in range(64):
                f.seek(REGION_FC_TABLE + i * REGION_FC_SIZE)
                rec = f.read(REGION_FC_SIZE)
                if int.from_bytes(rec[0:4], "little") != 1:
                    continue
                off, size = FC_FUNCTION_ID
                if cstr(rec[off:off + size]) != function_id:
                    continue
                off, size = FC_CODE_PATH
                return cstr(rec[off:off + size])
    except OSError:
        pass
    return None


def die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def response(tag, status_code, headers=None, body=None):
    value = {"statusCode": status_code, "headers": headers or {}}
    if body is not None:
        value["body"] = body
    return json.dumps({"tag": tag, "status": "success", "value": value})


def error_response(tag, code, text):
    return response(tag, code, {"X-Fc-Function-Error": "Handled"}, b64(text))


class Function:
    def __init__(self, desc, code_path):
        self.desc = desc
        self.id = desc.get("id", "")
        self.token = desc.get("authToken", "")
        self.code_path = code_path
        self.proc = None
        self.tasks = []          # (invocation id, body, request id), oldest first
        self.pending_get = None  # (connection, tag) of a runtime waiting for a task
        self.in_flight = {}      # invocation id -> request id
        self.deleted = False


class Engine:
    def __init__(self, host_address):
        self.host_address = host_address
        self.host = None
        self.port = 0
        self.functions = {}
        self.next_invocation = 0
        self.credential_waiting = {}  # request id -> (connection, tag)
        self.forwarded = {}  # tag -> runtime connection waiting for the host's answer

    # ---- The host side ----

    async def run(self):
        server = await websockets.serve(self.runtime_connection, "127.0.0.1", 0,
                                        subprotocols=[PROTOCOL], compression=None,
                                        ping_interval=None, max_size=None)
        self.port = server.sockets[0].getsockname()[1]
        delay = float(os.environ.get("EXEC_ENGINE_REGISTER_DELAY_S", "0") or 0)
        async with websockets.connect("ws://%s/" % self.host_address, subprotocols=[PROTOCOL],
                                      compression=None, ping_interval=None,
                                      max_size=None) as ws:
            self.host = ws
            if delay > 0:  # tests: the host keeps waiting for the registration meanwhile
                await asyncio.sleep(delay)
            await ws.send(json.dumps({"requestType": "registerEA"}))
            log("registered with the host at %s; task port %d" % (self.host_address, self.port))
            try:
                async for message in ws:
                    await self.from_host(message)
            except websockets.ConnectionClosed:
                pass
        log("the host closed the connection")
        server.close()
        self.stop_all()

    async def answer_host(self, request_type, request_id, status, **extra):
        msg = {"requestType": request_type, "requestId": request_id, "status": status}
        msg.update(extra)
        try:
            await self.host.send(json.dumps(msg))
        except websockets.ConnectionClosed:
            pass

    async def from_host(self, text):
        try:
            msg = json.loads(text)
            if "requestType" not in msg and "tag" in msg:
                # The host's answer to a runtime request forwarded below.
                conn = self.forwarded.pop(msg["tag"], None)
                if conn is not None:
                    await self.send_quietly(conn, text)
                return
            kind = msg["requestType"]
            request_id = msg["requestId"]
        except (ValueError, KeyError, TypeError):
            log("unreadable message from the host")
            return
        if kind == "CreateFunction":
            ok = await self.create(msg.get("function"))
            await self.answer_host(kind, request_id, "success" if ok else "fail")
        elif kind == "DeployFunctions":
            detail = []
            for desc in msg.get("functions") or []:
                ok = await self.create(desc)
                detail.append({"functionId": (desc or {}).get("id", ""),
                               "status": "success" if ok else "fail"})
            status = "success" if all(d["status"] == "success" for d in detail) else "fail"
            await self.answer_host(kind, request_id, status, detail=detail)
        elif kind == "DeleteFunction":
            fid = (msg.get("function") or {}).get("id", "")
            self.delete(fid)
            await self.answer_host(kind, request_id, "success")
        elif kind == "InvokeFunction":
            await self.invoke(request_id, msg.get("id", ""), msg.get("payload", ""))
        elif kind == "Reset":
            self.stop_all()
            await self.answer_host(kind, request_id, "success")
        elif kind == "GetCredential":
            self.credential_answer(request_id, msg)

    async def create(self, desc):
        if not isinstance(desc, dict) or not desc.get("id") or not desc.get("authToken"):
            return False
        code_path = code_folder(desc["id"])
        if not code_path or not os.path.isdir(code_path):
            log("no code folder for function %s" % desc["id"])
            return False
        self.delete(desc["id"])
        fn = Function(desc, code_path)
        self.functions[fn.id] = fn
        if desc.get("runMode") == "LongLived":
            await self.start(fn)
        log("function %s created" % fn.id)
        return True

    def delete(self, function_id):
        fn = self.functions.pop(function_id, None)
        if fn:
            fn.deleted = True
            self.kill(fn)

    def stop_all(self):
        for fid in list(self.functions):
            self.delete(fid)

    async def invoke(self, request_id, function_id, payload):
        if os.environ.get("EXEC_ENGINE_IGNORE_INVOKE"):  # tests: an engine that never answers
            return
        fn = self.functions.get(function_id)
        if not fn:
            await self.answer_host("InvokeFunction", request_id, "fail",
                                   payload=b64("function %s is not created" % function_id))
            return
        self.next_invocation += 1
        fn.tasks.append((self.next_invocation, payload, request_id))
        if fn.proc is None or fn.proc.returncode is not None:
            await self.start(fn)
        await self.dispatch(fn)

    def credential_answer(self, request_id, msg):
        waiting = self.credential_waiting.pop(request_id, None)
        if not waiting:
            return
        conn, tag = waiting
        cred = msg.get("credential")
        if msg.get("status") == "success" and isinstance(cred, dict):
            text = response(tag, 200, {"X-Provider-Credential": json.dumps(cred)})
        else:
            text = error_response(tag, ERROR_PARAM, "GetCredentialErrorUnknown")
        asyncio.ensure_future(self.send_quietly(conn, text))

    # ---- Runtime processes ----

    async def start(self, fn):
        runtime = fn.desc.get("runtime", "")
        handler = "--handler=" + fn.desc.get("handler", "")
        name = "--name=" + fn.desc.get("functionName", "")
        if runtime in ("python3", "openvino"):
            argv = ["python3", os.path.join(BIN_DIR, "runtime/python3/runtime.py"), handler, name]
        elif runtime == "nodejs8":
            argv = ["node", os.path.join(BIN_DIR, "runtime/nodejs8/runtime.js"), handler, name]
        elif runtime == "c":
            argv = [os.path.join(BIN_DIR, "runtime/c/runtime"), "--handler=main.handler", name]
        else:
            log("function %s: unknown runtime %r" % (fn.id, runtime))
            return
        env = dict(os.environ)
        user = fn.desc.get("environments")
        if isinstance(user, dict):
            for k, v in user.items():
                if k and "=" not in k:
                    env[k] = v if isinstance(v, str) else json.dumps(v)
        env.update({
            "AUTH_TOKEN": fn.token,
            "FUNCTION_ID": fn.id,
            "MY_FUNCTION_ID": fn.id,
            "FUNCTION_NAME": fn.desc.get("functionName", ""),
            "SERVICE_NAME": fn.desc.get("serviceName", ""),
            "REGION": fn.desc.get("region", ""),
            "FC_FUNC_CODE_PATH": fn.code_path,
            "DEFFAULT_CREDENTIALS_RELATIVE_URI": "/v1/credentialprovider/",
            "ROUTER_FUNCTION_ID": "system:function:Router",
            "THING_FUNCTION_ID": "system:function:Thing",
            "NODE_PATH": env.get("NODE_PATH", "/node_modules:/runtime/nodejs8/node_modules"),
            "LD_LIBRARY_PATH": fn.code_path + "/lib:" + env.get("LD_LIBRARY_PATH", ""),
            "FUNCTION_LOG_LEVEL": env.get("FUNCTION_LOG_LEVEL", "INFO"),
            "FNHOST_TASK_PORT": str(self.port),
        })
        try:
            fn.proc = await asyncio.create_subprocess_exec(*argv, cwd=fn.code_path, env=env,
                                                           preexec_fn=die_with_parent)
        except OSError as e:
            log("function %s: start failed: %s" % (fn.id, e))
            fn.proc = None
            return
        log("function %s: runtime pid %d" % (fn.id, fn.proc.pid))
        asyncio.ensure_future(self.watch(fn, fn.proc))

    async def watch(self, fn, proc):
        await proc.wait()
        if fn.deleted or fn.proc is not proc:
            return
        log("function %s: runtime exited with %s" % (fn.id, proc.returncode))
        fn.pending_get = None
        # Tasks the runtime had taken fail now instead of waiting for the host's time-out.
        for request_id in list(fn.in_flight.values()):
            await self.answer_host("InvokeFunction", request_id, "fail",
                                   payload=b64("the function's runtime exited"))
        fn.in_flight.clear()
        if fn.desc.get("runMode") == "LongLived" or fn.tasks:
            await asyncio.sleep(1)
            if not fn.deleted and fn.proc is proc:
                await self.start(fn)

    @staticmethod
    def kill(fn):
        if fn.proc and fn.proc.returncode is None:
            try:
                fn.proc.kill()
            except ProcessLookupError:
                pass

    # ---- The runtime side (task protocol) ----

    @staticmethod
    async def send_quietly(conn, text):
        try:
            await conn.send(text)
        except websockets.ConnectionClosed:
            pass

    async def dispatch(self, fn):
        if fn.pending_get is None or not fn.tasks:
            return
        conn, tag = fn.pending_get
        fn.pending_get = None
        invocation, body, request_id = fn.tasks.pop(0)
        fn.in_flight[invocation] = request_id
        headers = {"X-Fc-Invocation-Id": str(invocation), "X-Fc-Invoker-Context": None}
        await self.send_quietly(conn, response(tag, 200, headers, body))

    async def runtime_connection(self, conn, path=None):
        async for text in conn:
            try:
                msg = json.loads(text)
                tag = msg["tag"]
                options = msg["options"]
                method, req_path = options["method"], options["path"]
                headers = options.get("headers") or {}
            except (ValueError, KeyError, TypeError):
                continue
            fn = next((f for f in self.functions.values()
                       if f.token and f.token == headers.get("Authorization")), None)
            if fn is None:
                await self.send_quietly(conn, error_response(tag, ERROR_PARAM,
                                                             "ERROR_FC_PARAM_PARSE_FAIL"))
                continue
            if method == "GET" and "task" in req_path:
                fn.pending_get = (conn, tag)
                await self.dispatch(fn)
            elif method == "POST" and "task" in req_path:
                await self.task_result(fn, conn, tag, headers, options.get("body"))
            elif method == "GET" and "credentialprovider" in req_path:
                request_id = str(uuid.uuid4())
                self.credential_waiting[request_id] = (conn, tag)
                await self.answer_host_request("GetCredential", request_id,
                                               roleArn=fn.desc.get("roleArn", ""))
            else:
                # Invocations of other functions, publishing, device calls and searches are
                # the host's services: the request goes to the host as the runtime sent it
                # (it carries the function's token) and the answer comes back by its tag.
                self.forwarded[tag] = conn
                try:
                    await self.host.send(text)
                except websockets.ConnectionClosed:
                    self.forwarded.pop(tag, None)
                    await self.send_quietly(conn, error_response(
                        tag, ERROR_HANDLE_FAIL, "the function host is not reachable"))

    async def answer_host_request(self, request_type, request_id, **extra):
        msg = {"requestType": request_type, "requestId": request_id}
        msg.update(extra)
        try:
            await self.host.send(json.dumps(msg))
        except websockets.ConnectionClosed:
            pass

    async def task_result(self, fn, conn, tag, headers, body):
        try:
            invocation = int(headers.get("X-Fc-Invocation-Id", ""))
        except ValueError:
            invocation = -1
        request_id = fn.in_flight.pop(invocation, None)
        await self.send_quietly(conn, response(tag, 200, None, "e30="))
        if request_id is None:
            return
        failed = "X-Fc-Function-Error" in headers
        extra = {"payload": body} if body else {}
        await self.answer_host("InvokeFunction", request_id, "fail" if failed else "success",
                               **extra)


def main(argv):
    host = None
    args = iter(argv[1:])
    for arg in args:
        if arg == "-d":
            host = next(args, None)
        elif arg == "-l":
            next(args, None)  # the log endpoint: this engine logs to its standard output
    if not host:
        sys.stderr.write("usage: exec_engine.py -d ADDRESS:PORT [-l ADDRESS:PORT]\n")
        return 2
    engine = Engine(host)
    loop = asyncio.new_event_loop()
    task = loop.create_task(engine.run())
    loop.add_signal_handler(signal.SIGTERM, task.cancel)
    loop.add_signal_handler(signal.SIGINT, task.cancel)
    try:
        loop.run_until_complete(task)
    except asyncio.CancelledError:
        log("stopped")
    except OSError as e:
        log("cannot reach the host at %s: %s" % (host, e))
        engine.stop_all()
        return 1
    finally:
        engine.stop_all()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
