// @vitest-environment jsdom
// The Settings page against a scripted bridge: the page posts through the real
// command client and bridge; the test answers each command.
import { act } from 'react';
import { describe, expect, test, vi } from 'vitest';
import { App } from '../../src/App.jsx';
import {
  COLLECT_FIRST,
  CONFIRMATION_NEEDED,
  LOCATION_NEEDED,
  LOCATION_REFUSED,
  PREFERENCE_CHANGED,
  Settings,
  SettingsServices,
  TRUST_ROOT_NEEDED,
  TRUST_ROOT_REFUSED,
} from '../../src/pages/Settings.jsx';
import { OFFICIAL_ORIGIN } from '../../src/repositoryForm.js';
import {
  button,
  byText,
  click,
  container,
  deferred,
  enter,
  mountPerTest,
  render,
  scriptBridge as script,
  sent,
  settle,
  text,
} from './page.js';

mountPerTest();

const REASON = 'No publisher update endpoint and key were provisioned in this build.';
const ROOT_ID = 'c'.repeat(64);
const idleStatus = { active: [], tray_ready: false, close_to_tray: false, notifications: false, notice: null };
const report = {
  schema_version: 1,
  launcher_version: '0.1.0',
  platform: 'linux',
  architecture: 'x86_64',
  debug_build: false,
  cache: { status: 'unavailable', error: { code: 'io', guidance: 'Check local storage, access and available space.' } },
  registry: { status: 'available', data: { installations: 2 } },
};

// Every call of the current test, in order.
let calls;
const scriptBridge = (answers) => {
  calls = script(answers);
};
const callsOf = (cmd) => sent(calls, cmd);

const labelled = (label) => [...container.querySelectorAll('label')].find((node) => node.textContent.startsWith(label));
const control = (label) => labelled(label).querySelector('input, select');
const panel = (heading) => byText('h2', heading).closest('section');

const change = (label, value) => enter(control(label), value);
const tick = (label) => act(async () => control(label).click());
const BOX = 'I independently obtained this trust root and verified its publisher.';

describe('appearance and directories', () => {
  const diagnostics = {
    version: '0.1.0',
    paths: { data: '/d', config: '/c', cache: '/k', logs: '/d/logs', database: '/d/launcher.sqlite3' },
  };

  test('the theme choice follows the settings and goes through the shell', async () => {
    const changeTheme = vi.fn();
    await render(<Settings settings={null} diagnostics={null} busy={false} changeTheme={changeTheme} />);
    expect(control('Theme').value).toBe('system');
    expect(control('Theme').disabled).toBe(true);
    expect([...control('Theme').options].map((option) => [option.value, option.text])).toEqual([
      ['system', 'System'],
      ['light', 'Light'],
      ['dark', 'Dark'],
    ]);
    expect(panel('Application directories').textContent).toBe('Application directoriesDiagnostics unavailable.');

    await render(<Settings settings={{ theme: 'dark' }} diagnostics={diagnostics} busy={false} changeTheme={changeTheme} />);
    expect(control('Theme').value).toBe('dark');
    await change('Theme', 'light');
    expect(changeTheme.mock.calls).toEqual([['light']]);
    expect([...container.querySelectorAll('dt')].map((node) => node.textContent)).toEqual([
      'data',
      'config',
      'cache',
      'logs',
      'database',
    ]);
    expect([...container.querySelectorAll('dd')].map((node) => node.textContent)).toEqual([
      '/d',
      '/c',
      '/k',
      '/d/logs',
      '/d/launcher.sqlite3',
    ]);

    await render(<Settings settings={{ theme: 'dark' }} diagnostics={diagnostics} busy changeTheme={changeTheme} />);
    expect(control('Theme').disabled).toBe(true);
  });
});

