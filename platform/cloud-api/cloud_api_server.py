#!/usr/bin/env python3
"""Loopback stand-in for the cloud IoT API (signed common requests over HTTPS).

Usage: cloud-api [--listen 127.0.0.1:PORT] [--dir DIR] [--key ACCESS_KEY_ID:SECRET ...]
                 [--keys-from FILE] [--token SECURITY_TOKEN]

--listen   loopback address and port (port 0 picks a free one); "listening on HOST:PORT" is
           printed once the socket accepts connections
--dir      where cert.pem (also the CA to trust) and key.pem live; made with openssl when
           missing. A leading /corvex/run follows CORVEX_RUN_DIR.
--key      an access key the server knows; requests are signed with its secret
--keys-from  a JSON file {"accessKeyId","accessKeySecret"} (the credential service's settings
           file), read on every request, whose key the server also knows
--token    when given, the SecurityToken every request must carry

Every request must be a POST to "/" with the header x-sdk-invoke-type: common and the query
parameters Action, Version 2018-01-20, Format JSON, RegionId, AccessKeyId, SecurityToken,
SignatureMethod HMAC-SHA1, SignatureVersion 1.0, a fresh SignatureNonce, a Timestamp within
15 minutes and Signature = Base64(HMAC-SHA1(secret + "&", "POST&%2F&" +
encode(canonical query))). A request that carries a known secret anywhere is refused.
Refusals are HTTP 400 with {"RequestId","Success":false,"Code","Message"}.
Answered action: ListProductCustomAbility(ProductKey) with a small ability list.
"""

import base64
import datetime
import hashlib
import hmac
import http.server
import json
import os
import ssl
import subprocess
import sys
import urllib.parse
import uuid


def encode(text):
    return urllib.parse.quote(text, safe="~")


def signature_of(params, secret):
    canonical = "&".join(
        encode(k) + "=" + encode(v) for k, v in sorted(params.items()) if k != "Signature")
    to_sign = "POST&" + encode("/") + "&" + encode(canonical)
    mac = hmac.new((secret + "&").encode(), to_sign.encode(), hashlib.sha1).digest()
    return base64.b64encode(mac).decode()


