/*
 * Holds the script that gives a page its `window.vorn` object and carries calls and events between
 * the page and the native side. `invoke` writes the command and its arguments as JSON text, files
 * the promise under a fresh call id and hands both to `post`; `settle` later finds the promise by
 * that id and finishes it. `listen`, `emit` and `emitTo` travel through `invoke` too. Events come
 * in through `dispatch`, which passes the payload to the handlers `listen` has stored under the
 * event's name.
 */
#include "shell/bridge/web_extension/page_api.hpp"

namespace vorn::shell {

// Evaluates to null instead of the two functions when the window already has its own `vorn`, so a
// caller must expect both. Bytes become text in slices of 0x8000, since spreading a large array
// into one call can exceed the engine's argument limit: 70000 bytes go as 32768, 32768 and 4464.
// The promise is filed before `post`, so even an immediate answer finds it, and a second answer to
// the same id is ignored. `dispatch` walks a copy of the handlers, which may therefore add or
// remove listeners; a throwing handler's error resurfaces from a timer and doesn't stop the rest.
const char* const page_api_script = R"js((post) => {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "vorn")) return null;
  // Kept from before the page runs, so a page that replaces them doesn't
  // change how calls travel.
  const { stringify } = JSON;
  const toBase64 = window.btoa.bind(window);
  const fromCharCodes = String.fromCharCode;
  const hasOwn = Function.prototype.call.bind(Object.prototype.hasOwnProperty);

  const bytesOf = (value) => {
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    return null;
  };
  const describe = (error) => String(error && error.message !== undefined ? error.message : error);

  const pending = new Map();  // call id -> { resolve, reject }
  let nextCall = 1;

  const invoke = (command, args = {}) => new Promise((resolve, reject) => {
    let body;
    const name = String(command);
    try {
      const bytes = bytesOf(args);
      if (bytes) {
        let binary = "";
        for (let i = 0; i < bytes.length; i += 0x8000) binary += fromCharCodes(...bytes.subarray(i, i + 0x8000));
        body = stringify({ cmd: name, bytes: toBase64(binary) });
      } else {
        const json = stringify(args);
        body = '{"cmd":' + stringify(name) + ',"args":' + (json === undefined ? "null" : json) + "}";
      }
    } catch (error) {
      reject(describe(error));
      return;
    }
    const id = nextCall++;
    pending.set(id, { resolve, reject });
    post(id, name, body);
  });

  // The answer to one call, already parsed by the extension.
  const settle = (id, fulfilled, value) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (fulfilled) call.resolve(value); else call.reject(value);
  };

  const listeners = new Map();  // event name -> Map(id -> handler)
  let nextListener = 1;
  const deliver = (handler, event, id, payload) => {
    try { handler({ event, id, payload }); } catch (error) { setTimeout(() => { throw error; }); }
  };
  const dispatch = (event, payload) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const [id, handler] of [...handlers]) deliver(handler, event, id, payload);
  };

  // An event that has a current state (a running installation pass, or the
  // figures of the document's running calls) tells it in the answer; the new
  // listener hears it first, before any later event.
  const listen = (event, handler) => invoke("event.listen", { event }).then((answer) => {
    if (typeof handler !== "function") throw "The handler must be a function.";
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    if (answer !== null && typeof answer === "object" && hasOwn(answer, "state")) deliver(handler, event, id, answer.state);
    if (answer !== null && typeof answer === "object" && hasOwn(answer, "states") && Array.isArray(answer.states)) {
      for (const state of answer.states) deliver(handler, event, id, state);
    }
    return () => {
      const handlers = listeners.get(event);
      if (handlers) handlers.delete(id);
      return invoke("event.unlisten", { event, id }).catch(() => {});
    };
  });
  const emit = (event, payload = null) => invoke("event.emit", { event, payload }).then(() => undefined);
  const emitTo = (target, event, payload = null) =>
    invoke("event.emit_to", { target, event, payload }).then(() => undefined);

  Object.defineProperty(window, "vorn", {
    value: Object.freeze({ invoke, listen, emit, emitTo }),
    enumerable: true, writable: false, configurable: false,
  });
  return { settle, dispatch };
})js";

}  // namespace vorn::shell
