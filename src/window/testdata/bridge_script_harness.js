// Runs the page script of the WebView2 transport (read whole from standard input) in documents
// of its own, each with a window.chrome.webview that records what the page posts and delivers
// what the shell answers, as the runtime does. Prints one line per case, "<case>: ok" or what
// went wrong, then "done".
'use strict';
const { webcrypto } = require('crypto');

function read_input() {
  return new Promise((resolve) => {
    let text = '';
    process.stdin.setEncoding('utf8');
    process.stdin.on('data', (part) => { text += part; });
    process.stdin.on('end', () => resolve(text));
  });
}

// A document: its window, in the top frame, a frame of it, or a frame inside that frame.
function open_document(script, place) {
  const listeners = [];
  const posted = [];
  const page_listeners = [];
  const window = {
    addEventListener(type, listener, capture) { page_listeners.push({ type, listener, capture }); },
    chrome: {
      webview: {
        addEventListener(type, listener) { if (type === 'message') listeners.push(listener); },
        postMessage(message) { posted.push(message); },
      },
    },
  };
  const top = place === 'top' ? window : {};
  window.top = top;
  window.parent = place === 'nested frame' ? {} : top;
  new Function('window', 'crypto', script)(window, webcrypto);
  return {
    shell: window.tavoroShell,
    posted,
    answer(message) { listeners.forEach((listener) => listener({ data: message })); },
    // A mouse button released over the page; true when something cancelled its default action.
    release_button(button) {
      let cancelled = false;
      const event = { type: 'mouseup', button, preventDefault() { cancelled = true; } };
      page_listeners.filter((entry) => entry.type === 'mouseup').forEach((entry) => entry.listener(event));
      return cancelled;
    },
  };
}

// Whether the promise settled by the time queued work has run, and how.
async function outcome(promise) {
  let seen = { settled: false };
  promise.then((value) => { seen = { settled: true, value }; }, (error) => { seen = { settled: true, error }; });
  await new Promise((resolve) => setImmediate(resolve));
  return seen;
}

async function main() {
  const script = await read_input();
  const cases = {
    async 'a frame of the page reaches the shell'() {
      const frame = open_document(script, 'frame');
      const call = frame.shell.invoke('app_name');
      if (frame.posted.length !== 1 || frame.posted[0].command !== 'app_name') return 'nothing was posted';
      frame.answer({ id: frame.posted[0].id, document: frame.posted[0].document, ok: 'Tavoro POS' });
      const seen = await outcome(call);
      return seen.value === 'Tavoro POS' ? 'ok' : 'the answer did not settle the call: ' + JSON.stringify(seen);
    },
    async 'a frame inside a frame is refused at once'() {
      const nested = open_document(script, 'nested frame');
      const seen = await outcome(nested.shell.invoke('app_name'));
      if (nested.posted.length !== 0) return 'the call was posted, where the runtime would drop it';
      return seen.error === 'command app_name cannot be called from a frame inside a frame' ? 'ok'
        : 'not refused: ' + JSON.stringify(seen);
    },
    async 'a late answer to the page before never settles the next page\'s call'() {
      const before = open_document(script, 'top');
      before.shell.invoke('computer_fonts');
      const next = open_document(script, 'top');
      const call = next.shell.invoke('computer_fonts');
      const asked_before = before.posted[0];
      const asked_next = next.posted[0];
      if (asked_before.id !== asked_next.id) return 'the two calls did not share their id';
      if (asked_before.document === asked_next.document) return 'the two documents share their key';
      // The runtime posts every answer to whatever document is shown by then.
      next.answer({ id: asked_before.id, document: asked_before.document, ok: 'for the page before' });
      if ((await outcome(call)).settled) return 'the answer for the page before settled the call';
      next.answer({ id: asked_next.id, document: asked_next.document, ok: 'for this page' });
      const seen = await outcome(call);
      return seen.value === 'for this page' ? 'ok' : 'its own answer did not settle it: ' + JSON.stringify(seen);
    },
    async 'the mouse\'s side buttons step through no history, the other buttons keep theirs'() {
      for (const place of ['top', 'frame']) {
        const page = open_document(script, place);
        const cancelled = [0, 1, 2, 3, 4].filter((button) => page.release_button(button));
        if (cancelled.join() !== '3,4') return 'in the ' + place + ' the buttons cancelled were ' + cancelled.join();
      }
      return 'ok';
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
