import { describe, expect, test } from 'vitest';
import { CHANNEL_KEY, ChannelQueue, createBridge } from '../../src/bridge.js';

// A window whose "qel" handler answers with the envelopes `reply` makes.
function fakeWindow(reply) {
  const posted = [];
  const win = {
    webkit: {
      messageHandlers: {
        qel: {
          postMessage(message) {
            posted.push(message);
            return reply(message, win);
          },
        },
      },
    },
  };
  return { win, posted };
}

describe('invoke', () => {
  test('posts the command and its arguments and unwraps the envelope', async () => {
    const { win, posted } = fakeWindow(async () => ({ ok: [{ id: 1 }] }));
    const { invoke } = createBridge(win);
    await expect(invoke('engine_list')).resolves.toEqual([{ id: 1 }]);
    await invoke('project_pin', { id: 'p', installation: null });
    expect(posted).toEqual([
      { cmd: 'engine_list', args: {} },
      { cmd: 'project_pin', args: { id: 'p', installation: null } },
    ]);
  });

  test.each([
    ['a null result resolves null', { ok: null }, { resolves: null }],
    ['a false result resolves false', { ok: false }, { resolves: false }],
    ['a CommandError rejects with the object', { error: { code: 'busy', message: 'm' } },
      { rejects: { code: 'busy', message: 'm' } }],
    ['a plain text rejection rejects with the text', { error: 'IPC call from a foreign origin refused' },
      { rejects: 'IPC call from a foreign origin refused' }],
    ['an envelope sent as JSON text is read', '{"ok":{"theme":"dark"}}', { resolves: { theme: 'dark' } }],
    ['an envelope with neither key is refused', { result: 1 }, { rejects: 'malformed reply from the native bridge' }],
    ['no envelope is refused', undefined, { rejects: 'malformed reply from the native bridge' }],
  ])('%s', async (_name, envelope, outcome) => {
    const { invoke } = createBridge(fakeWindow(async () => envelope).win);
    if ('resolves' in outcome) await expect(invoke('x')).resolves.toEqual(outcome.resolves);
    else await expect(invoke('x')).rejects.toEqual(outcome.rejects);
  });

  test('a handler that throws, and a missing handler, reject instead of throwing', async () => {
    const thrown = new Error('no reply handler');
    const { invoke } = createBridge(fakeWindow(() => { throw thrown; }).win);
    await expect(invoke('x')).rejects.toBe(thrown);
    await expect(createBridge({}).invoke('x')).rejects.toBe('The native command bridge is unavailable');
  });
});

describe('progress channels', () => {
  test('payloads reach the handler in index order and nothing arrives after the call', async () => {
    let finish;
    const { win, posted } = fakeWindow(() => new Promise((resolve) => { finish = resolve; }));
    const { invokeWithProgress } = createBridge(win);
    const seen = [];
    const call = invokeWithProgress('download_run', { id: null }, (payload) => seen.push(payload.received));
    const id = posted[0].args.progress[CHANNEL_KEY];
    expect(posted[0].args).toEqual({ id: null, progress: { [CHANNEL_KEY]: id } });
    win[CHANNEL_KEY](id, 2, { received: 20 });
    win[CHANNEL_KEY](id, 0, { received: 0 });
    expect(seen).toEqual([0]);
    win[CHANNEL_KEY](id, 1, { received: 10 });
    expect(seen).toEqual([0, 10, 20]);
    win[CHANNEL_KEY](id + 1, 3, { received: 99 });
    finish({ ok: { state: 'completed' } });
    await expect(call).resolves.toEqual({ state: 'completed' });
    win[CHANNEL_KEY](id, 3, { received: 30 });
    expect(seen).toEqual([0, 10, 20]);
  });

  test('each call gets its own positive channel id', async () => {
    const { win, posted } = fakeWindow(async () => ({ ok: null }));
    const { invokeWithProgress } = createBridge(win);
    await invokeWithProgress('a', {}, () => {});
    await invokeWithProgress('b', {}, () => {});
    const ids = posted.map((message) => message.args.progress[CHANNEL_KEY]);
    expect(ids[0]).toBeGreaterThan(0);
    expect(ids[1]).not.toBe(ids[0]);
  });

  test('a channel closes when its call fails', async () => {
    const { win, posted } = fakeWindow(async () => ({ error: { code: 'cancelled', message: 'stopped' } }));
    const seen = [];
    await expect(createBridge(win).invokeWithProgress('a', {}, (p) => seen.push(p))).rejects.toEqual({
      code: 'cancelled',
      message: 'stopped',
    });
    win[CHANNEL_KEY](posted[0].args.progress[CHANNEL_KEY], 0, 'late');
    expect(seen).toEqual([]);
  });

  test('repeated, negative and fractional indexes are ignored', () => {
    const seen = [];
    const queue = new ChannelQueue((payload) => seen.push(payload));
    queue.push(0, 'a');
    queue.push(0, 'again');
    queue.push(-1, 'negative');
    queue.push(1.5, 'fraction');
    queue.push(2, 'c');
    queue.push(2, 'c twice');
    queue.push(1, 'b');
    expect(seen).toEqual(['a', 'b', 'c']);
  });

  test('a page load after a reload neither reuses a channel of the one before nor misses its further payloads', async () => {
    const kept = new Map();
    const storage = {
      getItem: (key) => (kept.has(key) ? kept.get(key) : null),
      setItem: (key, value) => kept.set(key, String(value)),
      removeItem: (key) => kept.delete(key),
    };
    const before = fakeWindow(() => new Promise(() => {}));
    before.win.sessionStorage = storage;
    createBridge(before.win).invokeWithProgress('distribution_install', {}, () => {});
    const running = before.posted[0].args.progress[CHANNEL_KEY];

    let finish;
    const after = fakeWindow(() => new Promise((resolve) => { finish = resolve; }));
    after.win.sessionStorage = storage;
    const bridge = createBridge(after.win);
    const seen = [];
    const release = bridge.adoptProgress('distribution_install', (payload) => seen.push(payload));
    expect(release).toBeTypeOf('function');
    after.win[CHANNEL_KEY](running, 41, 'b');
    after.win[CHANNEL_KEY](running, 40, 'stale');
    after.win[CHANNEL_KEY](running, 43, 'd');
    after.win[CHANNEL_KEY](running, 42, 'c');
    expect(seen).toEqual(['b', 'c', 'd']);

    const own = [];
    const call = bridge.invokeWithProgress('download_run', { id: null }, (payload) => own.push(payload));
    expect(after.posted[0].args.progress[CHANNEL_KEY]).toBeGreaterThan(running);
    finish({ ok: null });
    await call;
    release();
    after.win[CHANNEL_KEY](running, 44, 'e');
    expect(seen).toEqual(['b', 'c', 'd']);
    expect(own).toEqual([]);
    expect(bridge.adoptProgress('distribution_install', () => {})).toBeNull();
  });
});
