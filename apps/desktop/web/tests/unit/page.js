// What the page tests share: a fresh container and React root for every test,
// unmounted and removed after it together with any scripted bridge; the bridge a
// test scripts; and the few ways a test acts on a page and reads it back.
//
// A test file calls `mountPerTest()` once at its top, then uses `container` (the
// current test's, a live binding) and the helpers below.
import { readFileSync } from 'node:fs';
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, vi } from 'vitest';
import { callsOnTheirWay } from '../../src/commands.js';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

export let container;
let root;
let turns = 0;

// `settleTurns`: for pages whose answers arrive through chains of promises, how many
// rounds of React work every render, click and entry waits for afterwards.
export function mountPerTest({ settleTurns = 0 } = {}) {
  beforeEach(() => {
    turns = settleTurns;
    container = document.createElement('div');
    document.body.append(container);
    root = createRoot(container);
    // A call a test left on its way is no call of the next test's page, and the page
    // a test left open is not where the next one's shell opens.
    callsOnTheirWay.set({});
    sessionStorage.clear();
  });
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
    delete globalThis.webkit;
    vi.useRealTimers();
  });
}

// A new root in the same container, as when the page is opened again.
export function remount() {
  act(() => root.unmount());
  root = createRoot(container);
}

// Lets React finish what is pending: `rounds` turns of work, at least one.
export async function settle(rounds = turns) {
  for (let i = 0; i < Math.max(rounds, 1); i += 1) await act(async () => {});
}

async function settled() {
  if (turns > 0) await settle();
}

export async function render(element) {
  await act(async () => root.render(element));
  await settled();
}

export const text = () => container.textContent;

// The elements `tag` whose whole text is `label`, the first of them.
export const byText = (tag, label, within = container) =>
  [...within.querySelectorAll(tag)].find((node) => node.textContent === label);

// The buttons whose whole text is `name`.
export const buttons = (name, within = container) =>
  [...within.querySelectorAll('button')].filter((b) => b.textContent === name);

// The one button whose whole text is `name`; none, or more than one, fails the test.
export function button(name, within = container) {
  const found = buttons(name, within);
  if (found.length !== 1) throw new Error(`${found.length} buttons "${name}" in: ${within.textContent}`);
  return found[0];
}

export async function click(name, within) {
  const target = button(name, within);
  await act(async () => target.click());
  await settled();
}

// Gives an input or select a new value the way a user does: through the element's
// own value setter, then its events: a select's change; a text field's input, then
// the change of a field left or entered with Enter.
export async function enter(field, value) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), 'value').set.call(field, value);
    if (field.tagName !== 'SELECT') field.dispatchEvent(new Event('input', { bubbles: true }));
    field.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await settled();
}

export const deferred = () => {
  let resolve;
  let reject;
  const promise = new Promise((done, fail) => {
    resolve = done;
    reject = fail;
  });
  return { promise, resolve, reject };
};

// Stands in for the shell's bridge: each command is answered by `answers[cmd]`, a
// value or a function of the arguments giving a value or a promise of one; a thrown
// or rejected value is the command's failure, and a command without an answer fails
// as "unscripted". `answers` is read at each call, so a test may change it. Returns
// the calls, {cmd, args} each, in order.
export function scriptBridge(answers) {
  const calls = [];
  globalThis.webkit = {
    messageHandlers: {
      qel: {
        postMessage({ cmd, args }) {
          calls.push({ cmd, args });
          if (!Object.hasOwn(answers, cmd))
            return Promise.resolve({ error: { code: 'internal', message: `unscripted ${cmd}` } });
          const answer = answers[cmd];
          return Promise.resolve()
            .then(() => (typeof answer === 'function' ? answer(args) : answer))
            .then(
              (ok) => ({ ok: ok === undefined ? null : ok }),
              (error) => ({ error }),
            );
        },
      },
    },
  };
  return calls;
}

// The arguments of every call of `cmd`, in order.
export const sent = (calls, cmd) => calls.filter((call) => call.cmd === cmd).map((call) => call.args);

// An engine registered from a local build, as `engine_list` answers it.
export const localEngine = (id, isDefault) => ({
  id, binary_dir: `/engines/${id}/bin`, is_default: isDefault, managed: false, diagnostic: null,
  build: { configuration: 'shipping', source_version: '5.4.0', tools: ['inspector'] },
});

// What the whole shell reads as it starts and polls: two local engines, no
// project, an empty maintenance snapshot, and `lifecycle()` as the lifecycle
// status (by default nothing runs or ran). A test replaces or adds its own answers.
const IDLE = { active: [], tray_ready: false, close_to_tray: false, notifications: false, notice: null, recent: [] };
export const shellAnswers = (lifecycle = () => IDLE) => ({
  startup_snapshot: () => ({
    settings: { theme: 'dark' },
    diagnostics: { version: '0.1.0', platform: 'linux', architecture: 'x86_64', paths: {} },
  }),
  repository_preferences: () => null,
  engine_list: () => [localEngine(1, true), localEngine(2, false)],
  project_list: () => [],
  engine_processes: () => [],
  maintenance_snapshot: () => ({ engines: [], projects: [], downloads: [], removals: [], cache: null, cache_error: null }),
  lifecycle_status: () => lifecycle(),
  activation_next: () => null,
});

// Runs `check` with the page's style sheet in the document (its CSSOM sheet
// given), so that what a rule of the sheet does to an element can be read; the
// sheet is taken out again afterwards.
export async function withStyleSheet(check) {
  const style = document.createElement('style');
  style.textContent = readFileSync(`${__dirname}/../../src/styles.css`, 'utf8');
  document.head.append(style);
  try {
    return await check(style.sheet);
  } finally {
    style.remove();
  }
}