describe('distribution repository', () => {
  const services = (props) => (
    <SettingsServices repository={null} repositoryLoaded onRepositoryChange={() => {}} {...props} />
  );
  const saved = { source: { kind: 'local', path: '/srv/mirror' }, trusted_root: '/keys/root.json', channel: 'stable', root_identity: ROOT_ID };

  test('nothing saved: a local mirror on Stable, no Clear, and Verify and save gated by the box', async () => {
    const picked = { trusted_root: '/keys/root.json', repository_directory: '/srv/mirror' };
    scriptBridge({ update_status: () => null, pick_native_path: ({ kind }) => picked[kind] });
    await render(services());
    expect(control('Source').value).toBe('local');
    expect(control('Engine release channel').value).toBe('stable');
    expect([...control('Engine release channel').options].map((option) => option.text)).toEqual([
      'Stable',
      'Preview',
      'Release Candidate',
      'Nightly',
    ]);
    expect(byText('button', 'Clear repository')).toBeUndefined();
    expect(text()).not.toContain('Saved trust anchor');
    const save = () => button('Verify and save');

    await tick(BOX);
    expect(save().disabled).toBe(true);
    await click('Browse…');
    await click('Choose trust root');
    expect(callsOf('pick_native_path')).toEqual([{ kind: 'repository_directory' }, { kind: 'trusted_root' }]);
    expect(control('Repository').value).toBe('/srv/mirror');
    expect(control('Provisioned trust root').value).toBe('/keys/root.json');
    expect(control(BOX).checked).toBe(false);
    expect(save().disabled).toBe(true);

    // Each edit of what the box speaks for unticks it again.
    for (const [label, value] of [
      ['Repository', '/srv/mirror2'],
      ['Provisioned trust root', '/keys/root2.json'],
      ['Source', 'https'],
    ]) {
      await tick(BOX);
      if (label === 'Source') await change('Repository', '/srv/mirror3');
      if (label === 'Source') await tick(BOX);
      expect(save().disabled).toBe(false);
      await change(label, value);
      expect(control(BOX).checked).toBe(false);
      expect(save().disabled).toBe(true);
    }
    // The HTTPS source has no folder chooser, and changing the source emptied the location.
    expect(control('Repository').value).toBe('');
    expect(byText('button', 'Browse…')).toBeUndefined();
  });

  test('Verify and save sends the trimmed preference and hands the result to the shell', async () => {
    const onRepositoryChange = vi.fn();
    scriptBridge({ update_status: () => null, set_repository_preferences: () => saved });
    await render(services({ onRepositoryChange }));
    await change('Repository', '  /srv/mirror ');
    await change('Provisioned trust root', ' /keys/root.json\n');
    await change('Engine release channel', 'candidate');
    await tick(BOX);
    await click('Verify and save');
    expect(callsOf('set_repository_preferences')).toEqual([
      { preferences: { source: { kind: 'local', path: '/srv/mirror' }, trusted_root: '/keys/root.json', channel: 'candidate' } },
    ]);
    expect(onRepositoryChange.mock.calls).toEqual([[saved]]);
    expect(control(BOX).checked).toBe(false);
    expect(panel('Distribution repository').querySelector('[role=status]').textContent).toBe(
      'Repository verified and saved.',
    );
  });

  test('Enter on Verify and save: the button keeps the focus while the save is on its way, and saves once', async () => {
    const answer = deferred();
    scriptBridge({ update_status: () => null, set_repository_preferences: () => answer.promise });
    await render(services());
    await change('Repository', '/srv/mirror');
    await change('Provisioned trust root', '/keys/root.json');
    await tick(BOX);
    const save = button('Verify and save');
    save.focus();
    // Enter on a focused button is its click (counted 0), once and again.
    await act(async () => save.click());
    await act(async () => save.click());
    expect(save.disabled).toBe(false);
    expect(save.getAttribute('aria-disabled')).toBe('true');
    expect(document.activeElement).toBe(save);
    expect(callsOf('set_repository_preferences')).toHaveLength(1);
    await act(async () => answer.resolve(saved));
    await settle();
    expect(document.activeElement).toBe(save);
  });

  test('a refused save keeps the form; the official endpoint is filled in and refused by the command', async () => {
    const refusal = { code: 'metadata', message: 'invalid distribution metadata: this Launcher build has no provisioned production trust anchor' };
    scriptBridge({
      update_status: () => null,
      set_repository_preferences: () => {
        throw refusal;
      },
    });
    await render(services());
    await change('Repository', '/srv/mirror');
    await change('Provisioned trust root', '/keys/root.json');
    await change('Engine release channel', 'nightly');
    await tick(BOX);
    await click('Use official QEL endpoint');
    expect(control('Source').value).toBe('https');
    expect(control('Repository').value).toBe(OFFICIAL_ORIGIN);
    // The trust root the user typed is theirs: the endpoint keeps it.
    expect(control('Provisioned trust root').value).toBe('/keys/root.json');
    expect(control('Engine release channel').value).toBe('stable');
    expect(control(BOX).checked).toBe(false);

    await tick(BOX);
    await click('Verify and save');
    expect(callsOf('set_repository_preferences')[0].preferences.source).toEqual({ kind: 'https', url: OFFICIAL_ORIGIN });
    expect(panel('Distribution repository').querySelector('[role=alert]').textContent).toBe(
      `[metadata] ${refusal.message} Review the release or persisted metadata.`,
    );
    // The message has no full stop: the guidance stands apart from it, as advice.
    const alert = panel('Distribution repository').querySelector('[role=alert]');
    expect(alert.querySelector('.failure').textContent).toBe(`[metadata] ${refusal.message}`);
    expect(alert.querySelector('.guidance').textContent).toBe('Review the release or persisted metadata.');
    expect(control('Repository').value).toBe(OFFICIAL_ORIGIN);
    expect(control('Provisioned trust root').value).toBe('/keys/root.json');
  });

  test.each([
    ['a file', '/etc/hostname', { code: 'io', message: 'distribution I/O: Not a directory: /etc/hostname/metadata' },
      'Repository', '/etc/hostname is a file, not a repository folder.'],
    ['a folder that is no repository', '/home/me',
      { code: 'not_found', message: 'distribution I/O: No such file or directory: /home/me/metadata' },
      'Repository', 'No signed repository at /home/me: it holds no "metadata" folder.'],
    ['the trust root itself', '/srv/mirror/root.json',
      { code: 'trust', message: 'trusted root must be provisioned outside the distribution repository' },
      'Repository', '/srv/mirror/root.json is a file, not a repository folder.'],
    ['a folder holding the trust root', '/keys',
      { code: 'trust', message: 'trusted root must be provisioned outside the distribution repository' },
      'Provisioned trust root', 'Keep the trust root outside the repository folder, where the repository cannot replace it.'],
    ['a name too long', `/srv/${'m'.repeat(300)}`, { code: 'io', message: 'distribution I/O: File name too long' },
      'Repository', 'This path is too long: one of its names has more than 255 characters, or the whole more than 4096.'],
  ])('a save refused for %s says so beside the field, until it is edited', async (_name, location, refusal, label, reason) => {
    scriptBridge({
      update_status: () => null,
      set_repository_preferences: () => {
        throw refusal;
      },
    });
    await render(services());
    await change('Repository', location);
    await change('Provisioned trust root', '/keys/root.json');
    await tick(BOX);
    await click('Verify and save');
    const field = control(label);
    expect(field.getAttribute('aria-invalid')).toBe('true');
    expect(document.getElementById(field.getAttribute('aria-describedby')).textContent).toBe(reason);
    expect(panel('Distribution repository').querySelector('[role=alert]')).toBeNull();
    expect(button('Verify and save').disabled).toBe(false);
    await change(label, `${field.value}x`);
    expect(control(label).getAttribute('aria-describedby')).toBeNull();
  });

  test('a saved preference fills the form, shows its anchor, and Clear repository sends null', async () => {
    const onRepositoryChange = vi.fn();
    scriptBridge({ update_status: () => null, set_repository_preferences: () => null });
    await render(services({ repository: { ...saved, channel: 'preview' }, onRepositoryChange }));
    expect(control('Repository').value).toBe('/srv/mirror');
    expect(control('Provisioned trust root').value).toBe('/keys/root.json');
    expect(control('Engine release channel').value).toBe('preview');
    expect(byText('summary', 'Saved trust anchor').closest('details').textContent).toContain(ROOT_ID);
    await click('Clear repository');
    expect(callsOf('set_repository_preferences')).toEqual([{ preferences: null }]);
    expect(onRepositoryChange.mock.calls).toEqual([[null]]);
    expect(panel('Distribution repository').querySelector('[role=status]').textContent).toBe(
      'Repository preference cleared.',
    );
  });

  test('the panel waits for the saved preference to be read', async () => {
    scriptBridge({ update_status: () => null });
    await render(services({ repositoryLoaded: false }));
    expect(byText('h2', 'Distribution repository')).toBeUndefined();
    expect(byText('h2', 'Launcher updates')).toBeDefined();
  });

  test("the official endpoint empties the saved preference's trust root, not one typed since", async () => {
    const saved = {
      source: { kind: 'local', path: '/srv/mirror' },
      trusted_root: '/keys/root.json',
      channel: 'preview',
      root_identity: ROOT_ID,
    };
    scriptBridge({ update_status: () => null });
    await render(services({ repository: saved }));
    await click('Use official QEL endpoint');
    expect(control('Provisioned trust root').value).toBe('');
    await change('Provisioned trust root', '/keys/official.json');
    await change('Source', 'local');
    await click('Use official QEL endpoint');
    expect(control('Repository').value).toBe(OFFICIAL_ORIGIN);
    expect(control('Provisioned trust root').value).toBe('/keys/official.json');
  });

  test('a preference read again never replaces what the user typed or ticked', async () => {
    const first = { source: { kind: 'local', path: '/srv/mirror' }, trusted_root: '/keys/root.json', channel: 'stable', root_identity: ROOT_ID };
    const other = { source: { kind: 'local', path: '/srv/elsewhere' }, trusted_root: '/keys/other.json', channel: 'nightly', root_identity: 'd'.repeat(64) };
    scriptBridge({ update_status: () => null });
    const props = { repository: first, repositoryLoaded: true, onRepositoryChange: () => {} };
    await render(<SettingsServices {...props} />);
    // A read of the same preference (a new object) changes nothing, the tick included.
    await tick(BOX);
    await render(<SettingsServices {...props} repository={{ ...first }} />);
    expect(control(BOX).checked).toBe(true);
    expect(byText('button', 'Use saved preference')).toBeUndefined();
    // A new preference over a typed field is offered, not forced over it.
    await change('Repository', '/srv/typed');
    await tick(BOX);
    await render(<SettingsServices {...props} repository={other} />);
    expect(control('Repository').value).toBe('/srv/typed');
    expect(control(BOX).checked).toBe(true);
    expect(panel('Distribution repository').textContent).toContain(PREFERENCE_CHANGED);
    await click('Use saved preference');
    expect(control('Repository').value).toBe('/srv/elsewhere');
    expect(control('Provisioned trust root').value).toBe('/keys/other.json');
    expect(control(BOX).checked).toBe(false);
    expect(byText('button', 'Use saved preference')).toBeUndefined();
    // Into a form the user has not touched a new preference is filled in.
    await render(<SettingsServices {...props} repository={first} />);
    expect(control('Repository').value).toBe('/srv/mirror');
    expect(byText('button', 'Use saved preference')).toBeUndefined();
  });
});

