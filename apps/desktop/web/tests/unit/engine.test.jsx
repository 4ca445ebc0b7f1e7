// @vitest-environment jsdom
// The Engine page's local builds panels against a scripted bridge: the page posts
// through the real command client and bridge; the test answers each command.
import { beforeEach, describe, expect, test } from 'vitest';
import { Engine } from '../../src/pages/Engine.jsx';
import { button, click, container, enter, mountPerTest, render, scriptBridge, sent } from './page.js';

mountPerTest();

const ENGINE = {
  id: 3, binary_dir: '/engines/one/bin', is_default: true, managed: false, diagnostic: null,
  build: { configuration: 'shipping', source_version: '5.4.0', tools: ['editor', 'player', 'inspector'] },
};
const CANDIDATE = { binary_dir: '/srv/QEL/Output/Bin/Linux', configuration: 'shipping' };

let calls;
let answers;
beforeEach(() => {
  answers = {
    engine_list: () => [ENGINE],
    engine_processes: () => [],
    engine_discover: () => [CANDIDATE],
    engine_launch: () => ({ id: 'p', tool: 'editor', state: 'running', pid: 7, exit_code: null, error: null, log: '/l' }),
  };
  calls = scriptBridge(answers);
});

const field = (label) =>
  [...container.querySelectorAll('label')].find((node) => node.textContent.startsWith(label)).querySelector('input');
const callsOf = (cmd) => sent(calls, cmd);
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
    await enter(field('Optional Editor project'), '/typed/Game');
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
