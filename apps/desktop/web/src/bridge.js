// The page's side of the native bridge.
//
// A call posts {cmd, args} to the "qel" script-message handler; the native
// side answers with an envelope, {"ok": result} or {"error": rejection}, where
// the rejection is a CommandError object {code, message} or a plain text.
// `invoke` unwraps it: it resolves with the result or rejects with the
// rejection value as it came.
//
// Progress: a call that reports progress gets a channel, the argument
// {"__qelChannel": id} with an id unique for this page load. The native side
// pushes window.__qelChannel(id, index, payload) with indexes from 0; the
// payloads of a channel reach its handler in index order, a late one only
// after all its predecessors. A channel is closed when its call ends.

export const CHANNEL_KEY = '__qelChannel';

// Orders the payloads of one channel by their index.
export class ChannelQueue {
  #next = 0;
  #waiting = new Map();
  #deliver;

  constructor(deliver) {
    this.#deliver = deliver;
  }

  push(index, payload) {
    if (!Number.isSafeInteger(index) || index < this.#next || this.#waiting.has(index)) return;
    this.#waiting.set(index, payload);
    while (this.#waiting.has(this.#next)) {
      const ready = this.#waiting.get(this.#next);
      this.#waiting.delete(this.#next);
      this.#next += 1;
      this.#deliver(ready);
    }
  }
}

function unwrap(envelope) {
  let value = envelope;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      throw `malformed reply from the native bridge: ${envelope}`;
    }
  }
  if (value !== null && typeof value === 'object') {
    if (Object.hasOwn(value, 'ok')) return value.ok;
    if (Object.hasOwn(value, 'error')) throw value.error;
  }
  throw 'malformed reply from the native bridge';
}

export function createBridge(win) {
  const channels = new Map();
  let lastChannel = 0;

  win[CHANNEL_KEY] = (id, index, payload) => {
    channels.get(id)?.push(index, payload);
  };

  function invoke(name, args = {}) {
    const handler = win.webkit?.messageHandlers?.qel;
    if (!handler) return Promise.reject('The native command bridge is unavailable');
    let reply;
    try {
      reply = handler.postMessage({ cmd: name, args });
    } catch (error) {
      return Promise.reject(error);
    }
    return Promise.resolve(reply).then(unwrap);
  }

  // Calls a command with a fresh progress channel under `progress`.
  async function invokeWithProgress(name, args, onProgress) {
    lastChannel += 1;
    const id = lastChannel;
    channels.set(id, new ChannelQueue(onProgress));
    try {
      return await invoke(name, { ...args, progress: { [CHANNEL_KEY]: id } });
    } finally {
      channels.delete(id);
    }
  }

  return { invoke, invokeWithProgress };
}

// globalThis is the window in the page.
const bridge = createBridge(globalThis);
export const invoke = bridge.invoke;
export const invokeWithProgress = bridge.invokeWithProgress;
