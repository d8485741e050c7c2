// The script every page of the main window gets at document start, in every frame.
#include "window/bridge.h"

namespace tavoro::window {

std::string_view bridge_script() {
  return R"JS((function () {
  'use strict';
  if (window.tavoroShell) return;
  var endpoint = 'tavoro-bridge://call/';
  var handlers = new Map();

  function invoke(command, args) {
    var body;
    try {
      body = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject('command ' + command + ': the arguments are not JSON');
    }
    return fetch(endpoint + encodeURIComponent(String(command)), {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body: body,
      cache: 'no-store',
    }).then(function (response) {
      return response.text();
    }, function () {
      throw 'command ' + command + ' could not reach the shell';
    }).then(function (text) {
      var answer = JSON.parse(text);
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
}

}  // namespace tavoro::window