describe('launcher updates', () => {
  test('the installed version and the reason, and no control', async () => {
    const status = deferred();
    scriptBridge({ update_status: () => status.promise });
    await render(<SettingsServices repository={null} repositoryLoaded={false} onRepositoryChange={() => {}} />);
    // Not known yet is no unknown version.
    expect(panel('Launcher updates').textContent).toBe('Launcher updatesInstalled version: ');
    await act(async () => status.resolve({ enabled: false, current_version: '0.1.0', reason: REASON }));
    expect(panel('Launcher updates').textContent).toBe(`Launcher updatesInstalled version: 0.1.0${REASON}`);
    expect(panel('Launcher updates').querySelector('button')).toBeNull();
    expect(callsOf('update_status')).toEqual([{}]);
  });

  test('a failed status read is the panel error', async () => {
    scriptBridge({
      update_status: () => {
        throw { code: 'launcher_update', message: 'poisoned lock: another task failed inside' };
      },
    });
    await render(<SettingsServices repository={null} repositoryLoaded={false} onRepositoryChange={() => {}} />);
    await settle();
    expect(panel('Launcher updates').querySelector('[role=alert]').textContent).toBe(
      '[launcher_update] poisoned lock: another task failed inside',
    );
  });
});

describe('diagnostics and support', () => {
  test('export waits for a first collected report; a cancelled export shows nothing', async () => {
    let exportAnswer = deferred();
    let collectAnswer = deferred();
    scriptBridge({
      update_status: () => null,
      support_report: () => collectAnswer.promise,
      support_export: () => exportAnswer.promise,
    });
    await render(<SettingsServices repository={null} repositoryLoaded={false} onRepositoryChange={() => {}} />);
    const support = () => panel('Diagnostics and support');
    expect(button('Export fresh report').disabled).toBe(true);

    // A failed collection leaves export disabled.
    await click('Collect diagnostics');
    expect(support().textContent).toContain('Collecting or exporting diagnostics…');
    expect(button('Collect diagnostics').disabled).toBe(true);
    await act(async () => collectAnswer.reject({ code: 'storage', message: 'database is locked' }));
    expect(support().querySelector('[role=alert]').textContent).toBe(
      '[storage] database is locked Check the Launcher database and local storage.',
    );
    expect(button('Export fresh report').disabled).toBe(true);

    collectAnswer = deferred();
    await click('Collect diagnostics');
    await act(async () => collectAnswer.resolve(report));
    expect(support().querySelector('[role=alert]')).toBeNull();
    expect([...support().querySelectorAll('dt')].map((node) => node.textContent)).toEqual([
      'Launcher',
      'Platform',
      'Registry',
      'Cache',
    ]);
    expect([...support().querySelectorAll('dd')].map((node) => node.textContent)).toEqual([
      '0.1.0',
      'linux / x86_64',
      'available',
      'unavailable',
    ]);
    expect(byText('summary', 'Review shareable JSON').closest('details').querySelector('pre').textContent).toBe(
      JSON.stringify(report, null, 2),
    );
    expect(support().textContent).toContain(
      'Export collects a fresh snapshot, so counts may change. Review the saved file before sharing; nothing is uploaded automatically.',
    );

    await click('Export fresh report');
    expect(support().textContent).toContain('Collecting or exporting diagnostics…');
    await act(async () => exportAnswer.resolve({ path: '/home/u/qel-launcher-support-x.json', bytes: 912 }));
    expect(support().querySelector('[role=status]').textContent).toBe(
      'Saved 912 bytes to /home/u/qel-launcher-support-x.json',
    );

    // The next action drops the last export result first; a cancelled chooser answers null.
    exportAnswer = deferred();
    await click('Export fresh report');
    expect(support().textContent).not.toContain('Saved 912 bytes');
    await act(async () => exportAnswer.resolve(null));
    expect(support().querySelector('[role=status]')).toBeNull();
    expect(support().querySelector('[role=alert]')).toBeNull();
    expect(callsOf('support_export')).toEqual([{}, {}]);
  });
});

