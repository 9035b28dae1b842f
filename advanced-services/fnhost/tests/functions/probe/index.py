"""Test function: does what its event asks, so that the tests can drive every service of the
host and every way a function can misbehave."""
import json
import os
import time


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
        if op == "grow":
            blob = bytearray(req["bytes"])
            time.sleep(req.get("seconds", 5))
            return {"grew": len(blob)}
    except RuntimeError:
        raise
    except Exception as e:  # a host error answer: hand its code to the test
        return {"error": getattr(e, "code", None), "text": str(e)}
    return {"unknown": op}
