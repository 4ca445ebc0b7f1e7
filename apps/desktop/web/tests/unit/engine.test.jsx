// @vitest-environment jsdom
// The Engine page's local builds panels against a scripted bridge: the page posts
// through the real command client and bridge; the test answers each command.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { Engine } from '../../src/pages/Engine.jsx';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

const ENGINE = {
  id: 3, binary_dir: '/engines/one/bin', is_default: true, managed: false, diagnostic: null,
  build: { configuration: 'shipping', source_version: '5.4.0', tools: ['editor', 'player', 'inspector'] },
};
const CANDIDATE = { binary_dir: '/srv/QEL/Output/Bin/Linux', configuration: 'shipping' };

let container;
let root;
let calls;
let answers;
beforeEach(() => {
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
  calls = [];
  answers = {
    engine_list: () => [ENGINE],
    engine_processes: () => [],
    engine_discover: () => [CANDIDATE],
    engine_launch: () => ({ id: 'p', tool: 'editor', state: 'running', pid: 7, exit_code: null, error: null, log: '/l' }),
  };
  globalThis.webkit = {
    messageHandlers: {
      qel: {
        postMessage: ({ cmd, args }) => {
          calls.push({ cmd, args });
          const answer = answers[cmd];
          if (!answer) return Promise.resolve({ error: { code: 'internal', message: `unscripted ${cmd}` } });
          try {
            return Promise.resolve({ ok: answer(args) });
          } catch (error) {
            return Promise.resolve({ error });
          }
        },
      },
    },
  };
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  delete globalThis.webkit;
});

const render = (element) => act(async () => root.render(element));
const button = (label) => [...container.querySelectorAll('button')].find((node) => node.textContent === label);
const field = (label) =>
  [...container.querySelectorAll('label')].find((node) => node.textContent.startsWith(label)).querySelector('input');
const click = (label) => act(async () => button(label).click());
const callsOf = (cmd) => calls.filter((call) => call.cmd === cmd).map((call) => call.args);
const alerts = () => [...container.querySelectorAll('[role=alert]')].map((node) => node.textContent);

describe('Engine page Browse buttons', () => {
  test('each opens the chooser of its kind and fills its own field, which the next step sends', async () => {
    const picked = { engine_directory: '/srv/QEL', project_manifest: '/work/Game/qelProject' };
    answers.pick_native_path = ({ kind }) => picked[kind];
    await render(<Engine />);
    expect(button('Discover').disabled).toBe(true);
    expect(button('Launch Player').disabled).toBe(true);

    await click('Browse…');
    expect(field('Engine directory').value).toBe('/srv/QEL');
    expect(field('Optional Editor project').value).toBe('');
    await click('Discover');
    expect(callsOf('engine_discover')).toEqual([{ path: '/srv/QEL' }]);
    expect(container.textContent).toContain(CANDIDATE.binary_dir);

    await click('Choose launch project');
    expect(field('Optional Editor project').value).toBe('/work/Game/qelProject');
    expect(field('Engine directory').value).toBe('/srv/QEL');
    expect(button('Launch Player').disabled).toBe(false);
    await click('Launch Editor');
    await click('Launch Inspector');
    expect(callsOf('engine_launch')).toEqual([
      { id: 3, tool: 'editor', project: '/work/Game/qelProject' },
      { id: 3, tool: 'inspector', project: null },
    ]);
    expect(callsOf('pick_native_path')).toEqual([{ kind: 'engine_directory' }, { kind: 'project_manifest' }]);
    expect(alerts()).toEqual([]);
  });

  test('a cancelled chooser keeps what was typed; a refused pick shows its error and changes nothing', async () => {
    let answer = () => null;
    answers.pick_native_path = () => answer();
    await render(<Engine />);
    await act(async () => {
      const input = field('Optional Editor project');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '/typed/Game');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await click('Choose launch project');
    expect(field('Optional Editor project').value).toBe('/typed/Game');
    expect(alerts()).toEqual([]);

    answer = () => {
      throw { code: 'platform', message: 'Select the extensionless file named qelProject' };
    };
    await click('Choose launch project');
    expect(field('Optional Editor project').value).toBe('/typed/Game');
    expect(alerts()).toEqual(['[platform] Select the extensionless file named qelProject']);
    expect(button('Choose launch project').disabled).toBe(false);
  });
});
