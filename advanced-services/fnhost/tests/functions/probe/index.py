"""Test function: does what its event asks, so that the tests can drive every service of the
host and every way a function can misbehave."""
import errno
import json
import os
import socket
import subprocess
import time


def _error_name(e):
    return errno.errorcode.get(e.errno, str(e.errno))


def _isolation(req):
    """Who the function is and what of the others it can reach."""
    out = {"uid": os.getuid(), "gid": os.getgid(), "groups": os.getgroups(), "cwd": os.getcwd(),
           "pid": os.getpid(), "env": dict(os.environ)}
    try:
        os.setuid(0)
        out["root_again"] = True
    except OSError:
        out["root_again"] = False
    reads = {}
    for path in req.get("read", []):
        try:
            with open(path, "rb") as f:
                f.read(1)
            reads[path] = "read"
        except OSError as e:
            reads[path] = _error_name(e)
    out["read"] = reads
    bus = req.get("bus")
    if bus:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(bus)
            out["bus_socket"] = "connected"
        except OSError as e:
            out["bus_socket"] = _error_name(e)
        finally:
            s.close()
        call = subprocess.run(["dbus-send", "--bus=unix:path=" + bus, "--print-reply",
                               "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.GetId"], capture_output=True, timeout=30)
        out["bus_call"] = call.returncode
    return out


def _spawn(req):
    """Forks `count` children that hold `bytes` each for `seconds` (in sessions of their own
    with `detach`); waits `wait` seconds before answering."""
    pids, error = [], None
    for _ in range(req["count"]):
        try:
            pid = os.fork()
        except OSError as e:
            error = _error_name(e)
            break
        if pid == 0:
            try:
                if req.get("detach"):
                    os.setsid()
                blob = b"\x01" * req.get("bytes", 0)
                time.sleep(req.get("seconds", 120))
                del blob
            finally:
                os._exit(0)
        pids.append(pid)
    time.sleep(req.get("wait", 0))
    return {"spawned": len(pids), "pids": pids, "error": error}


def handler(event, context):
    req = json.loads(event or b"{}")
    if req.get("type") == "cron":  # a timer task: tell the test what arrived
        context.publish("/timer", json.dumps(req))
        return {"timer": True}
    op = req.get("op", "echo")
    try:
        if op == "echo":
            return {"echo": req.get("text", ""), "function": context.function_name,
                    "pid": os.getpid(), "token_seen": "AUTH_TOKEN" in os.environ,
                    "user_var": os.environ.get(req.get("var", "PROBE_VAR"), "")}
        if op == "device":
            return {"answer": context.call_device(req["productKey"], req["deviceName"],
                                                  req["service"], req.get("params", {}))}
        if op == "tags":
            return {"devices": context.get_things_with_tags(req["tags"])}
        if op == "publish":
            context.publish(req["topic"], req["payload"])
            return {"published": True}
        if op == "credentials":
            c = context.get_credentials()
            return {"accessKeyId": c["accessKeyId"], "has_secret": bool(c["accessKeySecret"]),
                    "has_token": bool(c["securityToken"])}
        if op == "invoke":
            return {"answer": json.loads(context.invoke(req["functionId"],
                                                        json.dumps(req["payload"])))}
        if op == "context":
            return {"invoker": context.invoker_context}
        if op == "fail":
            raise RuntimeError(req.get("text", "failed on purpose"))
        if op == "sleep":
            time.sleep(req["seconds"])
            return {"slept": req["seconds"]}
        if op == "crash":
            os._exit(3)
        if op == "isolation":
            return _isolation(req)
        if op == "spawn":
            return _spawn(req)
        if op == "grow":
            blob = bytearray(req["bytes"])
            time.sleep(req.get("seconds", 5))
            return {"grew": len(blob)}
    except RuntimeError:
        raise
    except Exception as e:  # a host error answer: hand its code to the test
        return {"error": getattr(e, "code", None), "text": str(e)}
    return {"unknown": op}
