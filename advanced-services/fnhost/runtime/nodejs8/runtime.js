'use strict';
// Node.js runtime of the gateway's function host.
//
// Started by the host as `node runtime.js --handler=module.function --name=NAME` in the
// function's code folder, with AUTH_TOKEN, FUNCTION_ID and the other variables the host sets.
// It connects to the host's task protocol, takes one task at a time and runs the user's
//
//   exports.handler = function (event, context, callback) { callback(err, result); };
//   exports.handler = async function (event, context) { return result; };
//
// `event` is the invocation payload (a Buffer); the result may be a Buffer, a string or any
// JSON-serialisable value. `context` offers invoke, publish, callDevice, getThingsWithTags and
// getCredentials; each returns a Promise and also takes an optional node-style callback.
const fs = require('fs');
const path = require('path');

const PROTOCOL = 'maruvo-iot-corvex-protocol';
const PORT_OFFSET = 1629644; // the listen port in the host's status region

function loadWebSocket() {
  for (const candidate of [path.join(__dirname, 'node_modules', 'ws'), 'ws']) {
    try {
      return { kind: 'ws', Impl: require(candidate) };
    } catch (e) { /* try the next one */ }
  }
  if (typeof globalThis.WebSocket === 'function') return { kind: 'web', Impl: globalThis.WebSocket };
  throw new Error('no WebSocket client: install the "ws" module (scripts/install-deps.sh)');
}

function hostPort() {
  // A runtime started by an execution engine is told the engine's task port instead.
  const given = parseInt(process.env.FNHOST_TASK_PORT || '', 10);
  if (given > 0 && given < 65536) return given;
  const runDir = process.env.CORVEX_RUN_DIR || '/corvex/run';
  try {
    const fd = fs.openSync(path.join(runDir, 'fnhost', 'fnhost_shm_handle'), 'r');
    const b = Buffer.alloc(4);
    const n = fs.readSync(fd, b, 0, 4, PORT_OFFSET);
    fs.closeSync(fd);
    const port = n === 4 ? b.readInt32LE(0) : 0;
    if (port > 0 && port < 65536) return port;
  } catch (e) { /* fall through to the default */ }
  return 8089;
}

const b64 = (data) => Buffer.from(data === undefined || data === null ? '' : data).toString('base64');

class FunctionError extends Error {
  constructor(code, text) {
    super(text);
    this.code = code;
  }
}

// The WebSocket to the host; requests are matched to responses by their tag.
class Connection {
  constructor(token, name) {
    this.token = token;
    this.name = name;
    this.next = 0;
    this.waiting = new Map();
  }

  open() {
    const { kind, Impl } = loadWebSocket();
    const url = `ws://127.0.0.1:${hostPort()}/`;
    return new Promise((resolve, reject) => {
      const ws = kind === 'ws' ? new Impl(url, PROTOCOL, { perMessageDeflate: false }) : new Impl(url, PROTOCOL);
      this.ws = ws;
      const onMessage = (data) => this.dispatch(typeof data === 'string' ? data : data.toString());
      let opened = false;
      const onClose = () => {
        if (!opened) return;
        for (const w of this.waiting.values()) w.reject(new Error('function host connection lost'));
        this.waiting.clear();
        process.exit(1);
      };
      const onOpen = () => {
        opened = true;
        resolve();
      };
      if (kind === 'ws') {
        ws.on('open', onOpen);
        ws.on('error', reject);
        ws.on('message', onMessage);
        ws.on('close', onClose);
      } else {
        ws.addEventListener('open', onOpen);
        ws.addEventListener('error', reject);
        ws.addEventListener('message', (ev) => onMessage(ev.data));
        ws.addEventListener('close', onClose);
      }
    });
  }

  dispatch(text) {
    let answer;
    try {
      answer = JSON.parse(text);
    } catch (e) {
      return;
    }
    const w = this.waiting.get(answer.tag);
    if (!w) return;
    this.waiting.delete(answer.tag);
    w.resolve(answer.value || {});
  }

  send(method, reqPath, headers, body, wait = true) {
    const tag = `${this.name}-${process.pid}-${++this.next}`;
    const options = { method, path: reqPath, headers: Object.assign({}, headers, { Authorization: this.token }) };
    if (body !== undefined) options.body = b64(body);
    const p = wait ? new Promise((resolve, reject) => this.waiting.set(tag, { resolve, reject })) : Promise.resolve();
    this.ws.send(JSON.stringify({ tag, options }));
    return p;
  }
}

const decodedBody = (value) => (value.body ? Buffer.from(value.body, 'base64') : Buffer.alloc(0));

function answerOf(value) {
  if (value.statusCode !== 200) throw new FunctionError(value.statusCode, decodedBody(value).toString());
  return decodedBody(value);
}

function maybeJson(buf) {
  try {
    return JSON.parse(buf.toString());
  } catch (e) {
    return buf;
  }
}

const invocationsPath = (target) => `/2016-08-15/functions/${target}/invocations`;

// Runs `promise` and, when the caller passed a callback, reports through it as well.
function withCallback(promise, cb) {
  if (typeof cb === 'function') promise.then((r) => cb(null, r), (e) => cb(e));
  return promise;
}