describe('a disabled action of the page says why beside it', () => {
  // The line a control names as its description.
  const describing = (control) => {
    const described = control.getAttribute('aria-describedby');
    return described ? document.getElementById(described).textContent : null;
  };
  const services = () => <SettingsServices repository={null} repositoryLoaded onRepositoryChange={() => {}} />;

  test('"Verify and save" waits for the origin box, and says so until it is ticked', async () => {
    scriptBridge({ update_status: () => null });
    await render(services());
    await change('Repository', '/srv/mirror');
    await change('Provisioned trust root', '/keys/root.json');
    expect(button('Verify and save').disabled).toBe(true);
    expect(describing(button('Verify and save'))).toBe(CONFIRMATION_NEEDED);
    await tick(BOX);
    expect(button('Verify and save').disabled).toBe(false);
    expect(describing(button('Verify and save'))).toBeNull();
    expect(panel('Distribution repository').textContent).not.toContain(CONFIRMATION_NEEDED);
    // An edit unticks the box, and the reason is back.
    await change('Repository', '/srv/mirror2');
    expect(describing(button('Verify and save'))).toBe(CONFIRMATION_NEEDED);
  });

  test('"Verify and save" with a blank field says which it waits for; what it says after a save is no error', async () => {
    scriptBridge({ update_status: () => null, set_repository_preferences: ({ preferences }) => ({
      ...preferences, root_identity: ROOT_ID }) });
    await render(services());
    expect(describing(button('Verify and save'))).toBe(`${LOCATION_NEEDED} ${TRUST_ROOT_NEEDED} ${CONFIRMATION_NEEDED}`);
    await change('Repository', '   ');
    await change('Provisioned trust root', '/keys/root.json');
    expect(describing(button('Verify and save'))).toBe(`${LOCATION_NEEDED} ${CONFIRMATION_NEEDED}`);
    await change('Repository', '/srv/mirror');
    await change('Provisioned trust root', ' ');
    await tick(BOX);
    expect(button('Verify and save').disabled).toBe(true);
    expect(describing(button('Verify and save'))).toBe(TRUST_ROOT_NEEDED);
    await change('Provisioned trust root', '/keys/root.json');
    await tick(BOX);
    await click('Verify and save');
    const repository = panel('Distribution repository');
    expect(repository.querySelector('[role=status]').textContent).toBe('Repository verified and saved.');
    // The save unticked the box; the form just saved is no form waiting for a tick.
    expect(describing(button('Verify and save'))).toBeNull();
    expect(repository.textContent).not.toContain(CONFIRMATION_NEEDED);
    expect(repository.querySelector('[role=alert]')).toBeNull();
    // Ticking the box again keeps what the save said; an edit leaves it behind,
    // and the box's reason is back, as guidance, not as an error.
    await tick(BOX);
    expect(repository.querySelector('[role=status]').textContent).toBe('Repository verified and saved.');
    await change('Repository', '/srv/mirror2');
    expect(repository.querySelector('[role=status]')).toBeNull();
    const note = document.getElementById(button('Verify and save').getAttribute('aria-describedby'));
    expect(note.textContent).toBe(CONFIRMATION_NEEDED);
    expect(note.classList.contains('notice')).toBe(false);
  });


  test('"Verify and save" names a refused field among every reason that holds', async () => {
    scriptBridge({ update_status: () => null });
    await render(services());
    await change('Repository', '/srv/mirror');
    await change('Provisioned trust root', 'keys/root.json');
    await tick(BOX);
    expect(button('Verify and save').disabled).toBe(true);
    expect(describing(button('Verify and save'))).toBe(TRUST_ROOT_REFUSED);
    await change('Source', 'https');
    await change('Repository', 'http://mirror.example.test/qel/');
    expect(describing(button('Verify and save'))).toBe(`${LOCATION_REFUSED} ${TRUST_ROOT_REFUSED} ${CONFIRMATION_NEEDED}`);
    await change('Provisioned trust root', '/keys/root.json');
    await tick(BOX);
    expect(describing(button('Verify and save'))).toBe(LOCATION_REFUSED);
  });

  test('"Export fresh report" says a report is collected first, until one is', async () => {
    scriptBridge({ update_status: () => null, support_report: () => report });
    await render(services());
    expect(button('Export fresh report').disabled).toBe(true);
    expect(describing(button('Export fresh report'))).toBe(COLLECT_FIRST);
    const note = document.getElementById(button('Export fresh report').getAttribute('aria-describedby'));
    expect(note.classList.contains('notice')).toBe(false);
    await click('Collect diagnostics');
    expect(button('Export fresh report').disabled).toBe(false);
    expect(describing(button('Export fresh report'))).toBeNull();
    expect(panel('Diagnostics and support').textContent).not.toContain(COLLECT_FIRST);
  });
});

