// @vitest-environment jsdom
// The Engine page's local builds panels against a scripted bridge: the page posts
// through the real command client and bridge; the test answers each command.
import { act } from 'react';
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { GIB } from '../../src/format.js';
import { Downloads } from '../../src/pages/Downloads.jsx';
import {
  ALREADY_DEFAULT,
  Engine,
  INVENTORY_AND_VERSION,
  inLaunchOrder,
  LAUNCH_NEEDS_FULL_PATH,
  PLAYER_NEEDS_PROJECT,
  verifyingReason,
} from '../../src/pages/Engine.jsx';
import { Home } from '../../src/pages/Home.jsx';
import { MaintenanceSession } from '../../src/panels/MaintenanceSession.jsx';
import { InstallFlow } from '../../src/panels/SignedInstall.jsx';
import { INSTALL_RUNNING } from '../../src/panels/engineInstall.js';
import { createSessions, Sessions } from '../../src/sessions.js';
import { PREVIEW, RELEASE } from '../fixtures.js';
import { button, click, container, deferred, enter, mountPerTest, render, scriptBridge, sent, settle, withStyleSheet } from './page.js';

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
// The line beside a control that it names as its description.
const describing = (control) => {
  const described = control.getAttribute('aria-describedby');
  return described ? document.getElementById(described).textContent : null;
};

describe('Engine page outcomes', () => {
  test('a failed discovery goes when the directory is edited; a card action\'s failure does not', async () => {
    answers.engine_discover = () => Promise.reject({ code: 'not_found', message: 'no such directory' });
    answers.engine_verify = () => Promise.reject({ code: 'io', message: 'unreadable' });
    await render(<Engine />);
    await enter(field('Engine directory'), '/srv/none');
    await click('Discover');
    expect(alerts()).toEqual(['[not_found] no such directory Check that the selected item still exists.']);
    await enter(field('Engine directory'), '/srv/QEL');
    expect(alerts()).toEqual([]);

    answers.engine_list = () => [{ ...ENGINE, managed: true }];
    await click('Refresh');
    await click('Verify files');
    expect(alerts()).toEqual(['[io] unreadable Check local storage, access and available space.']);
    await enter(field('Engine directory'), '/srv/QEL2');
    expect(alerts()).toEqual(['[io] unreadable Check local storage, access and available space.']);
  });

  test("an action's own answer stands: the list read after it that fails never replaces it", async () => {
    const locked = { code: 'storage', message: 'database is locked' };
    const inUse = { code: 'engine_in_use', message: 'engine in use' };
    answers.engine_list = () => [{ ...ENGINE, is_default: false }];
    await render(<Engine />);
    answers.engine_list = () => Promise.reject(locked);
    answers.engine_unregister = () => Promise.reject(inUse);
    await click('Unregister');
    await settle();
    expect(alerts().join(' ')).toContain('engine in use');
    expect(alerts().join(' ')).not.toContain('database is locked');
    // A refused default said its own reason; a read that fails after a success
    // is the read's line, and the action's status still stands.
    answers.engine_default = () => null;
    await click('Set default');
    await settle();
    expect(container.textContent).not.toContain('engine in use');
    expect(alerts()).toEqual(['[storage] database is locked Check the Launcher database and local storage.']);
  });
});

describe('Set default answers as its command does', () => {
  test('the card says Default once the command answered, before the list read after it', async () => {
    const other = { ...ENGINE, id: 8, is_default: false };
    answers.engine_list = () => [{ ...ENGINE, is_default: false }, { ...other, is_default: true }];
    await render(<Engine />);
    const list = deferred();
    answers.engine_list = () => list.promise;
    answers.engine_default = () => null;
    const cards = () => [...container.querySelectorAll('li')].filter((li) => li.textContent.includes('shipping #'));
    await click('Set default', cards()[0]);
    await settle();
    expect(cards().map((li) => li.textContent.includes('· Default'))).toEqual([true, false]);
    await act(async () => list.resolve([{ ...ENGINE, is_default: true }, other]));
    await settle();
    expect(cards().map((li) => li.textContent.includes('· Default'))).toEqual([true, false]);
  });
});

describe('a discovery refused for its folder says so beside the field', () => {
  test.each([
    [{ code: 'not_found', message: 'engine I/O: No such file or directory' }, 'There is no folder at /srv/none.'],
    [{ code: 'invalid_input', message: 'Select a QEL source root or binary directory' }, '/srv/none is not a folder.'],
    [{ code: 'io', message: 'engine I/O: File name too long' },
      'This path is too long: one of its names has more than 255 characters, or the whole more than 4096.'],
  ])('%j', async (refusal, reason) => {
    answers.engine_discover = () => Promise.reject(refusal);
    await render(<Engine />);
    await enter(field('Engine directory'), '/srv/none');
    await click('Discover');
    expect(alerts()).toEqual([]);
    expect(field('Engine directory').getAttribute('aria-invalid')).toBe('true');
    expect(describing(field('Engine directory'))).toBe(reason);
    expect(button('Discover').disabled).toBe(false);
    await enter(field('Engine directory'), '/srv/QEL');
    expect(describing(field('Engine directory'))).toBeNull();
  });
});

