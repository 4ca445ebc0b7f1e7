// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { ArchiveCache } from '../../src/panels/ArchiveCache.jsx';
import {
  CACHE_CHANGING,
  DownloadQueue,
  JOB_RUNS,
  NOTHING_QUEUED,
  RECOVERING,
  REPLACING,
} from '../../src/panels/DownloadQueue.jsx';
import { EngineMaintenance } from '../../src/panels/EngineMaintenance.jsx';
import { MaintenanceSession } from '../../src/panels/MaintenanceSession.jsx';
import { createSessions, Sessions } from '../../src/sessions.js';
import { budgetBytes, GIB, storageTargetBytes, TOO_LARGE, ZERO_QUOTA } from '../../src/format.js';
import {
  cacheRows,
  jobButtons,
  jobHeading,
  removalActions,
  runStatus,
  sourceRecord,
  trimStatus,
} from '../../src/panels/maintenance.js';
import { downloadJob } from '../fixtures.js';
import { Dock } from '../../src/widgets.jsx';
import { button, click, container, deferred, enter, mountPerTest, render, scriptBridge, sent, settle, text, withStyleSheet } from './page.js';

mountPerTest();

// The panel as the shell has it: the session mounted for the whole test, and the
// section of `page` mounted as that page mounts it (none on other pages).
const SECTIONS = { Engine: EngineMaintenance, Downloads: DownloadQueue, Settings: ArchiveCache };
let sessions;
beforeEach(() => {
  sessions = createSessions();
});
// `dock`: the shell's foot of the window, an element with its parts.
function Maintenance({ page, repository = null, dock = null }) {
  const Section = SECTIONS[page];
  return (
    <Sessions.Provider value={sessions}>
      <Dock.Provider value={dock}>
        <MaintenanceSession repository={repository} />
        {Section && <Section />}
      </Dock.Provider>
    </Sessions.Provider>
  );
}

let docks = [];
afterEach(() => {
  for (const dock of docks) dock.remove();
  docks = [];
});
function makeDock() {
  const dock = document.createElement('div');
  dock.innerHTML = '<div data-dock="confirmation"></div><div data-dock="banner"></div>';
  document.body.append(dock);
  docks.push(dock);
  return dock;
}

describe('derived values', () => {
  test.each([
    ['50', 50 * GIB, 50 * GIB],
    ['0.5', GIB / 2, GIB / 2],
    ['0', null, 0],
    ['', null, null],
    ['  ', null, null],
    ['-1', null, null],
    ['abc', null, null],
    ['1e10', null, null],
  ])('the field %j is %s bytes as a budget and %s as a storage target', (text, budget, target) => {
    expect(budgetBytes(text)).toBe(budget);
    expect(storageTargetBytes(text)).toBe(target);
  });

  test('the Source record of the saved preference keeps its snake_case keys', () => {
    const saved = {
      source: { kind: 'https', url: 'https://example.test/qel/' },
      trusted_root: '/keys/root.json',
      channel: 'stable',
      root_identity: 'ab'.repeat(32),
    };
    expect(sourceRecord(saved)).toEqual({
      repository: { kind: 'https', url: 'https://example.test/qel/' },
      trusted_root: '/keys/root.json',
      channel: 'stable',
    });
    expect(sourceRecord(null)).toBeNull();
  });

  test.each([
    ['queued', false, { run: true, cancel: true, cancelDisabled: false, requeue: false }, 'r · queued'],
    ['running', false, { run: false, cancel: true, cancelDisabled: false, requeue: false }, 'r · running'],
    ['running', true, { run: false, cancel: true, cancelDisabled: true, requeue: false }, 'r · running (cancelling)'],
    ['completed', false, { run: false, cancel: false, cancelDisabled: false, requeue: false }, 'r · completed'],
    ['failed', false, { run: false, cancel: false, cancelDisabled: false, requeue: true }, 'r · failed'],
    ['cancelled', true, { run: false, cancel: false, cancelDisabled: true, requeue: true }, 'r · cancelled'],
    ['interrupted', false, { run: false, cancel: false, cancelDisabled: false, requeue: true }, 'r · interrupted'],
  ])('a %s job (cancel requested: %s)', (state, cancel, buttons, heading) => {
    const job = { release_id: 'r', state, cancel_requested: cancel };
    expect(jobButtons(job)).toEqual(buttons);
    expect(jobHeading(job)).toBe(heading);
  });

  test.each([
    ['pending', ['recover']],
    ['quarantined', ['restore', 'purge']],
    ['restoring', ['restore']],
    ['purging', ['purge']],
    ['restored', []],
    ['purged', []],
  ])('a %s removal offers %j', (state, actions) => {
    const offered = removalActions(state);
    expect(offered.map((choice) => choice.action)).toEqual(actions);
    expect(offered.filter((choice) => choice.permanent).map((choice) => choice.action)).toEqual(
      actions.filter((action) => action === 'purge'),
    );
  });

  test('cache rows and run status lines', () => {
    expect(
      cacheRows({ archive_bytes: 3 * GIB, archive_count: 2, partial_bytes: GIB / 4, partial_count: 1, maximum_bytes: null }),
    ).toEqual([
      ['Archives', '3.00 GiB · 2 files'],
      ['Partials', '0.25 GiB · 1 files'],
      ['Quota', 'Unlimited'],
    ]);
    expect(cacheRows({ archive_bytes: 0, archive_count: 0, partial_bytes: 0, partial_count: 0, maximum_bytes: 20 * GIB })[2])
      .toEqual(['Quota', '20.00 GiB']);
    expect(cacheRows(null)).toBeNull();
    expect(runStatus(null)).toBe('No queued job available.');
    expect(runStatus({ state: 'completed', release_id: 'qel-5.4.0-linux' })).toBe('Download completed: qel-5.4.0-linux');
  });
});

// ---- the panel against a scripted bridge

const job = downloadJob;
const snapshotOf = (fields = {}) => ({
  engines: [],
  projects: [],
  downloads: [],
  removals: [],
  cache: { archive_bytes: 0, archive_count: 0, partial_bytes: 0, partial_count: 0, maximum_bytes: null },
  cache_error: null,
  ...fields,
});

const commandsOf = (calls) => calls.map((call) => call.cmd);