class Context {
  constructor(conn, invocationId, invokerContext) {
    this.conn = conn;
    this.functionId = process.env.FUNCTION_ID || '';
    this.functionName = process.env.FUNCTION_NAME || '';
    this.serviceName = process.env.SERVICE_NAME || '';
    this.invocationId = invocationId;
    this.invokerContext = invokerContext;
  }

  static ctx(custom) {
    return { 'X-Fc-Invoker-Context': b64(JSON.stringify({ custom })) };
  }

  invoke(functionId, payload, cb) {
    return withCallback(this.conn.send('POST', invocationsPath(functionId),
      Context.ctx({ source: this.functionId }), payload === undefined ? '' : payload).then(answerOf), cb);
  }

  publish(topic, payload, cb) {
    const body = typeof payload === 'string' || Buffer.isBuffer(payload) ? payload : JSON.stringify(payload);
    return withCallback(this.conn.send('POST', invocationsPath('system:function:Router'),
      Context.ctx({ topic, source: this.functionId }), body).then((v) => { answerOf(v); }), cb);
  }

  callDevice(productKey, deviceName, service, params, cb) {
    const topic = `/sys/things/${productKey}/${deviceName}/services/${service}`;
    return withCallback(this.conn.send('POST', invocationsPath('system:function:Thing'),
      Context.ctx({ topic }), JSON.stringify(params === undefined ? {} : params)).then((v) => maybeJson(answerOf(v))), cb);
  }

  getThingsWithTags(tags, cb) {
    return withCallback(this.conn.send('POST', invocationsPath('system:function:Thing'),
      Context.ctx({ method: 'getthingswithtags' }), JSON.stringify(tags || [])).then((v) => maybeJson(answerOf(v))), cb);
  }

  getCredentials(cb) {
    const uri = process.env.DEFFAULT_CREDENTIALS_RELATIVE_URI || '/v1/credentialprovider/';
    return withCallback(this.conn.send('GET', uri).then((v) => {
      const cred = (v.headers || {})['X-Provider-Credential'];
      if (v.statusCode === 200 && cred) return JSON.parse(cred);
      return answerOf(v);
    }), cb);
  }
}

function loadHandler(handlerName) {
  const dot = handlerName.lastIndexOf('.');
  if (dot <= 0) throw new Error(`handler ${handlerName} is not module.function`);
  const mod = require(path.join(process.cwd(), handlerName.slice(0, dot)));
  const fn = mod[handlerName.slice(dot + 1)];
  if (typeof fn !== 'function') throw new Error(`${handlerName} is not a function`);
  return fn;
}

function toBuffer(result) {
  if (result === undefined || result === null) return Buffer.alloc(0);
  if (Buffer.isBuffer(result)) return result;
  if (typeof result === 'string') return Buffer.from(result);
  return Buffer.from(JSON.stringify(result));
}

// Runs the handler in either style; resolves with its result.
function run(handler, event, context) {
  return new Promise((resolve, reject) => {
    let done = false;
    const finish = (err, result) => {
      if (done) return;
      done = true;
      if (err) reject(err); else resolve(result);
    };
    try {
      const ret = handler(event, context, finish);
      if (ret && typeof ret.then === 'function') ret.then((r) => finish(null, r), (e) => finish(e || new Error('rejected')));
      else if (handler.length < 3) finish(null, ret);
    } catch (e) {
      finish(e);
    }
  });
}

async function main() {
  let handlerName = 'index.handler';
  let name = '';
  for (const arg of process.argv.slice(2)) {
    if (arg.startsWith('--handler=')) handlerName = arg.slice(10);
    else if (arg.startsWith('--name=')) name = arg.slice(7);
  }
  const handler = loadHandler(handlerName);
  const conn = new Connection(process.env.AUTH_TOKEN || '', name);
  // The host may still be opening its port (a runtime started by its reload): retry for a few
  // seconds before giving up.
  for (let attempt = 0; ; ++attempt) {
    try {
      await conn.open();
      break;
    } catch (e) {
      if (attempt >= 49) throw e;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  for (;;) {
    const value = await conn.send('GET', '/2016-08-15/runtime/task');
    const headers = value.headers || {};
    const invocationId = headers['X-Fc-Invocation-Id'];
    if (invocationId === undefined) continue;
    let invoker = null;
    if (headers['X-Fc-Invoker-Context']) invoker = maybeJson(Buffer.from(headers['X-Fc-Invoker-Context'], 'base64'));
    const resultHeaders = { 'X-Fc-Invocation-Id': invocationId };
    let body;
    try {
      body = toBuffer(await run(handler, decodedBody(value), new Context(conn, invocationId, invoker)));
    } catch (e) {
      console.error(e && e.stack ? e.stack : String(e));
      resultHeaders['X-Fc-Function-Error'] = 'Unhandled';
      body = Buffer.from(`${(e && e.name) || 'Error'}: ${(e && e.message) || String(e)}`);
    }
    conn.send('POST', '/2016-08-15/runtime/task/result', resultHeaders, body, false);
  }
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
