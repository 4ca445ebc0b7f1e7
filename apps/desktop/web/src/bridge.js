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
//
// A call outlives the page load that made it (a reload, a restarted web
// process): the native side goes on sending to its channel. So the ids are
// unique for the session, not only for the page load (the last one is kept in
// the session's storage), and the channel of the last call of each command is
// noted there while the call runs, so that the next page load can take its
// payloads up (`adoptProgress`).

export const CHANNEL_KEY = '__qelChannel';
const LAST_CHANNEL = 'qel.lastChannel';
const openChannel = (name) => `qel.channel.${name}`;

// Orders the payloads of one channel by their index.
// A queue that takes a channel up midway (`midway`) starts at the first index it
// is given.
export class ChannelQueue {
  #next = 0;
  #waiting = new Map();
  #deliver;

  constructor(deliver, midway = false) {
    this.#deliver = deliver;
    if (midway) this.#next = null;
  }

  // The further payloads go to `deliver` instead.
  handOver(deliver) {
    this.#deliver = deliver;
  }

  push(index, payload) {
    if (this.#next === null && Number.isSafeInteger(index)) this.#next = index;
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

// The session's storage of the window, or none (a window without one, or one
// that refuses it).
export function sessionStore(win) {
  try {
    return win.sessionStorage ?? null;
  } catch {
    return null;
  }
}

export function createBridge(win) {
  const channels = new Map();
  const store = sessionStore(win);
  let lastChannel = Number(store?.getItem(LAST_CHANNEL)) || 0;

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
    store?.setItem(LAST_CHANNEL, String(id));
    store?.setItem(openChannel(name), String(id));
    try {
      return await invoke(name, { ...args, progress: { [CHANNEL_KEY]: id } });
    } finally {
      channels.delete(id);
      if (store?.getItem(openChannel(name)) === String(id)) store.removeItem(openChannel(name));
    }
  }

  // Takes up the channel of the last call of `name` that an earlier page load
  // made and did not see end, or that this one made for a component since gone
  // (a flow started afresh): its further payloads reach `onProgress`. Returns the
  // function that lets it go, or null when there is none to take up.
  function adoptProgress(name, onProgress) {
    const id = Number(store?.getItem(openChannel(name)));
    if (!Number.isSafeInteger(id) || id <= 0) return null;
    // The call of this page load closes its channel itself when it ends.
    if (channels.has(id)) {
      channels.get(id).handOver(onProgress);
      return () => {};
    }
    channels.set(id, new ChannelQueue(onProgress, true));
    return () => {
      channels.delete(id);
      if (store?.getItem(openChannel(name)) === String(id)) store.removeItem(openChannel(name));
    };
  }

  return { invoke, invokeWithProgress, adoptProgress };
}

// globalThis is the window in the page.
const bridge = createBridge(globalThis);
export const invoke = bridge.invoke;
export const invokeWithProgress = bridge.invokeWithProgress;
export const adoptProgress = bridge.adoptProgress;