describe('download queue', () => {
  test('a run shows its transfer, Cancel reaches it while it runs, and the outcome is the status', async () => {
    const running = deferred();
    let downloads = [job({ state: 'queued' })];
    const calls = scriptBridge({
      maintenance_snapshot: () => snapshotOf({ downloads }),
      download_run: () => running.promise,
      download_cancel: () => {
        downloads = [job({ state: 'running', cancel_requested: true, attempts: 1 })];
        return downloads[0];
      },
    });
    await render(<Maintenance page="Downloads" />);
    expect(text()).toContain('qel-5.4.0-linux · queued');
    expect(text()).toContain('job-1 · Attempts: 0');
    expect(text()).toContain('0 / 3 verified archives · 0.00 GiB / 3.00 GiB');

    await click('Run next job');
    const run = calls.find((call) => call.cmd === 'download_run');
    expect(run.args.id).toBeNull();
    expect(Object.keys(run.args.progress)).toEqual(['__qelChannel']);
    expect(text()).toContain('Operation in progress. Keep Launcher open.');
    expect(button('Run next job').getAttribute('aria-disabled')).toBe('true');

    await act(async () => globalThis.__qelChannel(run.args.progress.__qelChannel, 0, {
      target: 'archives/runtime.zip', received: GIB / 2, total: GIB,
    }));
    expect(text()).toContain('archives/runtime.zip: 0.50 GiB / 1.00 GiB');
    expect(container.querySelector('.transfer progress').max).toBe(GIB);

    // Not an action: sent at once although the run holds the action slot.
    expect(button('Cancel').disabled).toBe(false);
    await click('Cancel');
    expect(sent(calls, 'download_cancel')).toEqual([{ id: 'job-1' }]);
    expect(commandsOf(calls).at(-1)).toBe('maintenance_snapshot');
    expect(text()).toContain('qel-5.4.0-linux · running (cancelling)');
    expect(button('Cancel').disabled).toBe(true);

    downloads = [job({ state: 'cancelled', cancel_requested: true, attempts: 1 })];
    await act(async () => running.resolve(downloads[0]));
    expect(container.querySelector('[role=status]').textContent).toBe('Download cancelled: qel-5.4.0-linux');
    expect(container.querySelector('.transfer')).toBeNull();
    expect(text()).toContain('qel-5.4.0-linux · cancelled');
    expect(button('Requeue')).toBeDefined();
  });

  test('"Run next job" waits for a queued job, and says where one is queued', async () => {
    scriptBridge({ maintenance_snapshot: snapshotOf({ downloads: [job({ state: 'completed' })] }) });
    await render(<Maintenance page="Downloads" />);
    const next = button('Run next job');
    expect(next.disabled).toBe(true);
    expect(document.getElementById(next.getAttribute('aria-describedby')).textContent).toBe(NOTHING_QUEUED);
  });

  test.each([
    ['a queue another run emptied first', null, 'No queued job available.', null],
    ['a failed job', job({ state: 'failed', diagnostic: 'authenticated download intent changed' }),
      'Download failed: qel-5.4.0-linux', 'authenticated download intent changed'],
  ])('"Run next job" with %s', async (_name, answer, status, error) => {
    scriptBridge({ maintenance_snapshot: snapshotOf({ downloads: [job()] }), download_run: answer });
    await render(<Maintenance page="Downloads" />);
    expect(button('Run next job').getAttribute('aria-describedby')).toBeNull();
    await click('Run next job');
    expect(container.querySelector('[role=status]').textContent).toBe(status);
    expect(container.querySelector('[role=alert]')?.textContent ?? null).toBe(error);
  });

  // What a press of each of the queue's buttons does while another action runs:
  // sent (true) or shown waiting, with the line that says why.
  const why = (control) => {
    const described = control.getAttribute('aria-describedby');
    return described ? document.getElementById(described).textContent : null;
  };
  const waits = (control) => control.getAttribute('aria-disabled') === 'true' || control.disabled;
  const queue = () => [
    job({ id: 'next', state: 'queued' }),
    job({ id: 'queued', state: 'queued' }),
    job({ id: 'failed', state: 'failed' }),
  ];
  const row = (id) => container.querySelector(`[aria-label="Download job ${id}"]`);

  test('while a job runs, a failed job is requeued; the other runs and the recovery wait, saying why', async () => {
    const running = deferred();
    const calls = scriptBridge({
      maintenance_snapshot: () => snapshotOf({ downloads: queue() }),
      download_run: () => running.promise,
      download_retry: ({ id }) => job({ id, state: 'queued' }),
      download_recover: [],
    });
    await render(<Maintenance page="Downloads" />);
    await click('Run', row('next'));
    const [run] = sent(calls, 'download_run');
    expect(run.id).toBe('next');
    await act(async () => globalThis.__qelChannel(run.progress.__qelChannel, 0, {
      target: 'archives/runtime.zip', received: GIB / 2, total: GIB,
    }));

    await click('Requeue', row('failed'));
    await settle(2);
    expect(sent(calls, 'download_retry')).toEqual([{ id: 'failed' }]);
    // The running job's transfer and its busy line stay through the requeue.
    expect(text()).toContain('Operation in progress. Keep Launcher open.');
    expect(text()).toContain('archives/runtime.zip: 0.50 GiB / 1.00 GiB');

    for (const control of [button('Run next job'), button('Run', row('queued')), button('Recover interrupted jobs')]) {
      expect(waits(control)).toBe(true);
      expect(why(control)).toBe(JOB_RUNS);
      await act(async () => control.click());
    }
    expect(sent(calls, 'download_run')).toHaveLength(1);
    expect(sent(calls, 'download_recover')).toEqual([]);

    await act(async () => running.resolve(job({ id: 'next', state: 'completed' })));
    await settle(2);
    expect(waits(button('Recover interrupted jobs'))).toBe(false);
    expect(why(button('Run next job'))).toBeNull();
    await click('Recover interrupted jobs');
    expect(sent(calls, 'download_recover')).toEqual([{}]);
  });

  // An action of the panel started elsewhere (another page, a page load before a
  // reload) holds what it conflicts with as the panel's own does.
  test.each([
    ['download_run', JOB_RUNS, true],
    ['download_recover', RECOVERING, true],
    ['maintenance_replace', REPLACING, false],
    ['cache_policy', CACHE_CHANGING, false],
    ['maintenance_uninstall', null, false],
  ])('%s running elsewhere: the runs wait with %j, the recovery waits: %s', async (command, line, recovery) => {
    const calls = scriptBridge({ maintenance_snapshot: () => snapshotOf({ downloads: queue() }), download_recover: [] });
    await render(<Maintenance page="Downloads" />);
    const record = { id: 3, command, label: 'Elsewhere', cancel_requested: false, progress: null };
    await act(async () => sessions.activities.take([{ ...record, state: 'running' }]));
    for (const control of [button('Run next job'), button('Run', row('queued'))]) {
      expect(waits(control)).toBe(line !== null);
      expect(why(control)).toBe(line);
    }
    expect(waits(button('Recover interrupted jobs'))).toBe(recovery);
    expect(why(button('Recover interrupted jobs'))).toBe(recovery ? line : null);
    await click('Requeue', row('failed'));
    expect(sent(calls, 'download_retry')).toEqual([{ id: 'failed' }]);
  });

  test('a failed action is shown, and the snapshot read after it still counts', async () => {
    let reads = 0;
    scriptBridge({
      maintenance_snapshot: () => {
        reads += 1;
        return snapshotOf({ downloads: [job({ state: reads > 1 ? 'interrupted' : 'running' })] });
      },
      download_recover: () => Promise.reject({ code: 'busy', message: 'Resource temporarily unavailable' }),
    });
    await render(<Maintenance page="Downloads" />);
    await click('Recover interrupted jobs');
    expect(container.querySelector('[role=alert]').textContent).toBe(
      '[busy] Resource temporarily unavailable Finish competing operations and retry.',
    );
    expect(text()).toContain('qel-5.4.0-linux · interrupted');
  });
});

