// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, test, vi } from 'vitest';
import { PollGuard } from '../../src/guard.js';
import { Alert, BrowseButton, EngineSelector, PackagePlanReview, StatusLine, usePageAction } from '../../src/widgets.jsx';
import { container, deferred, enter, mountPerTest, render } from './page.js';

mountPerTest();

// The widget's only button.
const button = () => container.querySelector('button');

describe('BrowseButton', () => {
  test.each([
    ['a chosen path fills the field', 'trusted_root', undefined, { ok: '/keys/root.json' }, ['/keys/root.json'], []],
    ['a cancelled chooser changes nothing', 'engine_directory', 'Choose directory', { ok: null }, [], []],
    ['a failure goes to the page error', 'project_manifest', 'Choose manifest',
      { error: { code: 'platform', message: 'Select the extensionless file named qelProject' } },
      [], ['[platform] Select the extensionless file named qelProject']],
  ])('%s', async (_name, kind, label, answer, paths, errors) => {
    const chooser = deferred();
    const pick = vi.fn(() => chooser.promise);
    const onPath = vi.fn();
    const onError = vi.fn();
    await render(<BrowseButton kind={kind} pick={pick} label={label} onPath={onPath} onError={onError} />);
    const idle = label ?? 'Browse…';
    expect(button().textContent).toBe(idle);

    await act(async () => button().click());
    expect(button().textContent).toBe('Selecting…');
    expect(button().disabled).toBe(true);
    expect(pick.mock.calls).toEqual([[kind]]);

    await act(async () => chooser.resolve('error' in answer ? Promise.reject(answer.error) : answer.ok));
    expect(button().textContent).toBe(idle);
    expect(button().disabled).toBe(false);
    expect(onPath.mock.calls.map((call) => call[0])).toEqual(paths);
    expect(onError.mock.calls.map((call) => call[0])).toEqual(errors);
  });
});

describe('busy and status line', () => {
  let page;
  function Page() {
    page = usePageAction();
    return <StatusLine busy={page.busy} error={page.error} status={page.status} />;
  }

  test('one action at a time: "Working…" while busy, then its status or its formatted failure', async () => {
    await render(<Page />);
    expect(container.textContent).toBe('');
    const first = deferred();
    const second = vi.fn(async () => 'never');
    await act(async () => {
      page.run(() => first.promise);
      page.run(second);
    });
    expect(container.textContent).toBe('Working…');
    expect(second).not.toHaveBeenCalled();
    await act(async () => first.resolve('Quota saved.'));
    expect(container.querySelector('[role=status]').textContent).toBe('Quota saved.');
    expect(container.querySelector('[role=alert]')).toBeNull();

    await act(async () =>
      page.run(async () => {
        throw { code: 'busy', message: 'Resource is locked' };
      }),
    );
    expect(container.querySelector('[role=alert]').textContent).toBe(
      '[busy] Resource is locked Finish competing operations and retry.',
    );
    expect(container.querySelector('[role=status]')).toBeNull();

    // The next action clears the previous failure before it runs.
    const third = deferred();
    await act(async () => {
      page.run(() => third.promise);
    });
    expect(container.querySelector('[role=alert]')).toBeNull();
    await act(async () => third.resolve());
    expect(container.textContent).toBe('');
  });
});

describe('page action with a poll guard', () => {
  let action;
  function Panel({ guard }) {
    action = usePageAction(guard);
    return action.error ? <Alert>{action.error.text}</Alert> : null;
  }

  test('marks itself in flight in the guard, keeps the described failure, and once hidden changes nothing', async () => {
    const guard = new PollGuard();
    await render(<Panel guard={guard} />);
    const before = guard.beginPoll();
    const answer = deferred();
    await act(async () => {
      action.run(() => answer.promise, (text) => ({ text, fromPoll: false }));
    });
    expect(action.busy).toBe(true);
    expect(guard.actionInFlight).toBe(true);
    expect(guard.beginPoll()).toBeNull();
    expect(guard.accepts(before)).toBe(false);

    await act(async () => answer.resolve(Promise.reject('Command lifecycle_hid not found')));
    expect(guard.actionInFlight).toBe(false);
    expect(action.busy).toBe(false);
    expect(action.error).toEqual({ text: 'Command lifecycle_hid not found', fromPoll: false });
    const alert = container.querySelector('.alert.error[role=alert]');
    expect(alert.textContent).toBe('Command lifecycle_hid not found');

    // A second component's action already holds the guard: this one does not run.
    guard.beginAction();
    const refused = vi.fn(async () => 'never');
    await act(async () => action.run(refused));
    expect(refused).not.toHaveBeenCalled();
    guard.endAction();

    // Hidden while its action runs: the action ends in the guard, the component keeps what it showed.
    const late = deferred();
    await act(async () => {
      action.run(() => late.promise);
    });
    guard.hide();
    await act(async () => late.resolve('Done.'));
    expect(guard.actionInFlight).toBe(false);
    expect(action.busy).toBe(true);
    expect(action.status).toBeNull();
  });
});

const build = (version) => ({ binary_dir: '/b', sdk_root: null, source_version: version, configuration: null, tools: [] });

describe('EngineSelector', () => {
  const installations = [
    { id: 1, binary_dir: '/engines/one', is_default: false, build: build('5.1.0') },
    { id: 2, binary_dir: '/engines/two', is_default: true, build: build(null) },
    { id: 3, binary_dir: '/engines/broken', is_default: false, build: null, diagnostic: 'missing' },
  ];

  test('offers the installations with a build, with the binary directory as tooltip', async () => {
    const onChange = vi.fn();
    await render(<EngineSelector installations={installations} value={null} onChange={onChange} />);
    const select = container.querySelector('select');
    expect(container.querySelector('label').firstChild.textContent).toBe('Engine installation');
    expect([...select.options].map((option) => [option.textContent, option.title])).toEqual([
      ['Select an Engine installation', ''],
      ['QEL 5.1.0 · #1', '/engines/one'],
      ['Version unknown · #2 · Default', '/engines/two'],
    ]);
    expect(select.value).toBe('');

    await enter(select, '2');
    expect(onChange).toHaveBeenLastCalledWith(2);
    await enter(select, '');
    expect(onChange).toHaveBeenLastCalledWith(null);
  });
});

describe('PackagePlanReview', () => {
  test('shows the sizes and one line per planned plugin with its requirements', async () => {
    const plan = {
      fingerprint: 'f',
      download_bytes: 1536,
      installed_bytes: 3 * 1024 * 1024,
      plugins: [
        { id: 'qel.physics', version: '2.1.0', requires: ['qel.math', 'qel.core'] },
        { id: 'qel.math', version: '1.0.0', requires: [] },
      ],
    };
    await render(
      <PackagePlanReview plan={plan}>
        <button type="button">Install package version</button>
      </PackagePlanReview>,
    );
    expect(container.querySelector('h3').textContent).toBe('Review package plan');
    expect(container.querySelector('p').textContent).toBe(
      '1.5 KiB estimated download · 3.0 MiB additional package content',
    );
    expect([...container.querySelectorAll('li')].map((line) => line.textContent)).toEqual([
      'qel.physics 2.1.0 Requires qel.math, qel.core',
      'qel.math 1.0.0',
    ]);
    expect([...container.querySelectorAll('li strong')].map((bold) => bold.textContent)).toEqual(['2.1.0', '1.0.0']);
    expect(button().textContent).toBe('Install package version');
  });
});
