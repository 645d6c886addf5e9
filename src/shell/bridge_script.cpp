// The page side of the command bridge, injected at document start into every
// frame before any of the page's own scripts run.
#include <string>

#include "shell/bridge.hpp"

namespace vorn::shell {

// Gives the same string object on each call, built once. Everything between the raw string's
// delimiters is sent as page script, its comments included.
const std::string& bridge_script() {
  // invoke sends the command as JSON and settles its promise from the reply: the parsed value
  // resolves on an ok status and rejects otherwise. Binary arguments travel as base64, converted
  // in slices of 0x8000 (32768) bytes because spreading a large array into one call can exceed the
  // engine's argument limit; 70000 bytes take three slices. Arguments that JSON can't express,
  // such as a function, are sent as null. listen stores its handler only after the event.listen
  // call succeeds, so a refused page has no listener.
  static const std::string script = R"js((() => {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "vorn")) return;
  // Kept from before the page runs, so a page that replaces them doesn't
  // change how calls travel.
  const send = window.fetch.bind(window);
  const { stringify } = JSON;
  const { parse } = JSON;
  const toBase64 = window.btoa.bind(window);
  const endpoint = "vorn-ipc://localhost/invoke";

  const bytesOf = (value) => {
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    return null;
  };
  const describe = (error) => String(error && error.message !== undefined ? error.message : error);

  const invoke = (command, args = {}) => new Promise((resolve, reject) => {
    let body;
    try {
      const bytes = bytesOf(args);
      if (bytes) {
        let binary = "";
        for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        body = stringify({ cmd: String(command), bytes: toBase64(binary) });
      } else {
        const json = stringify(args);
        body = '{"cmd":' + stringify(String(command)) + ',"args":' + (json === undefined ? "null" : json) + "}";
      }
    } catch (error) {
      reject(describe(error));
      return;
    }
    send(endpoint, { method: "POST", body, cache: "no-store", credentials: "omit" }).then(
      (response) => response.text().then((text) => {
        let value;
        try { value = parse(text); } catch (error) { reject("The answer from vorn could not be read."); return; }
        if (response.ok) resolve(value); else reject(value);
      }),
      (error) => reject(describe(error)));
  });

  const listeners = new Map();  // event name -> Map(id -> handler)
  let nextId = 1;
  const deliver = (event, payload) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const [id, handler] of [...handlers]) {
      try { handler({ event, id, payload }); } catch (error) { setTimeout(() => { throw error; }); }
    }
  };
  Object.defineProperty(window, "__vornDeliver", { value: deliver, enumerable: false, writable: false, configurable: false });

  const listen = (event, handler) => invoke("event.listen", { event }).then(() => {
    if (typeof handler !== "function") throw "The handler must be a function.";
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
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
})();
)js";
  // Delivery walks a copy of the handler list, so a handler that removes itself or adds another
  // doesn't disturb the current round. A handler's exception is thrown again from a timer, which
  // reports it while the remaining handlers still run. Unlistening drops the handler before
  // calling the program, so it stops even if that call fails.
  return script;
}

}  // namespace vorn::shell