describe('polling', () => {
  test('every 4 s while shown; hiding drops a late reply and showing reads afresh', async () => {
    vi.useFakeTimers();
    const replies = [];
    const calls = scriptBridge({
      maintenance_snapshot: () => {
        const reply = deferred();
        replies.push(reply);
        return reply.promise;
      },
    });
    await render(<Maintenance page="Downloads" />);
    expect(replies).toHaveLength(1);
    await act(async () => replies[0].resolve(snapshotOf({ downloads: [job({ release_id: 'first' })] })));
    expect(text()).toContain('first · queued');
    await act(async () => vi.advanceTimersByTime(4000));
    expect(replies).toHaveLength(2);

    await render(<Maintenance page="Home" />);
    expect(container.innerHTML).toBe('');
    await act(async () => replies[1].resolve(snapshotOf({ downloads: [job({ release_id: 'late' })] })));
    await act(async () => vi.advanceTimersByTime(8000));
    expect(replies).toHaveLength(2);

    await render(<Maintenance page="Downloads" />);
    expect(replies).toHaveLength(3);
    expect(text()).toContain('first · queued');
    expect(text()).not.toContain('late');
    await act(async () => replies[2].resolve(snapshotOf({ downloads: [job({ release_id: 'fresh' })] })));
    expect(text()).toContain('fresh · queued');
    expect(commandsOf(calls)).toEqual(['maintenance_snapshot', 'maintenance_snapshot', 'maintenance_snapshot']);
  });

  test('without a snapshot the panel says so', async () => {
    scriptBridge({ maintenance_snapshot: () => Promise.reject({ code: 'storage', message: 'database operation failed: x' }) });
    await render(<Maintenance page="Settings" />);
    expect(text()).toContain('Maintenance state unavailable. Refresh to retry.');
    expect(container.querySelector('[role=alert]').textContent).toBe(
      '[storage] database operation failed: x Check the Launcher database and local storage.',
    );
  });
});

describe('confirmation', () => {
  const engines = [
    { id: 3, managed: true, is_default: true, binary_dir: '/data/engines/a/bin' },
    { id: 4, managed: true, is_default: false, binary_dir: '/data/engines/b/bin' },
    { id: 5, managed: false, is_default: false, binary_dir: '/src/qel/Output/Bin' },
  ];
  const removals = [{ id: 'rm-1', release_id: 'qel-5.4.0-linux', state: 'quarantined', root_path: '/data/engines/.qel-removed-x' }];

  test('a repair budget that is no size says so beside its field', async () => {
    scriptBridge({ maintenance_snapshot: snapshotOf({ engines }) });
    const saved = { source: { kind: 'local', path: '/srv/mirror' }, trusted_root: '/keys/root.json', channel: 'stable' };
    await render(<Maintenance page="Engine" repository={saved} />);
    await enter(container.querySelector('select'), '3');
    const budget = [...container.querySelectorAll('label')]
      .find((node) => node.textContent === 'Maximum installed size (GiB)')
      .querySelector('input');
    const reason = () => document.getElementById(budget.getAttribute('aria-describedby'))?.textContent ?? null;
    expect(reason()).toBeNull();
    expect(button('Repair as new copy').disabled).toBe(false);
    await enter(budget, '0');
    expect(reason()).toBe('Enter a positive number of GiB.');
    expect(button('Repair as new copy').disabled).toBe(true);
  });

  test('"Migrate selected pins" says what it waits for: a destination and a project', async () => {
    const projects = [{ id: 'p1', name: 'Game', installation_id: 3 }];
    scriptBridge({ maintenance_snapshot: snapshotOf({ engines, projects }) });
    await render(<Maintenance page="Engine" />);
    await enter(container.querySelector('select'), '3');
    const why = () => {
      const described = button('Migrate selected pins').getAttribute('aria-describedby');
      return described ? document.getElementById(described).textContent : null;
    };
    expect(button('Migrate selected pins').disabled).toBe(true);
    expect(why()).toBe('Select a destination above. Tick at least one project above.');
    const destination = [...container.querySelectorAll('label')]
      .find((node) => node.textContent.startsWith('Destination'))
      .querySelector('select');
    await enter(destination, '4');
    expect(why()).toBe('Tick at least one project above.');
    await act(async () =>
      [...container.querySelectorAll('label')].find((node) => node.textContent === 'Game').querySelector('input').click());
    expect(button('Migrate selected pins').disabled).toBe(false);
    expect(why()).toBeNull();
  });

  test('"Migrate selected pins" with nothing to choose says so, not what to tick', async () => {
    scriptBridge({ maintenance_snapshot: snapshotOf({ engines: [engines[0]], projects: [] }) });
    await render(<Maintenance page="Engine" />);
    await enter(container.querySelector('select'), String(engines[0].id));
    const described = button('Migrate selected pins').getAttribute('aria-describedby');
    expect(document.getElementById(described).textContent).toBe(
      'No other managed installation can take the pins. No project is pinned to this installation.',
    );
  });

  test('uninstall waits for the closed box; hiding drops the confirmation', async () => {
    const calls = scriptBridge({ maintenance_snapshot: snapshotOf({ engines }), maintenance_uninstall: null });
    await render(<Maintenance page="Engine" />);
    const choice = container.querySelector('select');
    expect([...choice.options].map((option) => option.textContent)).toEqual([
      'Select managed engine', '#3 · Default · /data/engines/a/bin', '#4 · /data/engines/b/bin',
    ]);
    await enter(choice, '3');
    expect(text()).toContain('Configure a trusted repository in Settings to repair or upgrade this installation.');
    expect(button('Repair as new copy').disabled).toBe(true);

    await click('Uninstall to quarantine');
    const panel = container.querySelector('[aria-label="Confirm operation"]');
    expect(panel.querySelector('h3').textContent).toBe('Quarantine engine #3');
    expect(panel.querySelectorAll('input[type=checkbox]')).toHaveLength(1);
    expect(button('Confirm operation').disabled).toBe(true);
    await act(async () => panel.querySelector('input').click());
    expect(button('Confirm operation').disabled).toBe(false);

    await render(<Maintenance page="Home" />);
    await render(<Maintenance page="Engine" />);
    expect(container.querySelector('[aria-label="Confirm operation"]')).toBeNull();

    await click('Uninstall to quarantine');
    await act(async () => container.querySelector('[aria-label="Confirm operation"] input').click());
    await click('Confirm operation');
    expect(sent(calls, 'maintenance_uninstall')).toEqual([
      { id: 3, confirmedClosed: true },
    ]);
    expect(container.querySelector('[role=status]').textContent).toBe('Installation quarantined.');
  });

  test('a running uninstall shows the line its activity gives of how far it is, until it ends', async () => {
    const answered = deferred();
    scriptBridge({ maintenance_snapshot: snapshotOf({ engines }), maintenance_uninstall: () => answered.promise });
    await render(<Maintenance page="Engine" />);
    await enter(container.querySelector('select'), '3');
    await click('Uninstall to quarantine');
    await act(async () => container.querySelector('[aria-label="Confirm operation"] input').click());
    await click('Confirm operation');
    const record = { id: 7, command: 'maintenance_uninstall', label: 'Quarantine engine', cancel_requested: false };
    const line = 'Moving /data/engines/a into quarantine';
    await act(async () => sessions.activities.take([{ ...record, state: 'running', progress: { line } }]));
    const slot = container.querySelector('.maintenance .message-slot');
    expect(slot.textContent).toContain('Operation in progress. Keep Launcher open.');
    expect(slot.textContent).toContain(line);
    await act(async () => sessions.activities.take([{ ...record, state: 'ended', progress: null, result: null }]));
    await act(async () => answered.resolve(null));
    await settle(2);
    expect(slot.textContent).not.toContain(line);
    expect(container.querySelector('[role=status]').textContent).toBe('Installation quarantined.');
  });

  test('a purge needs both boxes and sends the permanent confirmation', async () => {
    const calls = scriptBridge({ maintenance_snapshot: snapshotOf({ removals }), maintenance_removal: null });
    await render(<Maintenance page="Engine" />);
    await click('Removed installations');
    expect(text()).toContain('qel-5.4.0-linux · quarantined');
    await click('Permanently purge');
    const boxes = container.querySelectorAll('[aria-label="Confirm operation"] input');
    expect(boxes).toHaveLength(2);
    await act(async () => boxes[0].click());
    expect(button('Confirm operation').disabled).toBe(true);
    await act(async () => boxes[1].click());
    await click('Confirm operation');
    expect(sent(calls, 'maintenance_removal')).toEqual([
      { id: 'rm-1', action: 'purge', confirmedClosed: true, confirmedPermanent: true },
    ]);
    expect(container.querySelector('[role=status]').textContent).toBe('Removal operation completed.');
  });
  test('a second confirmation opened over a ticked one starts unticked and names its own record', async () => {
    const two = [
      removals[0],
      { id: 'rm-2', release_id: 'qel-5.5.0-linux', state: 'quarantined', root_path: '/data/engines/.qel-removed-y' },
    ];
    const calls = scriptBridge({ maintenance_snapshot: snapshotOf({ removals: two }), maintenance_removal: null });
    await render(<Maintenance page="Engine" />);
    await click('Removed installations');
    const purges = () => [...container.querySelectorAll('li button')].filter((b) => b.textContent === 'Permanently purge');
    const panel = () => container.querySelector('[aria-label="Confirm operation"]');
    const boxes = () => [...panel().querySelectorAll('input[type=checkbox]')];

    await act(async () => purges()[0].click());
    for (const box of boxes()) await act(async () => box.click());
    expect(button('Confirm operation').disabled).toBe(false);

    await act(async () => purges()[1].click());
    expect(boxes().map((box) => box.checked)).toEqual([false, false]);
    expect(button('Confirm operation').disabled).toBe(true);
    expect(panel().textContent).toContain('qel-5.5.0-linux · rm-2');
    expect(panel().textContent).not.toContain('rm-1');

    for (const box of boxes()) await act(async () => box.click());
    await click('Confirm operation');
    expect(sent(calls, 'maintenance_removal')).toEqual([
      { id: 'rm-2', action: 'purge', confirmedClosed: true, confirmedPermanent: true },
    ]);
  });
});

