// Runs the page bridge's script (read whole from standard input) in documents of its own, each
// with a fetch() that records the requests and answers as a test case says, as an engine that
// serves the bridge's scheme does. Prints one line per case, "<case>: ok" or what went wrong,
// then "done".
'use strict';

function read_input() {
  return new Promise((resolve) => {
    let text = '';
    process.stdin.setEncoding('utf8');
    process.stdin.on('data', (part) => { text += part; });
    process.stdin.on('end', () => resolve(text));
  });
}

// A document whose fetch() answers each request with `answer(request)`: a text for the body,
// or null for a request the engine turned away.
function open_document(script, answer) {
  const requests = [];
  const page_listeners = [];
  const window = {
    addEventListener(type, listener, capture) { page_listeners.push({ type, listener, capture }); },
  };
  const fetch = (address, options) => {
    const request = { address, method: options.method, body: options.body, headers: options.headers };
    requests.push(request);
    const text = answer(request);
    if (text === null) return Promise.reject(new TypeError('Failed to fetch'));
    return Promise.resolve({ text: () => Promise.resolve(text) });
  };
  new Function('window', 'fetch', script)(window, fetch);
  return {
    shell: window.tavoroShell,
    requests,
    // A mouse button released over the page; true when something cancelled its default action.
    release_button(button) {
      let cancelled = false;
      const event = { type: 'mouseup', button, preventDefault() { cancelled = true; } };
      page_listeners.filter((entry) => entry.type === 'mouseup').forEach((entry) => entry.listener(event));
      return cancelled;
    },
  };
}

async function outcome(promise) {
  try {
    return { value: await promise };
  } catch (error) {
    return { error };
  }
}

async function main() {
  const script = await read_input();
  const cases = {
    async 'a call is a POST of its arguments to the command\'s address, settled by the answer'() {
      const page = open_document(script, () => '{"ok":"Tavoro POS"}');
      const seen = await outcome(page.shell.invoke('app name', { full: true }));
      const request = page.requests[0];
      if (page.requests.length !== 1) return page.requests.length + ' requests';
      if (request.address !== 'tavoro-bridge://call/app%20name') return 'sent to ' + request.address;
      if (request.method !== 'POST' || request.body !== '{"full":true}') return 'sent ' + JSON.stringify(request);
      return seen.value === 'Tavoro POS' ? 'ok' : 'not settled with the answer: ' + JSON.stringify(seen);
    },
    async 'a refusal rejects the call with its text'() {
      const page = open_document(script, () => '{"error":"command app_name is not allowed from this page"}');
      const seen = await outcome(page.shell.invoke('app_name'));
      return seen.error === 'command app_name is not allowed from this page' ? 'ok' : JSON.stringify(seen);
    },
    async 'a request the engine turned away rejects the call'() {
      const page = open_document(script, () => null);
      const seen = await outcome(page.shell.invoke('app_name'));
      return seen.error === 'command app_name could not reach the shell' ? 'ok' : JSON.stringify(seen);
    },
    async 'the mouse\'s side buttons step through no history, the other buttons keep theirs'() {
      const page = open_document(script, () => '{"ok":null}');
      const cancelled = [0, 1, 2, 3, 4].filter((button) => page.release_button(button));
      return cancelled.join() === '3,4' ? 'ok' : 'the buttons cancelled were ' + cancelled.join();
    },
  };
  for (const [name, run] of Object.entries(cases)) {
    let result;
    try {
      result = await run();
    } catch (error) {
      result = 'threw ' + error;
    }
    console.log(name + ': ' + result);
  }
  console.log('done');
}

main();