describe('Engine page Browse buttons', () => {
  test('each opens the chooser of its kind and fills its own field, which the next step sends', async () => {
    const picked = { engine_directory: '/srv/QEL', project_manifest: '/work/Game/qelProject' };
    answers.pick_native_path = ({ kind }) => picked[kind];
    await render(<Engine />);
    expect(button('Discover').disabled).toBe(true);
    expect(describing(button('Discover'))).toBe('Enter the engine directory above.');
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

// ---- the page with the flows the shell keeps (the signed install, the maintenance panel)

const MANAGED = { ...ENGINE, id: 7, managed: true, binary_dir: '/data/engines/x/bin' };
const SAVED = { source: { kind: 'local', path: '/srv/mirror' }, trusted_root: '/keys/root.json', channel: 'stable' };
const DIAGNOSTICS = { version: '0.1.0', platform: 'linux', architecture: 'x86_64', paths: {} };
const PLAN = { components: ['runtime'], download_bytes: 1024, installed_bytes: 2048 };

function Shell({ sessions, page = 'Engine', flow = 'saved', saved = SAVED }) {
  return (
    <Sessions.Provider value={sessions}>
      {page === 'Engine' ? <Engine /> : page === 'Home' ? <Home onNavigate={() => {}} onReviewProject={() => {}} onError={() => {}} /> : <Downloads />}
      <InstallFlow key={flow} saved={saved} diagnostics={DIAGNOSTICS} onInstalled={() => {}} onQueued={() => {}} />
      <MaintenanceSession repository={SAVED} />
    </Sessions.Provider>
  );
}

describe('the Engine page follows what other panels change', () => {
  test('an uninstall in the maintenance panel drops the card; a command elsewhere reloads Home', async () => {
    let engines = [MANAGED];
    answers.engine_list = () => engines;
    answers.project_list = () => [];
    answers.maintenance_snapshot = () => ({ engines, projects: [], downloads: [], removals: [], cache: null, cache_error: null });
    answers.maintenance_uninstall = () => {
      engines = [];
      return null;
    };
    const sessions = createSessions();
    await render(<Shell sessions={sessions} />);
    expect(container.querySelector('[aria-label="Engine #7"]')).not.toBeNull();
    const maintenance = container.querySelector('.maintenance');
    await enter(maintenance.querySelector('select'), '7');
    await click('Uninstall to quarantine');
    await act(async () => container.querySelector('[aria-label="Confirm operation"] input').click());
    await click('Confirm operation');
    await settle(3);
    expect(container.querySelector('.maintenance [role=status]').textContent).toBe('Installation quarantined.');
    expect(container.querySelector('[aria-label="Engine #7"]')).toBeNull();
    expect(container.textContent).toContain('No installations registered. Discover a build in Engine first.');
    expect(callsOf('engine_list')).toHaveLength(2);

    // Home reads both lists again when another source announces a change.
    engines = [MANAGED];
    await render(<Shell sessions={sessions} page="Home" />);
    expect(container.textContent).toContain('QEL 5.4.0 · Default');
    engines = [];
    const before = [callsOf('engine_list').length, callsOf('project_list').length];
    await act(async () => sessions.changes.set({ ...sessions.changes.get(), maintenance: 99 }));
    await settle(3);
    expect([callsOf('engine_list').length, callsOf('project_list').length]).toEqual([before[0] + 1, before[1] + 1]);
    expect(container.textContent).toContain('Install an Engine release from a trusted repository or register a local build.');
  });
});

describe('the signed install reads the repository as it is saved', () => {
  test('a release list of a repository saved over since is dropped', async () => {
    const catalog = deferred();
    answers.distribution_catalog = () => catalog.promise;
    answers.maintenance_snapshot = () => ({ engines: [], projects: [], downloads: [], removals: [], cache: null, cache_error: null });
    const sessions = createSessions();
    await render(<Shell sessions={sessions} />);
    await click('Load compatible stable releases');
    // Saved again, with the same root and channel, from another mirror.
    const other = { ...SAVED, source: { kind: 'local', path: '/srv/other-mirror' } };
    await render(<Shell sessions={sessions} saved={other} />);
    await act(async () => catalog.resolve({ releases: [RELEASE] }));
    await settle(3);
    expect(container.textContent).not.toContain(RELEASE.release_id);
    expect([...container.querySelectorAll('button')].map((node) => node.textContent)).not.toContain('Select');
  });
});

describe('Home tells copies of one release apart', () => {
  test('lines that read alike get their id and folder; a line of its own stays as it is', async () => {
    const copy = (id, is_default, folder) => ({ ...ENGINE, id, is_default, managed: true, binary_dir: folder });
    answers.engine_list = () => [
      copy(3, true, '/d/engines/aaaa/bin'),
      copy(4, false, '/d/engines/bbbb/bin'),
      { ...ENGINE, id: 5, is_default: false, build: { ...ENGINE.build, source_version: '5.3.0' } },
    ];
    answers.project_list = () => [];
    await render(<Shell sessions={createSessions()} page="Home" />);
    await settle(3);
    const lines = [...container.querySelectorAll('section[aria-labelledby="engines-heading"] li')].map((li) => li.textContent);
    expect(lines).toEqual([
      'QEL 5.4.0 · Default #3 · Managed /d/engines/aaaa/bin',
      'QEL 5.4.0 #4 · Managed /d/engines/bbbb/bin',
      'QEL 5.3.0',
    ]);
  });
});

describe('how an install ends, beside the control that started it', () => {
  let install;
  beforeEach(() => {
    answers.distribution_catalog = () => ({ releases: [RELEASE] });
    answers.distribution_release = () => PREVIEW;
    answers.distribution_plan = () => PLAN;
    answers.distribution_cancel = () => null;
    answers.distribution_install = () => install.promise;
    answers.maintenance_snapshot = () => ({ engines: [], projects: [], downloads: [], removals: [], cache: null, cache_error: null });
  });

  async function planned(sessions) {
    await render(<Shell sessions={sessions} />);
    await click('Load compatible stable releases');
    await click('Select');
    await click('Resolve installation plan');
    install = deferred();
    await click('Install selected components');
    expect(container.querySelector('#install-progress-heading')).not.toBeNull();
  }

  test.each([
    ['the user cancels', true, { code: 'distribution', message: 'Download cancelled' }, 'Download cancelled', null],
    ['the download fails', false, { code: 'io', message: 'connection reset' }, null,
      '[io] connection reset Check local storage, access and available space.'],
    ['a cancel nobody asked for', false, { code: 'distribution', message: 'Download cancelled' }, null,
      '[distribution] Download cancelled'],
  ])('when %s', async (_case, cancel, failure, status, alert) => {
    const shown = vi.fn();
    Element.prototype.scrollIntoView = shown;
    try {
      await planned(createSessions());
      if (cancel) await click('Cancel download');
      await act(async () => install.reject(failure));
      await settle(2);
      expect(container.querySelector('#install-progress-heading')).toBeNull();
      const plan = container.querySelector('#install-plan');
      expect(plan.querySelector('[role=status]')?.textContent ?? null).toBe(status);
      expect(plan.querySelector('[role=alert]')?.textContent ?? null).toBe(alert);
      expect(alerts()).toEqual(alert ? [alert] : []);
      // Brought into view: the progress card it replaces stood far below.
      expect(shown.mock.contexts.at(-1)).toBe(plan.querySelector('.install-outcome'));
      expect(button('Install selected components').disabled).toBe(false);
    } finally {
      delete Element.prototype.scrollIntoView;
    }
  });

  test('"Install selected components" says why it waits while the install runs', async () => {
    await planned(createSessions());
    const control = button('Install selected components');
    expect(control.disabled).toBe(true);
    const note = document.getElementById(control.getAttribute('aria-describedby'));
    expect(note.textContent).toBe(INSTALL_RUNNING);
    expect(note.classList.contains('notice')).toBe(false);
  });

  test('the install after a cancel starts from the partial the cancel kept, until its own progress comes', async () => {
    await planned(createSessions());
    const channelOf = (index) => sent(calls, 'distribution_install')[index].progress.__qelChannel;
    await act(async () => globalThis.__qelChannel(channelOf(0), 0, { phase: 'download', target: 'runtime.zip',
      received: 1.16 * GIB, total: 4 * GIB }));
    await click('Cancel download');
    await act(async () => install.reject({ code: 'distribution', message: 'Download cancelled' }));
    await settle(2);
    expect(container.querySelector('#install-plan [role=status]').textContent).toBe('Download cancelled');

    install = deferred();
    await click('Install selected components');
    const card = container.querySelector('section[aria-labelledby="install-progress-heading"]');
    expect(card.textContent).toContain('runtime.zip');
    expect(card.textContent).toContain('1.16 GiB / 4.00 GiB for this archive');
    expect(card.querySelector('progress[aria-label="Current archive download"]').value).toBeCloseTo(1.16 * GIB);
    await act(async () => globalThis.__qelChannel(channelOf(1), 0, { phase: 'download', target: 'runtime.zip',
      received: 1.5 * GIB, total: 4 * GIB }));
    expect(card.textContent).toContain('1.50 GiB / 4.00 GiB for this archive');
  });

  test('publication shows how much it has verified and written, and cannot be cancelled', async () => {
    await planned(createSessions());
    const channel = sent(calls, 'distribution_install')[0].progress.__qelChannel;
    const card = () => container.querySelector('section[aria-labelledby="install-progress-heading"]');
    await act(async () => globalThis.__qelChannel(channel, 0, { phase: 'publish', target: null, received: 0, total: 0 }));
    expect(card().querySelector('progress[aria-label="Installation progress"]')).not.toBeNull();
    await act(async () => globalThis.__qelChannel(channel, 1, { phase: 'publish', target: 'archives/runtime.zip',
      received: 3 * GIB, total: 8 * GIB }));
    expect(card().querySelector('h2').textContent).toBe('Verifying and publishing');
    expect(card().textContent).toContain('archives/runtime.zip');
    expect(card().textContent).toContain('3.00 GiB / 8.00 GiB verified and written');
    expect(card().querySelector('progress[aria-label="Publication progress"]').value).toBe(3 * GIB);
    expect(card().textContent).toContain('Publication and registration cannot be cancelled.');
    expect(card().querySelector('button')).toBeNull();
  });

  test('an install after a failure starts from nothing', async () => {
    await planned(createSessions());
    await act(async () => globalThis.__qelChannel(sent(calls, 'distribution_install')[0].progress.__qelChannel, 0, {
      phase: 'download', target: 'runtime.zip', received: GIB, total: 4 * GIB }));
    await act(async () => install.reject({ code: 'io', message: 'connection reset' }));
    await settle(2);
    install = deferred();
    await click('Install selected components');
    const card = container.querySelector('section[aria-labelledby="install-progress-heading"]');
    expect(card.textContent).not.toContain('for this archive');
    expect(card.querySelector('progress[aria-label="Installation progress"]')).not.toBeNull();
  });

  test('a cancel shows at once that it was asked for, until the install ends', async () => {
    const asked = deferred();
    answers.distribution_cancel = () => asked.promise;
    await planned(createSessions());
    const heading = () => container.querySelector('#install-progress-heading')?.textContent ?? null;
    await click('Cancel download');
    // Before the cancel's own answer: the card says so and its Cancel is busy.
    expect(heading()).toBe('Downloading Engine archives (cancelling)');
    expect(button('Cancel download').disabled).toBe(true);
    expect(button('Cancel download').getAttribute('aria-busy')).toBe('true');
    expect(callsOf('distribution_cancel')).toHaveLength(1);
    // The switch is set, the transfer not yet stopped: still cancelling.
    await act(async () => asked.resolve(null));
    await settle(2);
    expect(heading()).toBe('Downloading Engine archives (cancelling)');
    await act(async () => install.reject({ code: 'distribution', message: 'Download cancelled' }));
    await settle(2);
    expect(heading()).toBeNull();
    expect(container.querySelector('.install-outcome [role=status]').textContent).toBe('Download cancelled');

    // The next install's card starts without it; a cancel refused frees its Cancel again.
    answers.distribution_cancel = () => Promise.reject({ code: 'distribution', message: 'poisoned lock: another task failed inside' });
    install = deferred();
    await click('Install selected components');
    expect(heading()).toBe('Downloading Engine archives');
    expect(button('Cancel download').disabled).toBe(false);
    await click('Cancel download');
    await settle(2);
    expect(heading()).toBe('Downloading Engine archives');
    expect(button('Cancel download').disabled).toBe(false);
    expect(alerts()).toEqual(['[distribution] poisoned lock: another task failed inside']);
    await act(async () => install.reject({ code: 'distribution', message: 'Download cancelled' }));
    await settle(2);
  });

  // Each case: the progress the install reported before it ended, how it ended,
  // and whether the cancel's line says that the part received is kept.
  const KEPT = 'The part already downloaded is kept; installing this release again resumes from it.';
  test.each([
    ['a cancel after bytes of an archive arrived', [{ phase: 'download', target: 'runtime.zip', received: GIB, total: 4 * GIB }],
      true, true],
    ['a cancel during the profile step', [{ phase: 'profile', target: 'profile.zip' }], true, false],
    ['a cancel before the transfer', [], true, false],
    ['a cancel before the first bytes', [{ phase: 'download', target: 'runtime.zip', received: 0, total: 4 * GIB }], true, false],
    ['a failed transfer', [{ phase: 'download', target: 'runtime.zip', received: GIB, total: 4 * GIB }], false, false],
  ])('%s', async (_case, reported, cancel, kept) => {
    await planned(createSessions());
    const channel = sent(calls, 'distribution_install')[0].progress.__qelChannel;
    for (const [index, progress] of reported.entries()) await act(async () => globalThis.__qelChannel(channel, index, progress));
    if (cancel) await click('Cancel download');
    await act(async () => install.reject(cancel ? { code: 'distribution', message: 'Download cancelled' }
      : { code: 'io', message: 'connection reset' }));
    await settle(2);
    const ending = container.querySelector('#install-plan .install-outcome');
    if (cancel) expect(ending.querySelector('[role=status]').textContent).toBe('Download cancelled');
    const lines = [...ending.querySelectorAll('p.muted')].map((line) => line.textContent);
    expect(lines).toEqual(kept ? [KEPT] : []);
    expect(ending.textContent.includes(KEPT)).toBe(kept);
  });

  // The shell starts the flow afresh when the saved repository changes (cleared
  // during the install, say): the install goes on, and so do its progress, its
  // Cancel and how it ends, from the session's record of it.
  test('a flow started afresh during the install takes it up', async () => {
    const sessions = createSessions();
    await planned(sessions);
    const record = { id: 1, command: 'distribution_install', label: 'Install engine', error: null };
    await act(async () => sessions.activities.take([{ ...record, state: 'running', result: null }]));
    await render(<Shell sessions={sessions} flow="cleared" />);
    await settle(2);
    expect(container.querySelector('#install-progress-heading')).not.toBeNull();
    const channel = Number(sessionStorage.getItem('qel.channel.distribution_install'));
    await act(async () => globalThis.__qelChannel(channel, 0, { phase: 'download', target: 'runtime.zip',
      received: GIB, total: 4 * GIB }));
    expect(container.textContent).toContain('1.00 GiB / 4.00 GiB for this archive');
    await click('Cancel download');
    expect(sent(calls, 'distribution_cancel')).toEqual([{}]);

    await act(async () => install.resolve({ registry: { id: 9 } }));
    await act(async () => sessions.activities.take([{ ...record, state: 'ended', result: { registry: { id: 9 } } }]));
    await settle(3);
    expect(container.querySelector('#install-progress-heading')).toBeNull();
    expect(container.querySelector('#installed-heading')?.textContent).toBe('Installation registered');
  });

  test('the progress card is brought into view when it appears, with its Cancel', async () => {
    const shown = vi.fn();
    Element.prototype.scrollIntoView = shown;
    try {
      await planned(createSessions());
      const card = container.querySelector('#install-progress-heading').closest('section');
      expect(shown.mock.contexts.at(-1)).toBe(card);
      expect(card.textContent).toContain('Cancel download');
    } finally {
      delete Element.prototype.scrollIntoView;
    }
  });

  test('Select brings the configuration it opens into view; the load button stands under its heading', async () => {
    const shown = vi.fn();
    Element.prototype.scrollIntoView = shown;
    try {
      await render(<Shell sessions={createSessions()} />);
      const load = button('Load compatible stable releases').closest('section');
      expect(load.querySelector('h2').textContent).toBe('Signed Engine releases');
      expect(load.getAttribute('aria-labelledby')).toBe(load.querySelector('h2').id);
      await click('Load compatible stable releases');
      await click('Select');
      await settle(2);
      expect(shown.mock.contexts.at(-1)).toBe(container.querySelector('#configure-heading').closest('section'));
      // The boxes ticked and locked say why.
      const runtime = [...container.querySelectorAll('.components label')].find((l) => l.textContent.startsWith('runtime'));
      expect(runtime.textContent).toContain('Always installed: every installation needs it.');
    } finally {
      delete Element.prototype.scrollIntoView;
    }
  });

  test('a registered install is brought into view, below the card it adds', async () => {
    const shown = vi.fn();
    Element.prototype.scrollIntoView = shown;
    try {
      await planned(createSessions());
      answers.engine_list = () => [ENGINE, MANAGED];
      await act(async () => install.resolve(null));
      await settle(3);
      expect(container.querySelector('[aria-label="Engine #7"]')).not.toBeNull();
      const registered = container.querySelector('#installed-heading').closest('section');
      expect(shown.mock.contexts.at(-1)).toBe(registered);
      expect(alerts()).toEqual([]);
    } finally {
      delete Element.prototype.scrollIntoView;
    }
  });

  test('the registered card goes once its engine has left the registry', async () => {
    let engines = [];
    answers.maintenance_snapshot = () => ({ engines, projects: [], downloads: [], removals: [], cache: null, cache_error: null });
    answers.engine_list = () => engines;
    const sessions = createSessions();
    await planned(sessions);
    engines = [MANAGED];
    await act(async () => install.resolve({ installation: { root: '/data/engines/x' }, registry: { id: 7 } }));
    await settle(3);
    expect(container.querySelector('#installed-heading')).not.toBeNull();
    // Another source's change reads the snapshot again: the engine is still there.
    await act(async () => sessions.changes.set({ ...sessions.changes.get(), elsewhere: 1 }));
    await settle(3);
    expect(container.querySelector('#installed-heading')).not.toBeNull();

    engines = [];
    await act(async () => sessions.changes.set({ ...sessions.changes.get(), elsewhere: 2 }));
    await settle(3);
    expect(container.querySelector('#installed-heading')).toBeNull();
    expect(alerts()).toEqual([]);
  });

  test('the Downloads page shows the progress, and the cancel there as a status', async () => {
    const sessions = createSessions();
    await planned(sessions);
    await render(<Shell sessions={sessions} page="Downloads" />);
    expect(container.querySelector('#install-progress-heading').textContent).toBe('Downloading Engine archives');
    await click('Cancel download');
    await act(async () => install.reject({ code: 'distribution', message: 'Download cancelled' }));
    await settle(2);
    expect(container.querySelector('#install-progress-heading')).toBeNull();
    expect(container.querySelector('.install-outcome [role=status]').textContent).toBe('Download cancelled');
    expect(alerts()).toEqual([]);
  });

  test('Downloads shows "Installation registered" for an install that ended there, not for one that ended before', async () => {
    const sessions = createSessions();
    const registered = () => container.querySelector('#installed-heading');
    await planned(sessions);
    await render(<Shell sessions={sessions} page="Downloads" />);
    await act(async () => install.resolve({ registry: { id: 9 } }));
    await settle(3);
    expect(registered()).not.toBeNull();
    await render(<Shell sessions={sessions} page="Engine" />);
    expect(registered()).not.toBeNull();
    await render(<Shell sessions={sessions} page="Downloads" />);
    expect(registered()).toBeNull();
  });
});

describe('what a click produces comes into view', () => {
  beforeEach(() => {
    answers.distribution_catalog = () => ({ releases: [RELEASE] });
    answers.distribution_release = () => PREVIEW;
    answers.distribution_plan = () => PLAN;
    answers.maintenance_snapshot = () => ({ engines: [], projects: [], downloads: [], removals: [], cache: null, cache_error: null });
  });

  // Each case: the clicks before the one that counts, that click, and what it produced.
  test.each([
    ['the releases of a catalog load', [], 'Load compatible stable releases',
      () => container.querySelector('#releases-heading').closest('section')],
    ['a resolved plan', ['Load compatible stable releases', 'Select'], 'Resolve installation plan',
      () => container.querySelector('#install-plan')],
    ['the process a launch started', [], 'Launch Editor',
      () => [...container.querySelectorAll('#processes-heading ~ ul li > div')].find((row) =>
        row.textContent.startsWith('Editor · running'))],
  ])('%s', async (_name, before, action, produced) => {
    const shown = vi.fn();
    Element.prototype.scrollIntoView = shown;
    let listed = [];
    answers.engine_processes = () => listed;
    answers.engine_launch = () => {
      listed = [{ id: 'p', tool: 'editor', state: 'running', pid: 7, exit_code: null, error: null, log: '/l' }];
      return listed[0];
    };
    try {
      await render(<Shell sessions={createSessions()} />);
      for (const name of before) await click(name);
      await click(action);
      await settle(2);
      expect(produced()).toBeTruthy();
      expect(shown.mock.contexts).toContain(produced());
      expect(shown.mock.contexts.at(-1)).toBe(produced());
    } finally {
      delete Element.prototype.scrollIntoView;
    }
  });
});

// Enter on a step's button: while its answer is on its way the button is shown
// disabled but keeps the focus (a disabled one would hand it to the page's body),
// and a second Enter sends nothing.
test.each([
  ['Load compatible stable releases', [], 'distribution_catalog', () => ({ releases: [RELEASE] })],
  ['Select', ['Load compatible stable releases'], 'distribution_release', () => PREVIEW],
  ['Resolve installation plan', ['Load compatible stable releases', 'Select'], 'distribution_plan', () => PLAN],
])('%s keeps the focus while busy', async (name, before, command, answer) => {
  answers.distribution_catalog = () => ({ releases: [RELEASE] });
  answers.distribution_release = () => PREVIEW;
  answers.distribution_plan = () => PLAN;
  answers.maintenance_snapshot = () => ({ engines: [], projects: [], downloads: [], removals: [], cache: null, cache_error: null });
  await render(<Shell sessions={createSessions()} />);
  for (const step of before) await click(step);
  const waiting = deferred();
  answers[command] = () => waiting.promise;
  const pressed = button(name);
  pressed.focus();
  await act(async () => pressed.click());
  await act(async () => pressed.click());
  expect(pressed.disabled).toBe(false);
  expect(pressed.getAttribute('aria-disabled')).toBe('true');
  expect(document.activeElement).toBe(pressed);
  expect(callsOf(command)).toHaveLength(1);
  await act(async () => waiting.resolve(answer()));
  await settle(2);
  expect(document.activeElement).toBe(pressed);
  expect(pressed.getAttribute('aria-disabled')).toBeNull();
});

test('the processes are listed in the order they were launched, not by their ids', async () => {
  const process = (id, tool) => ({ id, tool, state: 'running', pid: 7, exit_code: null, error: null, log: `/logs/${id}` });
  let listed = [process('c1-later', 'editor')];
  answers.engine_processes = () => listed;
  answers.engine_launch = () => {
    // The new process's id sorts before the first one's.
    listed = [process('0a-newer', 'inspector'), ...listed];
    return listed[0];
  };
  await render(<Engine />);
  await click('Launch Inspector');
  await settle(2);
  const logs = () =>
    [...container.querySelectorAll('#processes-heading ~ ul li')].map((row) => row.textContent.match(/Log: (\S+)/)[1]);
  expect(logs()).toEqual(['/logs/c1-later', '/logs/0a-newer']);
  // Each set apart from the one before it by a line, as rows are.
  await withStyleSheet((sheet) => {
    // The last rule of the sheet that matches an entry and sets its top border.
    const rules = [...sheet.cssRules].filter((rule) => rule.style?.getPropertyValue('border-top'));
    const borders = [...container.querySelectorAll('#processes-heading ~ ul li')].map(
      (row) => rules.filter((rule) => row.matches(rule.selectorText)).at(-1)?.style.getPropertyValue('border-top') ?? 'none');
    expect(borders.map((border) => (border.includes('solid') ? 'solid' : 'none'))).toEqual(['none', 'solid']);
  });
  // As the page is opened again.
  expect(inLaunchOrder([process('0a-newer', 'inspector'), process('c1-later', 'editor')]).map((p) => p.id)).toEqual([
    'c1-later',
    '0a-newer',
  ]);
});

describe('the install budget says why it stops the install', () => {
  beforeEach(() => {
    answers.distribution_catalog = () => ({ releases: [RELEASE] });
    answers.distribution_release = () => PREVIEW;
    answers.distribution_plan = () => ({ ...PLAN, installed_bytes: 2 * GIB });
    answers.maintenance_snapshot = () => ({ engines: [], projects: [], downloads: [], removals: [], cache: null, cache_error: null });
  });

  const reason = () => describing(field('Maximum installed size (GiB)'));
  const installReason = () => describing(button('Install selected components'));

  test.each([
    ['0', 'Enter a positive number of GiB.'],
    ['abc', 'Enter a positive number of GiB.'],
    ['', 'Enter a positive number of GiB.'],
    ['-3', 'Enter a positive number of GiB.'],
    ['1', "Smaller than the plan's installed size of 2.00 GiB."],
    ['2', null],
    ['50', null],
  ])('a budget of %j', async (budget, why) => {
    await render(<Shell sessions={createSessions()} />);
    await click('Load compatible stable releases');
    await click('Select');
    await click('Resolve installation plan');
    await enter(field('Maximum installed size (GiB)'), budget);
    expect(reason()).toBe(why);
    expect(button('Install selected components').disabled).toBe(why !== null);
    expect(installReason()).toBe(why);
  });

  test('after an install, Install says why it stays disabled, also for a plan resolved again, until the release is selected again', async () => {
    answers.distribution_install = () => null;
    answers.engine_list = () => [ENGINE];
    await render(<Shell sessions={createSessions()} />);
    await click('Load compatible stable releases');
    await click('Select');
    await click('Resolve installation plan');
    expect(installReason()).toBeNull();
    await click('Install selected components');
    await settle(3);
    expect(container.querySelector('#installed-heading')).not.toBeNull();
    const installed = 'Installed. Select the release again to install another copy.';
    expect(button('Install selected components').disabled).toBe(true);
    expect(installReason()).toBe(installed);
    // A result's next step, not an error.
    const note = document.getElementById(button('Install selected components').getAttribute('aria-describedby'));
    expect(note.classList.contains('notice')).toBe(false);
    await click('Resolve installation plan');
    expect(button('Install selected components').disabled).toBe(true);
    expect(installReason()).toBe(installed);

    await click('Selected');
    await click('Resolve installation plan');
    expect(button('Install selected components').disabled).toBe(false);
    expect(installReason()).toBeNull();
  });

  test('the selected release shows as chosen, as the chosen one of a list does elsewhere', async () => {
    await render(<Shell sessions={createSessions()} />);
    await click('Load compatible stable releases');
    expect(button('Select').getAttribute('aria-pressed')).toBe('false');
    await click('Select');
    expect(button('Selected').getAttribute('aria-pressed')).toBe('true');
  });

  test('before a plan, only a budget that is no size is refused', async () => {
    await render(<Shell sessions={createSessions()} />);
    await click('Load compatible stable releases');
    await click('Select');
    await enter(field('Maximum installed size (GiB)'), '1');
    expect(reason()).toBeNull();
    await enter(field('Maximum installed size (GiB)'), '0');
    expect(reason()).toBe('Enter a positive number of GiB.');
  });
});

describe('the install form agrees with its plan', () => {
  const components = [
    { id: 'runtime', dependencies: [] },
    { id: 'tools', dependencies: ['runtime'] },
    { id: 'editor', dependencies: ['tools'] },
  ];
  const runtimeOnly = { profile: { id: 'runtime-only', name: 'Runtime only', components: [] }, plugins: [], content: [],
    fingerprint: 'f'.repeat(64), download_bytes: 0, installed_bytes: 0 };
  const withPackages = { profile: { id: 'game', name: 'Game', components: ['editor'] },
    plugins: [{ id: 'acme.render', version: '1.0.0' }], content: [], fingerprint: 'e'.repeat(64), download_bytes: 1, installed_bytes: 1 };
  beforeEach(() => {
    answers.distribution_catalog = () => ({ releases: [RELEASE] });
    answers.distribution_release = () => ({ ...PREVIEW, profiles: [runtimeOnly, withPackages],
      manifest: { ...PREVIEW.manifest, components } });
    answers.maintenance_snapshot = () => ({ engines: [], projects: [], downloads: [], removals: [], cache: null, cache_error: null });
  });
  const box = (id) =>
    [...container.querySelectorAll('.components label')].find((node) => node.textContent.startsWith(id)).querySelector('input');
  const boxes = () => components.map(({ id }) => [id, box(id).checked, box(id).disabled]);

  test('a ticked component shows what it brings with it, ticked, and frees it when unticked', async () => {
    await render(<Shell sessions={createSessions()} />);
    await click('Load compatible stable releases');
    await click('Select');
    expect(boxes()).toEqual([['runtime', true, true], ['tools', false, false], ['editor', false, false]]);
    await act(async () => box('editor').click());
    expect(boxes()).toEqual([['runtime', true, true], ['tools', true, true], ['editor', true, false]]);
    await act(async () => box('editor').click());
    expect(boxes()).toEqual([['runtime', true, true], ['tools', false, false], ['editor', false, false]]);
  });

  test('the plan card opens on its figures, with no band of margin above them', async () => {
    answers.distribution_plan = () => PLAN;
    await render(<Shell sessions={createSessions()} />);
    await click('Load compatible stable releases');
    await click('Select');
    await click('Resolve installation plan');
    const first = container.querySelector('#install-plan').firstElementChild;
    expect(first.tagName).toBe('DL');
    await withStyleSheet((sheet) => {
      const margins = [...sheet.cssRules]
        .filter((rule) => rule.selectorText && first.matches(rule.selectorText))
        .map((rule) => rule.style.getPropertyValue('margin-top') || rule.style.getPropertyValue('margin'))
        .filter(Boolean);
      expect(margins.at(-1)).toBe('0px');
    });
  });

  test('"Profile packages" is shown only for a profile that has packages', async () => {
    await render(<Shell sessions={createSessions()} />);
    await click('Load compatible stable releases');
    await click('Select');
    const profile = [...container.querySelectorAll('label')].find((node) => node.textContent.startsWith('Installation profile'))
      .querySelector('select');
    await enter(profile, 'runtime-only');
    expect(container.textContent).not.toContain('Profile packages');
    await enter(profile, 'game');
    expect(container.querySelector('details summary').textContent).toBe('Profile packages');
    expect(boxes()).toEqual([['runtime', true, true], ['tools', true, true], ['editor', true, true]]);
  });
});

describe('a disabled button of an engine card says why beside it', () => {
  const card = (id) => container.querySelector(`[aria-label="Engine #${id}"]`);
  const OTHER = { ...ENGINE, id: 4, is_default: false, build: { ...ENGINE.build, tools: ['inspector'] } };

  test.each([
    ['the default with a blank project', ENGINE, '', `${PLAYER_NEEDS_PROJECT} ${ALREADY_DEFAULT}`, ['Launch Player', 'Set default']],
    ['the default with a project', ENGINE, '/work/Game', ALREADY_DEFAULT, ['Set default']],
    ['the default with a relative project', ENGINE, 'Game', `${LAUNCH_NEEDS_FULL_PATH} ${ALREADY_DEFAULT}`,
      ['Launch Editor', 'Launch Player', 'Set default']],
    ['another without a Player', OTHER, '', null, []],
  ])('%s', async (_case, engine, project, why, disabled) => {
    answers.engine_list = () => [engine];
    await render(<Engine />);
    if (project) await enter(field('Optional Editor project'), project);
    const shown = [...card(engine.id).querySelectorAll('button')];
    expect(shown.filter((b) => b.disabled).map((b) => b.textContent)).toEqual(disabled);
    for (const control of shown) expect(describing(control)).toBe(control.disabled ? why : null);
    expect(card(engine.id).querySelector('.field-note').textContent).toBe(why ?? '');
    // A reason says what is left to do: no error's style.
    expect(card(engine.id).querySelector('.field-note').classList.contains('notice')).toBe(false);
  });

  test('while a verification runs, every card says so beside its buttons, and no more once it ends', async () => {
    const verification = deferred();
    answers.engine_list = () => [MANAGED, OTHER];
    answers.engine_verify = () => verification.promise;
    await render(<Engine />);
    await enter(field('Optional Editor project'), '/work/Game');
    await click('Verify files');
    for (const id of [7, 4]) {
      const shown = [...card(id).querySelectorAll('button')];
      // Shown disabled; the pressed one keeps its focus.
      expect(shown.every((b) => b.disabled || b.getAttribute('aria-disabled') === 'true')).toBe(true);
      for (const control of shown) expect(describing(control)).toBe(verifyingReason(7));
    }
    await act(async () => verification.resolve({ registry_id: 7, clean: true, error: null, report: null }));
    await settle(3);
    expect(card(7).textContent).toContain('Inventory verified');
    expect(describing(button('Set default', card(7)))).toBe(ALREADY_DEFAULT);
    expect(describing(button('Verify files', card(7)))).toBeNull();
    expect(describing(button('Launch Inspector', card(4)))).toBeNull();
  });

  test('a clean verification says how it agrees with the version not verified from the binaries', async () => {
    const managed = { ...MANAGED, build: { ...MANAGED.build, source_version: '5.4.0' } };
    answers.engine_list = () => [managed];
    const report = { checked_files: 8, issue_count: 0, issues: [] };
    answers.engine_verify = () => ({ registry_id: 7, clean: true, error: null, report });
    await render(<Engine />);
    await click('Verify files');
    await settle(3);
    expect(card(7).textContent).toContain('Source version: 5.4.0 (not binary-verified)');
    expect(card(7).textContent).toContain('Inventory verified · 8 files checked');
    expect(card(7).textContent).toContain(INVENTORY_AND_VERSION);

    // A failed one claims nothing of the kind.
    answers.engine_verify = () => ({ registry_id: 7, clean: false, error: null, report: { ...report, issue_count: 1,
      issues: [{ path: 'version.txt', detail: 'digest mismatch' }] } });
    await click('Verify files');
    await settle(3);
    expect(card(7).textContent).toContain('Integrity verification failed · 8 files checked');
    expect(card(7).textContent).not.toContain(INVENTORY_AND_VERSION);
  });
});