describe('where a confirmation stands', () => {
  const engines = [{ id: 3, managed: true, is_default: true, binary_dir: '/data/engines/a/bin' }];
  const removals = [
    { id: 'rm-1', release_id: 'qel-5.4.0-linux', state: 'quarantined', root_path: '/data/engines/.qel-removed-x' },
    { id: 'rm-2', release_id: 'qel-5.5.0-linux', state: 'quarantined', root_path: '/data/engines/.qel-removed-y' },
  ];
  const panel = () => document.querySelector('[aria-label="Confirm operation"]');
  const openUninstall = async () => {
    await enter(container.querySelector('select'), '3');
    await click('Uninstall to quarantine');
  };
  const openPurge = async () => {
    await click('Removed installations');
    const row = [...container.querySelectorAll('li')].find((node) => node.textContent.includes('rm-1'));
    await act(async () => button('Permanently purge', row).click());
  };

  test.each([
    ['the uninstall', 'maintenance_uninstall', openUninstall],
    ['a purge', 'maintenance_removal', openPurge],
  ])('%s, at the window\'s foot; confirmed, it stays with its buttons disabled until the operation has ended', async (_name, command, open) => {
    const running = deferred();
    scriptBridge({ maintenance_snapshot: snapshotOf({ engines, removals }), [command]: () => running.promise });
    const dock = makeDock();
    await render(<Maintenance page="Engine" dock={dock} />);
    await open();
    expect(dock.querySelector('[data-dock="confirmation"]').contains(panel())).toBe(true);
    for (const box of panel().querySelectorAll('input[type=checkbox]')) await act(async () => box.click());
    await click('Confirm operation', document.body);
    expect(panel()).not.toBeNull();
    expect(button('Confirm operation', document.body).disabled).toBe(true);
    expect(button('Cancel', panel()).disabled).toBe(true);
    await act(async () => running.resolve(null));
    expect(panel()).toBeNull();
  });

  test.each([
    ['the uninstall', 'maintenance_uninstall', openUninstall],
    ['a purge', 'maintenance_removal', openPurge],
  ])('Escape cancels %s as it does a dialog, but not once it is confirmed', async (_name, command, open) => {
    const running = deferred();
    const calls = scriptBridge({ maintenance_snapshot: snapshotOf({ engines, removals }), [command]: () => running.promise });
    await render(<Maintenance page="Engine" dock={makeDock()} />);
    const escape = () =>
      act(async () => document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    await open();
    await escape();
    expect(panel()).toBeNull();
    expect(sent(calls, command)).toEqual([]);

    await open();
    for (const box of panel().querySelectorAll('input[type=checkbox]')) await act(async () => box.click());
    await click('Confirm operation', document.body);
    await escape();
    expect(panel()).not.toBeNull();
    await act(async () => running.resolve(null));
    expect(panel()).toBeNull();
    expect(sent(calls, command)).toHaveLength(1);
  });
});

describe('buttons keep their slots', () => {
  // The buttons of a row, in order: each slot's label, in brackets where the
  // slot is kept unseen.
  const slots = (row) =>
    [...row.querySelector('.actions').children].map((node) =>
      node.tagName === 'BUTTON' ? node.textContent : `[${node.dataset.label}]`,
    );

  test.each([
    ['queued', ['Run', 'Cancel', '[Requeue]']],
    ['running', ['[Run]', 'Cancel', '[Requeue]']],
    ['failed', ['[Run]', '[Cancel]', 'Requeue']],
    ['completed', ['[Run]', '[Cancel]', '[Requeue]']],
  ])('a %s job', async (state, expected) => {
    scriptBridge({ maintenance_snapshot: snapshotOf({ downloads: [downloadJob({ state })] }) });
    await render(<Maintenance page="Downloads" />);
    expect(slots(container.querySelector('li.row'))).toEqual(expected);
  });

  test.each([
    ['pending', ['Resume quarantine', '[Restore]', '[Permanently purge]']],
    ['quarantined', ['[Resume quarantine]', 'Restore', 'Permanently purge']],
    ['restoring', ['[Resume quarantine]', 'Restore', '[Permanently purge]']],
    ['purging', ['[Resume quarantine]', '[Restore]', 'Permanently purge']],
  ])('a %s removal record', async (state, expected) => {
    const removal = { id: 'rm-1', release_id: 'qel-5.4.0-linux', state, root_path: '/data/engines/.qel-removed-x' };
    scriptBridge({ maintenance_snapshot: snapshotOf({ removals: [removal] }) });
    await render(<Maintenance page="Engine" />);
    await click('Removed installations');
    expect(slots(container.querySelector('li.row'))).toEqual(expected);
  });
});

describe('what is chosen shows', () => {
  test('the engines tab that is shown is the pressed toggle, in the current style of the page', async () => {
    await withStyleSheet(async () => {
      scriptBridge({ maintenance_snapshot: snapshotOf() });
      await render(<Maintenance page="Engine" />);
      const toggles = () => [...container.querySelectorAll('[aria-label="Installation maintenance"] button')];
      const looks = () => toggles().map((toggle) => [toggle.getAttribute('aria-pressed'), getComputedStyle(toggle).color]);
      expect(looks()).toEqual([['true', 'var(--accent)'], ['false', 'var(--text)']]);
      await click('Removed installations');
      expect(looks()).toEqual([['false', 'var(--text)'], ['true', 'var(--accent)']]);
    });
  });
});

describe('archive cache form', () => {
  // The bridge with `answers`, each snapshot read held until the test answers it:
  // the reads, in order, and the calls.
  const heldSnapshots = (answers = {}) => {
    const reads = [];
    const calls = scriptBridge({
      maintenance_snapshot: () => {
        const reply = deferred();
        reads.push(reply);
        return reply.promise;
      },
      ...answers,
    });
    return { reads, calls };
  };

  // The snapshot's read of the cache and a cache change exclude each other without
  // waiting, so an overlap of the panel's own would show as a failure.
  test('"Refresh" is busy from its press until its read answers: a second press reads nothing more', async () => {
    const { reads } = heldSnapshots();
    await render(<Maintenance page="Downloads" />);
    await act(async () => reads[0].resolve(snapshotOf()));
    await click('Refresh');
    await click('Refresh');
    expect(reads).toHaveLength(2);
    expect(button('Refresh').hasAttribute('data-busy')).toBe(true);
    await act(async () => reads[1].resolve(snapshotOf({ downloads: [job()] })));
    expect(button('Refresh').hasAttribute('data-busy')).toBe(false);
    expect(text()).toContain('qel-5.4.0-linux · queued');
    await click('Refresh');
    expect(reads).toHaveLength(3);
  });

  test('a cache change waits for the read on its way, no read overlaps it, and one read follows it', async () => {
    vi.useFakeTimers();
    const trimming = deferred();
    const { reads, calls } = heldSnapshots({ cache_policy: () => trimming.promise });
    const busy = snapshotOf({ cache: null, cache_error: 'distribution I/O: Resource temporarily unavailable' });
    await render(<Maintenance page="Settings" />);
    await act(async () => reads[0].resolve(snapshotOf()));
    await act(async () => vi.advanceTimersByTime(4000));
    expect(reads).toHaveLength(2);

    await click('Trim cache');
    expect(sent(calls, 'cache_policy')).toEqual([]);
    await act(async () => reads[1].resolve(busy));
    expect(sent(calls, 'cache_policy')).toEqual([{ action: { kind: 'trim', bytes: 20 * GIB } }]);

    // Neither the timer, "Refresh" nor a change announced elsewhere reads meanwhile;
    // "Refresh" waits, busy, for the read that follows the change.
    await act(async () => vi.advanceTimersByTime(12000));
    await click('Refresh');
    await act(async () => sessions.changes.set({ install: 1 }));
    expect(reads).toHaveLength(2);
    expect(button('Refresh').hasAttribute('data-busy')).toBe(true);

    const trimmed = { archive_bytes: 0, archive_count: 0, partial_bytes: 0, partial_count: 0, maximum_bytes: null };
    await act(async () => trimming.resolve(trimmed));
    expect(reads).toHaveLength(3);
    expect(button('Refresh').hasAttribute('data-busy')).toBe(true);
    await act(async () => reads[2].resolve(snapshotOf()));
    expect(button('Refresh').hasAttribute('data-busy')).toBe(false);
    expect(container.querySelector('[role=status]').textContent).toBe(
      'Cache trimmed. Nothing was freed: the cache holds 0 B, within the target of 20.00 GiB.',
    );
    expect(text()).not.toContain('Resource temporarily unavailable');
    expect(container.querySelector('[role=alert]')).toBeNull();
    await act(async () => vi.advanceTimersByTime(4000));
    expect(reads).toHaveLength(4);
  });

  // A change answers the cache's summary after it: the rows show that answer beside
  // the status, also when the read that follows the change is overtaken by the
  // timer's and has not answered, and what a trim freed is counted from the
  // summary the panel had when the trim was sent, not when its button was drawn.
  test.each([
    ['Trim cache', 4, 3, 30, 'Cache trimmed. 2.00 GiB freed.', '4.00 GiB · 3 files', '30.00 GiB'],
    ['Set quota', 6, 4, 20, 'Quota saved.', '6.00 GiB · 4 files', '20.00 GiB'],
    ['Clear quota', 6, 4, null, 'Quota cleared.', '6.00 GiB · 4 files', 'Unlimited'],
  ])('%s shows the cache its answer gives beside its status', async (name, archives, count, quota, line, held, cap) => {
    vi.useFakeTimers();
    const cache = (gib, files, quotaGib) => ({ archive_bytes: gib * GIB, archive_count: files, partial_bytes: 0,
      partial_count: 0, maximum_bytes: quotaGib === null ? null : quotaGib * GIB });
    const { reads } = heldSnapshots({ cache_policy: () => cache(archives, count, quota) });
    const rows = () => [...container.querySelectorAll('.facts > div')].map((row) => row.textContent);
    await render(<Maintenance page="Settings" />);
    await act(async () => reads[0].resolve(snapshotOf({ cache: cache(8, 5, 30) })));
    await act(async () => vi.advanceTimersByTime(4000));
    await click(name);
    // The read on its way when the button was clicked answers before the change is sent.
    await act(async () => reads[1].resolve(snapshotOf({ cache: cache(6, 4, 30) })));
    expect(reads).toHaveLength(3);
    await act(async () => vi.advanceTimersByTime(4000));
    expect(reads).toHaveLength(4);
    await act(async () => reads[2].resolve(snapshotOf({ cache: cache(archives, count, quota) })));
    expect(container.querySelector('[role=status]').textContent).toBe(line);
    expect(rows()).toEqual([`Archives${held}`, 'Partials0.00 GiB · 0 files', `Quota${cap}`]);
  });

  test('a saved quota of 0 says what it does to the next download', async () => {
    scriptBridge({
      maintenance_snapshot: snapshotOf({
        cache: { archive_bytes: 0, archive_count: 0, partial_bytes: 0, partial_count: 0, maximum_bytes: 0 },
      }),
    });
    await render(<Maintenance page="Settings" />);
    expect(text()).toContain('0.00 GiB');
    expect(text()).toContain(ZERO_QUOTA);
  });

  test('the storage target decides which buttons work; a target of 0 trims everything', async () => {
    const calls = scriptBridge({
      maintenance_snapshot: snapshotOf({ cache: null, cache_error: 'distribution I/O: Permission denied' }),
      cache_policy: (args) => ({ archive_bytes: 0, archive_count: 0, partial_bytes: 0, partial_count: 0,
        maximum_bytes: args.action.kind === 'set_quota' ? args.action.bytes : null }),
    });
    await render(<Maintenance page="Settings" />);
    expect(text()).toContain('distribution I/O: Permission denied');
    const field = container.querySelector('input[type=number]');
    expect(field.value).toBe('20');
    const type = (value) => enter(field, value);

    const reason = () => document.getElementById(field.getAttribute('aria-describedby'))?.textContent ?? null;
    expect(reason()).toBeNull();
    await type('');
    expect(button('Set quota').disabled).toBe(true);
    expect(button('Trim cache').disabled).toBe(true);
    expect(button('Clear quota').disabled).toBe(false);
    expect(reason()).toBe('Enter a number of GiB, 0 or more.');
    await type('1e9');
    expect(reason()).toBe(TOO_LARGE);
    expect(button('Set quota').disabled).toBe(true);
    await type('1e3');
    expect(reason()).toBeNull();
    await type('0');
    expect(reason()).toBeNull();
    // A quota of 0 is taken, and says what it does to the next download.
    expect(text()).toContain(ZERO_QUOTA);
    await click('Trim cache');
    expect(container.querySelector('[role=status]').textContent).toBe('Cache trimmed.');
    await click('Set quota');
    await type('20');
    await click('Set quota');
    expect(text()).not.toContain(ZERO_QUOTA);
    expect(container.querySelector('[role=status]').textContent).toBe('Quota saved.');
    await click('Clear quota');
    expect(container.querySelector('[role=status]').textContent).toBe('Quota cleared.');
    expect(sent(calls, 'cache_policy').map((args) => args.action)).toEqual([
      { kind: 'trim', bytes: 0 },
      { kind: 'set_quota', bytes: 0 },
      { kind: 'set_quota', bytes: 20 * GIB },
      { kind: 'clear_quota' },
    ]);
  });
});

describe('every outcome says what happened, in its own section', () => {
  const status = () => container.querySelector('[role=status]')?.textContent ?? null;
  const alert = () => container.querySelector('[role=alert]')?.textContent ?? null;

  test.each([
    ['nothing to recover', [], 'No interrupted download job was left to recover.'],
    ['a job reconciled', [job({ state: 'interrupted' })], 'Abandoned jobs reconciled.'],
  ])('"Recover interrupted jobs" with %s says so', async (_name, reconciled, said) => {
    scriptBridge({ maintenance_snapshot: snapshotOf(), download_recover: reconciled });
    await render(<Maintenance page="Downloads" />);
    await click('Recover interrupted jobs');
    expect(status()).toBe(said);
  });

  test('a trim says what it freed, or that it freed nothing', async () => {
    const cache = (archives, partials) => ({ archive_bytes: archives * GIB, archive_count: archives,
      partial_bytes: partials * GIB, partial_count: partials, maximum_bytes: null });
    let held = cache(3, 1);
    const trim = () => {
      held = cache(1, 0);
      return held;
    };
    scriptBridge({ maintenance_snapshot: () => snapshotOf({ cache: held }), cache_policy: trim });
    await render(<Maintenance page="Settings" />);
    await click('Trim cache');
    expect(status()).toBe('Cache trimmed. 3.00 GiB freed.');
    await click('Trim cache');
    // Within its target already, the cache says so.
    expect(status()).toBe('Cache trimmed. Nothing was freed: the cache holds 1.00 GiB, within the target of 20.00 GiB.');
    // Past it, and still nothing freed (what is left is no archive a trim takes).
    held = cache(30, 0);
    await click('Refresh');
    await settle(2);
    await click('Trim cache');
    expect(status()).toBe('Cache trimmed. 29.00 GiB freed.');
    expect(trimStatus(cache(30, 0), cache(30, 0), 20 * GIB)).toBe('Cache trimmed. Nothing was freed.');
  });

  test('a section shows only its own outcome: the cache\'s not on Downloads or Engine, a removal\'s not on Settings', async () => {
    const removal = { id: 'rm-1', release_id: 'qel-5.3.0-linux', state: 'quarantined', root_path: '/engines/old' };
    scriptBridge({
      maintenance_snapshot: () => snapshotOf({ removals: [removal] }),
      cache_policy: () => null,
      maintenance_removal: () => null,
    });
    await render(<Maintenance page="Settings" />);
    await click('Trim cache');
    expect(status()).toBe('Cache trimmed.');
    await render(<Maintenance page="Downloads" />);
    expect(status()).toBeNull();
    await render(<Maintenance page="Engine" />);
    expect(status()).toBeNull();
    await click('Removed installations');
    await click('Restore');
    await act(async () => container.querySelector('.confirmation input[type=checkbox]').click());
    await click('Confirm operation');
    expect(status()).toBe('Removal operation completed.');
    await render(<Maintenance page="Settings" />);
    expect(status()).toBeNull();
    // Its page left, the outcome went with it.
    await render(<Maintenance page="Engine" />);
    expect(status()).toBeNull();
  });

  test("an action's status stands when the snapshot read after it fails, which is said beside it", async () => {
    let snapshot = () => snapshotOf();
    scriptBridge({ maintenance_snapshot: () => snapshot(), maintenance_recover: () => [] });
    await render(<Maintenance page="Engine" />);
    snapshot = () => Promise.reject({ code: 'storage', message: 'database is locked' });
    await click('Recover pending installations');
    await settle();
    expect(container.querySelector('.maintenance [role=status]').textContent).toBe(
      'No interrupted installation publication was pending.');
    expect(container.querySelector('.maintenance [role=alert]').textContent).toContain('database is locked');
  });

  test("a check's releases are listed and installed only on the installation they were checked for", async () => {
    const engines = [
      { id: 3, managed: true, is_default: false, binary_dir: '/data/engines/a/bin' },
      { id: 4, managed: true, is_default: false, binary_dir: '/data/engines/b/bin' },
    ];
    const release = { release_id: 'qel-5.5.0-linux', version: '5.5.0', configuration: 'shipping', archives: [] };
    const check = deferred();
    const calls = scriptBridge({
      maintenance_snapshot: () => snapshotOf({ engines }),
      maintenance_updates: () => check.promise,
      maintenance_replace: () => ({ kind: 'upgrade' }),
    });
    const saved = { source: { kind: 'local', path: '/srv/mirror' }, trusted_root: '/keys/root.json', channel: 'stable' };
    await render(<Maintenance page="Engine" repository={saved} />);
    const installation = () => container.querySelector('select');
    await enter(installation(), '3');
    await click('Check updates');
    // The installation the check runs on is busy with it.
    expect(installation().disabled).toBe(true);
    // Chosen another way meanwhile, #4 is never offered #3's release.
    await enter(installation(), '4');
    await act(async () => check.resolve({ releases: [release] }));
    await settle();
    expect(installation().value).toBe('4');
    expect(text()).not.toContain('qel-5.5.0-linux');
    expect([...container.querySelectorAll('button')].map((b) => b.textContent)).not.toContain('Install upgrade');
    expect(sent(calls, 'maintenance_replace')).toEqual([]);
    expect(installation().disabled).toBe(false);
  });

  test('an outcome goes when its subject changes: the tab, the chosen installation, the repository', async () => {
    const engines = [
      { id: 3, managed: true, is_default: false, binary_dir: '/data/engines/a/bin' },
      { id: 4, managed: true, is_default: false, binary_dir: '/data/engines/b/bin' },
    ];
    const removal = { id: 'rm-1', release_id: 'qel-5.3.0-linux', state: 'quarantined', root_path: '/engines/old' };
    scriptBridge({
      maintenance_snapshot: () => snapshotOf({ engines, removals: [removal] }),
      maintenance_removal: () => null,
      maintenance_recover: () => [],
    });
    const restore = async () => {
      await click('Restore');
      await act(async () => container.querySelector('.confirmation input[type=checkbox]').click());
      await click('Confirm operation');
      expect(status()).toBe('Removal operation completed.');
    };
    await render(<Maintenance page="Engine" />);
    await click('Removed installations');
    await restore();
    await click('Engines');
    expect(status()).toBeNull();

    await click('Recover pending installations');
    expect(status()).toBe('No interrupted installation publication was pending.');
    await enter(container.querySelector('select'), '4');
    expect(status()).toBeNull();

    await click('Removed installations');
    await restore();
    await render(<Maintenance page="Engine" repository={{ source: { kind: 'local', path: '/srv/mirror' } }} />);
    expect(status()).toBeNull();
  });

  test("an action that ends while its page is left shows its outcome when the page is back", async () => {
    const removal = { id: 'rm-1', release_id: 'qel-5.3.0-linux', state: 'quarantined', root_path: '/engines/old' };
    const restoring = deferred();
    scriptBridge({ maintenance_snapshot: () => snapshotOf({ removals: [removal] }), maintenance_removal: () => restoring.promise });
    await render(<Maintenance page="Engine" />);
    await click('Removed installations');
    await click('Restore');
    await act(async () => container.querySelector('.confirmation input[type=checkbox]').click());
    await click('Confirm operation');
    await render(<Maintenance page="Home" />);
    await act(async () => restoring.resolve(null));
    await settle(3);
    await render(<Maintenance page="Engine" />);
    expect(status()).toBe('Removal operation completed.');
  });

  test('a failed Restore\'s error goes when the purge confirmation opens', async () => {
    const removal = { id: 'rm-1', release_id: 'qel-5.3.0-linux', state: 'quarantined', root_path: '/engines/old' };
    scriptBridge({
      maintenance_snapshot: () => snapshotOf({ removals: [removal] }),
      maintenance_removal: () => Promise.reject({ code: 'metadata', message: 'quarantined tree changed' }),
    });
    await render(<Maintenance page="Engine" />);
    await click('Removed installations');
    await click('Restore');
    await act(async () => container.querySelector('.confirmation input[type=checkbox]').click());
    await click('Confirm operation');
    expect(alert()).toBe('[metadata] quarantined tree changed Review the release or persisted metadata.');
    await click('Permanently purge');
    expect(alert()).toBeNull();
    expect(container.querySelector('[aria-label="Confirm operation"] h3').textContent).toBe('Permanently purge');
  });

  test('"Recover pending installations" with nothing pending says so; results are listed', async () => {
    let results = [];
    scriptBridge({ maintenance_snapshot: () => snapshotOf(), maintenance_recover: () => results });
    await render(<Maintenance page="Engine" />);
    await click('Recover pending installations');
    expect(status()).toBe('No interrupted installation publication was pending.');
    results = [{ id: 'job-9', state: 'completed', detail: 'registered as #4' }];
    await click('Recover pending installations');
    expect(status()).toBeNull();
    expect(text()).toContain('job-9 · completed: registered as #4');
  });
});

describe('what the panel shows follows what it last learned', () => {
  test('a transfer reads the snapshot as it moves, at most once a second, on Downloads and on Settings', async () => {
    vi.useFakeTimers();
    const running = deferred();
    let downloads = [job({ state: 'queued' })];
    let partials = 0;
    const calls = scriptBridge({
      maintenance_snapshot: () =>
        snapshotOf({
          downloads,
          cache: { archive_bytes: 0, archive_count: 0, partial_bytes: partials * GIB, partial_count: partials,
            maximum_bytes: null },
        }),
      download_run: () => running.promise,
    });
    const reads = () => sent(calls, 'maintenance_snapshot').length;
    const row = () => container.querySelector('[aria-label="Download job job-1"]').textContent;
    const progress = (received) =>
      act(async () => {
        const { args } = calls.find((call) => call.cmd === 'download_run');
        globalThis.__qelChannel(args.progress.__qelChannel, received, {
          target: 'archives/runtime.zip', received: received * GIB, total: 3 * GIB,
        });
      });

    await render(<Maintenance page="Downloads" />);
    await click('Run next job');
    const started = reads();
    downloads = [job({ state: 'running', attempts: 1, completed_archives: 1, completed_bytes: GIB })];
    partials = 1;
    await progress(0);
    expect(row()).toContain('qel-5.4.0-linux · running');
    expect(row()).toContain('1 / 3 verified archives · 1.00 GiB / 3.00 GiB');
    expect(reads()).toBe(started + 1);

    // Within the second, progress moves the transfer line only.
    downloads = [job({ state: 'running', attempts: 1, completed_archives: 2, completed_bytes: 2 * GIB })];
    await progress(1);
    expect(text()).toContain('archives/runtime.zip: 1.00 GiB / 3.00 GiB');
    expect(reads()).toBe(started + 1);

    await act(async () => vi.advanceTimersByTime(1000));
    await render(<Maintenance page="Settings" />);
    const shown = reads();
    partials = 2;
    await progress(2);
    expect(reads()).toBe(shown + 1);
    expect(text()).toContain('Partials2.00 GiB · 2 files');
  });

  test("a job's row follows its run: running from the first moment, the archive on its way, the partial a cancel kept through Requeue and the next Run", async () => {
    vi.useFakeTimers();
    // Two jobs: "Run next job" runs the oldest queued one, listed last.
    const older = job({ id: 'job-0', release_id: 'qel-5.3.0-linux' });
    let downloads = [job(), older];
    let running = deferred();
    const calls = scriptBridge({
      maintenance_snapshot: () => snapshotOf({ downloads }),
      download_run: () => running.promise,
      download_cancel: () => null,
      download_retry: () => {
        downloads = [job(), job({ ...older, state: 'queued', completed_archives: 1, completed_bytes: 2 * GIB })];
        return null;
      },
    });
    const row = (id) => container.querySelector(`[aria-label="Download job ${id}"]`);
    const bar = (id) => row(id).querySelector('progress');
    const progress = (index, received) =>
      act(async () => {
        const { args } = calls.find((call) => call.cmd === 'download_run');
        globalThis.__qelChannel(args.progress.__qelChannel, index, {
          target: 'archives/runtime.zip', received, total: 2 * GIB,
        });
      });

    await render(<Maintenance page="Downloads" />);
    await click('Run next job');
    // The snapshot read before the run still says queued: the run says otherwise.
    expect(row('job-0').querySelector('strong').textContent).toBe('qel-5.3.0-linux · running');
    expect(row('job-1').querySelector('strong').textContent).toBe('qel-5.4.0-linux · queued');
    await progress(0, 1.35 * GIB);
    expect(row('job-0').textContent).toContain('0 / 3 verified archives · 1.35 GiB / 3.00 GiB');
    // The bar tells what the text tells.
    expect(bar('job-0').value / bar('job-0').max).toBeCloseTo(1.35 / 3);
    expect(row('job-1').textContent).toContain('0 / 3 verified archives · 0.00 GiB / 3.00 GiB');
    // A whole archive is the snapshot's to count once it is verified.
    downloads = [job(), job({ ...older, state: 'running', completed_archives: 1, completed_bytes: 2 * GIB })];
    await act(async () => vi.advanceTimersByTime(1000));
    await progress(1, 2 * GIB);
    expect(row('job-0').textContent).toContain('1 / 3 verified archives · 2.00 GiB / 3.00 GiB');

    await progress(2, 0.9 * GIB);
    downloads = [job(), job({ ...older, state: 'cancelled', completed_archives: 1, completed_bytes: 2 * GIB })];
    await act(async () => running.resolve({ ...downloads[1] }));
    await settle(3);
    expect(row('job-0').querySelector('strong').textContent).toBe('qel-5.3.0-linux · cancelled');
    expect(row('job-0').textContent).toContain('1 / 3 verified archives · 2.90 GiB / 3.00 GiB');
    expect(bar('job-0').value / bar('job-0').max).toBeCloseTo(2.9 / 3);

    // Requeued, the job still holds its partial, and its next run starts from it.
    await click('Requeue');
    await settle(3);
    expect(row('job-0').querySelector('strong').textContent).toBe('qel-5.3.0-linux · queued');
    expect(row('job-0').textContent).toContain('1 / 3 verified archives · 2.90 GiB / 3.00 GiB');
    running = deferred();
    await act(async () => row('job-0').querySelector('.actions button').click());
    expect(row('job-0').querySelector('strong').textContent).toBe('qel-5.3.0-linux · running');
    expect(row('job-0').textContent).toContain('2.90 GiB / 3.00 GiB');
    expect(bar('job-0').value / bar('job-0').max).toBeCloseTo(2.9 / 3);
  });

  test("a job's texts make one line beside its buttons, its bar below them", async () => {
    scriptBridge({ maintenance_snapshot: snapshotOf({ downloads: [job({ diagnostic: 'network unreachable' })] }) });
    await render(<Maintenance page="Downloads" />);
    const row = container.querySelector('li.row');
    expect([...row.children].map((node) => node.className)).toEqual(['row-texts', 'actions']);
    expect(row.querySelector('.row-line').textContent).toBe(
      'qel-5.4.0-linux · queuedjob-1 · Attempts: 00 / 3 verified archives · 0.00 GiB / 3.00 GiB',
    );
  });

  const BUSY = { code: 'busy', message: 'Resource temporarily unavailable' };
  const UNREADABLE = snapshotOf({ cache: null, cache_error: 'distribution I/O: Resource temporarily unavailable' });
  test.each([
    ['a busy refusal goes when the next read finds the cache readable', BUSY, snapshotOf(), false],
    ['a busy refusal stays while the cache is still unreadable', BUSY, UNREADABLE, true],
    ['another failure stays', { code: 'io', message: 'No space left on device' }, snapshotOf(), true],
  ])('%s', async (_case, failure, next, stays) => {
    vi.useFakeTimers();
    let reply = snapshotOf();
    scriptBridge({ maintenance_snapshot: () => reply, cache_policy: () => Promise.reject(failure) });
    await render(<Maintenance page="Settings" />);
    await click('Trim cache');
    const alert = () => container.querySelector('[role=alert]')?.textContent ?? null;
    expect(alert()).toContain(failure.message);
    reply = next;
    await act(async () => vi.advanceTimersByTime(4000));
    expect(alert() !== null).toBe(stays);
  });

  test.each([
    ['the first read', true, async () => {}],
    ['a Refresh', false, () => click('Refresh')],
  ])('a busy refusal of %s goes with the next read that finds the cache', async (_case, firstRefused, read) => {
    vi.useFakeTimers();
    let reply = () => Promise.reject(BUSY);
    const first = firstRefused ? reply : () => snapshotOf();
    let reads = 0;
    scriptBridge({ maintenance_snapshot: () => (reads++ === 0 ? first() : reply()) });
    await render(<Maintenance page="Settings" />);
    await read();
    expect(container.querySelector('[role=alert]').textContent).toContain('[busy] Resource temporarily unavailable');
    reply = () => snapshotOf();
    await act(async () => vi.advanceTimersByTime(4000));
    expect(container.querySelector('[role=alert]')).toBeNull();
    expect(text()).toContain('Partials0.00 GiB · 0 files');
  });
});