describe('the support panel, at the foot of the page', () => {
  test('a collected report, an export and a failure are each brought into view', async () => {
    const shown = vi.fn();
    Element.prototype.scrollIntoView = shown;
    let collected = () => report;
    try {
      scriptBridge({
        update_status: () => null,
        support_report: () => collected(),
        support_export: () => ({ path: '/home/u/qel-launcher-support-x.json', bytes: 912 }),
        maintain_packages: () => ({ objects: [], reclaimable_bytes: 0, removed: 0 }),
      });
      await render(<SettingsServices repository={null} repositoryLoaded={false} onRepositoryChange={() => {}} />);
      const support = panel('Diagnostics and support');
      expect(shown).not.toHaveBeenCalled();
      await click('Collect diagnostics');
      expect(shown.mock.contexts).toEqual([support.querySelector('dl.summary').parentElement]);
      await click('Export fresh report');
      expect(shown.mock.contexts.at(-1)).toBe(support.querySelector('[role=status]').parentElement);
      collected = () => Promise.reject({ code: 'storage', message: 'database is locked' });
      await click('Collect diagnostics');
      expect(shown.mock.contexts.at(-1)).toBe(support.querySelector('[role=alert]').parentElement);
      expect(shown).toHaveBeenCalledTimes(3);
    } finally {
      delete Element.prototype.scrollIntoView;
    }
  });
});

