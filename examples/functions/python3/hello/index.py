"""Example function for the python3 runtime: greets the caller and, when asked, publishes the
greeting on a topic through the gateway's message router.

Event (JSON): {"name": "world", "topic": "/hello/out"}  ("topic" optional)
Answer (JSON): {"greeting": "hello, world", "function": "<function name>"}
"""
import json


def handler(event, context):
    request = json.loads(event or b"{}")
    greeting = "hello, %s" % request.get("name", "world")
    if request.get("topic"):
        context.publish(request["topic"], json.dumps({"greeting": greeting}))
    return {"greeting": greeting, "function": context.function_name}
