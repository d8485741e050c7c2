// The script every page of the main window gets at document start, in every frame: one API
// (window.tavoroShell) over fetch() requests to the bridge's scheme, on both engines.
#include "window/bridge.h"

#include "window/local_pages.h"

namespace tavoro::window {
namespace {

// send(command, body) answers a promise of the shell's answer object. The engine stamps each
// request with the calling frame's Origin, from which the shell judges the call.
// The mouse's side buttons (back 3, forward 4) step through the history as the default action
// of their mouseup in Chromium, and WebView2 has no setting to turn them off: cancelled here, in
// every frame, whatever the page does with the event. (WebKitGTK takes that step in the widget,
// where the GTK backend swallows the buttons.) The page's own history.back() still steps.
// `endpoint` is defined before it (bridge_script).
constexpr std::string_view transport = R"JS(
  window.addEventListener('mouseup', function (event) {
    if (event.button === 3 || event.button === 4) event.preventDefault();
  }, true);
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

std::string bridge_script() {
  std::string script = "(function () {\n  'use strict';\n  if (window.tavoroShell) return;";
  script += "\n  var endpoint = '" + std::string(bridge_scheme) + "://call/';";
  script += transport;
  script += api;
  return script;
}

}  // namespace tavoro::window
