// The script every page of the main window gets at document start, in every frame: one API
// (window.tavoroShell) over the transport of the backend's engine.
#include "window/bridge.h"

#include "window/local_pages.h"

namespace tavoro::window {
namespace {

// send(command, body) answers a promise of the shell's answer object.
// `endpoint` is defined before it (bridge_script).
constexpr std::string_view fetch_transport = R"JS(
  function send(command, body) {
    return fetch(endpoint + encodeURIComponent(command), {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body: body,
      cache: 'no-store',
    }).then(function (response) {
      return response.text();
    }, function () {
      throw 'command ' + command + ' could not reach the shell';
    }).then(function (text) {
      return JSON.parse(text);
    });
  }
)JS";

// Answers are posted to whatever document the frame shows by the time they come: each document
// tells its own answers from those meant for the one before it by a random key of its own. The
// engine delivers no message of a frame inside a frame, so such a frame's calls are refused at
// once rather than left unanswered.
// The mouse's side buttons (back 3, forward 4) step through the history as the default action
// of their mouseup in this engine, and the runtime has no setting to turn them off: cancelled
// here, in every frame, whatever the page does with the event. (WebKitGTK takes that step in the widget,
// where the GTK backend swallows the buttons.) The page's own history.back() still steps.
constexpr std::string_view web_message_transport = R"JS(
  var channel = window.chrome && window.chrome.webview;
  if (!channel) return;
  window.addEventListener('mouseup', function (event) {
    if (event.button === 3 || event.button === 4) event.preventDefault();
  }, true);
  var pending = new Map();
  var next = 1;
  var key = Array.prototype.map.call(crypto.getRandomValues(new Uint32Array(4)), function (part) {
    return part.toString(16);
  }).join('-');
  var nested = window !== window.top && window.parent !== window.top;
  channel.addEventListener('message', function (event) {
    var answer = event.data;
    if (!answer || typeof answer !== 'object' || answer.document !== key || !pending.has(answer.id)) return;
    var settle = pending.get(answer.id);
    pending.delete(answer.id);
    settle(answer);
  });
  function send(command, body) {
    if (nested) return Promise.resolve({ error: 'command ' + command + ' cannot be called from a frame inside a frame' });
    return new Promise(function (resolve) {
      var id = next++;
      pending.set(id, resolve);
      channel.postMessage({ id: id, document: key, command: command, arguments: body });
    });
  }
)JS";

constexpr std::string_view api = R"JS(
  var handlers = new Map();

  function invoke(command, args) {
    var body;
    try {
      body = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject('command ' + command + ': the arguments are not JSON');
    }
    return send(String(command), body).then(function (answer) {
      if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
      return answer.ok;
    });
  }

  function listen(event, handler) {
    return invoke('event_listen', { event: event }).then(function (id) {
      handlers.set(id, { event: event, handler: handler });
      return id;
    });
  }

  function unlisten(id) {
    handlers.delete(id);
    return invoke('event_unlisten', { id: id });
  }

  function emit(event, payload) {
    return invoke('event_emit', { event: event, payload: payload === undefined ? null : payload });
  }

  function deliver(event, payload) {
    handlers.forEach(function (entry) {
      if (entry.event !== event) return;
      try {
        entry.handler({ event: event, payload: payload });
      } catch (error) {
        setTimeout(function () { throw error; });
      }
    });
  }

  var api = { invoke: invoke, listen: listen, unlisten: unlisten, emit: emit };
  Object.defineProperty(api, '__deliver', { value: deliver });
  Object.defineProperty(window, 'tavoroShell', { value: Object.freeze(api), enumerable: true });
})();
)JS";

}  // namespace

std::string bridge_script(BridgeTransport transport) {
  std::string script = "(function () {\n  'use strict';\n  if (window.tavoroShell) return;";
  if (transport == BridgeTransport::fetch) {
    script += "\n  var endpoint = '" + std::string(bridge_scheme) + "://call/';";
    script += fetch_transport;
  } else {
    script += web_message_transport;
  }
  script += api;
  return script;
}

}  // namespace tavoro::window
