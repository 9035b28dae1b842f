'use strict';
// Example function for the nodejs8 runtime: greets the caller; with "forward" it asks another
// function for its greeting and returns both.
//
// Event (JSON): {"name": "world", "forward": "<function id>"}  ("forward" optional)
// Answer (JSON): {"greeting": "hello, world", "function": "<name>", "forwarded": {...}}
exports.handler = function (event, context, callback) {
  let request = {};
  try {
    request = JSON.parse(event.toString() || '{}');
  } catch (e) {
    callback(new Error('event is not JSON'));
    return;
  }
  const answer = { greeting: `hello, ${request.name || 'world'}`, function: context.functionName };
  if (!request.forward) {
    callback(null, answer);
    return;
  }
  context.invoke(request.forward, JSON.stringify({ name: request.name }))
    .then((reply) => {
      answer.forwarded = JSON.parse(reply.toString());
      callback(null, answer);
    })
    .catch((err) => callback(err));
};