def abilities(product_key):
    def ability(ident, name, data_type, ability_id):
        return {"Name": name, "Identifier": ident, "AbilityId": ability_id, "RwFlag": "READ_WRITE",
                "Description": "", "AbilityType": 1, "Required": False, "Std": False,
                "DataType": data_type, "CallType": None, "EventType": None,
                "DataSpecs": None, "DataSpecsList": None}
    return [ability("flow", "Flow", "DOUBLE", 1001), ability("level", "Level", "INT", 1002)]


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "cloud-api"
    nonces = set()

    def refuse(self, code, message, status=400):
        self.answer(status, {"RequestId": str(uuid.uuid4()), "Success": False, "Code": code,
                             "Message": message})

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, fmt, *args):
        # The query carries the access key id and token: only the method and status are logged.
        sys.stderr.write("cloud-api: %s %s\n" % (self.command, args[1] if len(args) > 1 else ""))

    def do_GET(self):
        self.refuse("UnsupportedHTTPMethod", "only POST is served", 405)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        raw = (self.requestline + "\n" + str(self.headers) + "\n").encode() + body
        keys = self.server.known_keys()
        for secret in keys.values():
            if secret.encode() in raw or encode(secret).encode() in raw:
                return self.refuse("SecretSent", "the access key secret must never be sent")
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/":
            return self.refuse("InvalidPath", "requests go to /", 404)
        if self.headers.get("x-sdk-invoke-type") != "common":
            return self.refuse("MissingHeader", "x-sdk-invoke-type: common is required")
        pairs = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        params = dict(pairs)
        if len(params) != len(pairs):
            return self.refuse("DuplicateParameter", "a parameter is given twice")
        fixed = {"Version": "2018-01-20", "Format": "JSON", "SignatureMethod": "HMAC-SHA1",
                 "SignatureVersion": "1.0"}
        for key, value in fixed.items():
            if params.get(key) != value:
                return self.refuse("InvalidParameter", "%s must be %s" % (key, value))
        for key in ("Action", "RegionId", "SignatureNonce", "Timestamp", "Signature"):
            if not params.get(key):
                return self.refuse("MissingParameter", key + " is required")
        secret = keys.get(params.get("AccessKeyId", ""))
        if secret is None:
            return self.refuse("InvalidAccessKeyId.NotFound", "unknown access key", 404)
        if self.server.token is not None and params.get("SecurityToken") != self.server.token:
            return self.refuse("InvalidSecurityToken", "the security token does not match")
        try:
            stamp = datetime.datetime.strptime(params["Timestamp"], "%Y-%m-%dT%H:%M:%SZ")
        except ValueError:
            return self.refuse("InvalidTimeStamp.Format", "bad Timestamp")
        skew = abs((datetime.datetime.utcnow() - stamp).total_seconds())
        if skew > 900:
            return self.refuse("InvalidTimeStamp.Expired", "Timestamp is too far off")
        if params["SignatureNonce"] in Handler.nonces:
            return self.refuse("SignatureNonceUsed", "the nonce was used before")
        if not hmac.compare_digest(signature_of(params, secret), params["Signature"]):
            return self.refuse("SignatureDoesNotMatch", "the signature does not match")
        Handler.nonces.add(params["SignatureNonce"])
        if params["Action"] != "ListProductCustomAbility":
            return self.refuse("InvalidAction", "unknown action " + params["Action"], 404)
        if not params.get("ProductKey"):
            return self.refuse("MissingParameter", "ProductKey is required")
        self.answer(200, {"RequestId": str(uuid.uuid4()), "Success": True, "Code": "",
                          "Data": {"AbilityInfo": abilities(params["ProductKey"])}})


def run_path(path):
    prefix = "/corvex/run"
    if path == prefix or path.startswith(prefix + "/"):
        return os.environ.get("CORVEX_RUN_DIR", prefix).rstrip("/") + path[len(prefix):]
    return path


def keys_from(path):
    try:
        with open(path) as f:
            settings = json.load(f)
        key_id, secret = settings["accessKeyId"], settings["accessKeySecret"]
        if isinstance(key_id, str) and isinstance(secret, str) and key_id and secret:
            return {key_id: secret}
    except (OSError, ValueError, KeyError, TypeError):
        pass
    return {}


def ensure_certificate(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    if os.path.exists(cert) and os.path.exists(key):
        return cert, key
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "30", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(key, 0o600)
    return cert, key


def main(argv):
    listen, folder, keys, token, key_file = "127.0.0.1:8443", "/corvex/run/cloud-api", {}, None, None
    args = list(argv)
    while args:
        opt = args.pop(0)
        if not args:
            sys.exit("cloud-api: %s needs a value" % opt)
        value = args.pop(0)
        if opt == "--listen":
            listen = value
        elif opt == "--dir":
            folder = value
        elif opt == "--key" and ":" in value:
            key_id, secret = value.split(":", 1)
            keys[key_id] = secret
        elif opt == "--keys-from":
            key_file = run_path(value)
        elif opt == "--token":
            token = value
        else:
            sys.exit(__doc__)
    if not keys and not key_file:
        sys.exit("cloud-api: --key ACCESS_KEY_ID:SECRET or --keys-from FILE is needed")
    host, _, port = listen.rpartition(":")
    if not host.startswith("127."):
        sys.exit("cloud-api: listens on loopback addresses only")
    cert, key = ensure_certificate(run_path(folder))
    server = http.server.ThreadingHTTPServer((host, int(port)), Handler)
    server.token = token
    server.known_keys = lambda: dict(keys, **(keys_from(key_file) if key_file else {}))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("listening on %s:%d" % (host, server.server_address[1]), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    import signal
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    main(sys.argv[1:])