describe('the page in the shell', () => {
  test('the saved preference is read once at start; a save replaces the shell copy', async () => {
    const saved = {
      source: { kind: 'local', path: '/srv/mirror' },
      trusted_root: '/keys/root.json',
      channel: 'stable',
      root_identity: ROOT_ID,
    };
    const preferences = deferred();
    scriptBridge({
      startup_snapshot: () => ({ settings: { theme: 'dark' }, diagnostics: { version: '0.1.0', paths: {} } }),
      repository_preferences: () => preferences.promise,
      engine_list: () => [],
      project_list: () => [],
      lifecycle_status: () => idleStatus,
      activation_next: () => null,
      update_status: () => ({ enabled: false, current_version: '0.1.0', reason: REASON }),
      set_repository_preferences: () => saved,
    });
    await render(<App />);
    await click('Settings');
    // Appearance, directories, then (the maintenance panel's place, then) the services.
    const headings = () => [...container.querySelectorAll('h2')].map((node) => node.textContent);
    expect(headings()).toEqual([
      'Application lifecycle',
      'Appearance',
      'Application directories',
      'Maintenance',
      'Package storage',
      'Launcher updates',
      'Diagnostics and support',
    ]);
    await act(async () => preferences.resolve(null));
    expect(headings()).toEqual([
      'Application lifecycle',
      'Appearance',
      'Application directories',
      'Maintenance',
      'Distribution repository',
      'Package storage',
      'Launcher updates',
      'Diagnostics and support',
    ]);
    await change('Repository', '/srv/mirror');
    await change('Provisioned trust root', '/keys/root.json');
    await tick(BOX);
    await click('Verify and save');
    expect(button('Clear repository')).toBeDefined();
    expect(text()).toContain(ROOT_ID);

    // Leaving and coming back: the form starts from the shell's saved copy.
    await click('Home');
    await click('Settings');
    expect(control('Repository').value).toBe('/srv/mirror');
    expect(button('Clear repository')).toBeDefined();
    expect(callsOf('repository_preferences')).toEqual([{}]);
  });
});
