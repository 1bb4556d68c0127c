#include "gtk_internal.h"

namespace quillon::framework {

// Runs in the page's own world, top frame of application pages only. It
// owns the pending promises; requests and answers travel as JSON texts in
// DOM events to and from the relay, because script objects do not cross
// script worlds but event details of primitive values do.
const char* bridge_page_script() {
  return R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QUILLON__')) return;
  var pending = new Map();
  var nextId = 1;
  window.addEventListener('__quillon_answer', function (event) {
    var answer;
    try { answer = JSON.parse(event.detail); } catch (e) { return; }
    var entry = answer && pending.get(answer.id);
    if (!entry) return;
    pending.delete(answer.id);
    if (answer.ok) entry.resolve(answer.value); else entry.reject(answer.error);
  });
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var request;
      try {
        request = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject('invalid args for command ' + cmd + ': ' + e);
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      window.dispatchEvent(new CustomEvent('__quillon_request', { detail: request }));
    });
  }
  Object.defineProperty(window, '__QUILLON__', {
    value: Object.freeze({ invoke: invoke }),
    enumerable: false, configurable: false, writable: false
  });
})();)JS";
}

// Runs in the isolated bridge world, top frame of application pages only;
// page script cannot reach this world or its message handler. It adds what
// it sees of its own frame, which the program checks again.
const char* bridge_relay_script() {
  return R"JS((function () {
  'use strict';
  var handler = window.webkit.messageHandlers.quillon_invoke;
  function answer(id, reply) {
    reply.id = id;
    window.dispatchEvent(new CustomEvent('__quillon_answer', { detail: JSON.stringify(reply) }));
  }
  window.addEventListener('__quillon_request', function (event) {
    var request;
    try { request = JSON.parse(event.detail); } catch (e) { return; }
    if (!request || typeof request.id !== 'number') return;
    var message = JSON.stringify({
      cmd: request.cmd, args: request.args,
      frame: { top: window.top === window, origin: window.location.origin }
    });
    handler.postMessage(message).then(function (text) {
      var reply;
      try { reply = JSON.parse(text); } catch (e) { reply = { ok: false, error: 'invalid answer' }; }
      answer(request.id, reply);
    }, function (error) {
      answer(request.id, { ok: false, error: String(error && error.message !== undefined ? error.message : error) });
    });
  });
})();)JS";
}

}  // namespace quillon::framework
