// @vitest-environment jsdom
import { act, useState } from 'react';
import { beforeEach, describe, expect, test, vi } from 'vitest';
import {
  droppedPlugins,
  EMPTY_FORM,
  formComplete,
  pluginIdRefusal,
  pluginIdValid,
  PLUGIN_ID_FORM,
  formFromRequirement,
  preparationOffers,
  readinessLabel,
  setChange,
} from '../../src/panels/dependencies.js';
import { ALREADY_REGISTERED, MANIFEST_UNREADABLE, Projects, RELOCATION_PATH_NEEDED } from '../../src/pages/Projects.jsx';
import {
  button,
  buttons,
  click,
  container,
  deferred,
  enter,
  mountPerTest,
  remount,
  render as renderPage,
  scriptBridge,
  sent as sentIn,
  settle,
} from './page.js';

mountPerTest({ settleTurns: 5 });

describe('dependency rules', () => {
  test.each([
    ['ready', 'Local preflight ready'],
    ['lock_required', 'Resolution required'],
    ['stale_lock', 'Project lock is stale'],
    ['engine_unavailable', 'Engine unavailable'],
    ['migration_required', 'Migration required'],
    ['restore_required', 'Dependencies require restoration'],
    ['incompatible_engine', 'Incompatible Engine'],
    ['something_new', 'something_new'],
    ['constructor', 'constructor'],
  ])('readiness %s reads "%s"', (state, label) => {
    expect(readinessLabel(state)).toBe(label);
  });

  test.each([
    ['an exact version, trimmed', { plugin: ' acme.a ', kind: 'exact', exact: ' 1.2.0 ' },
      { action: 'set', plugin: 'acme.a', version: { exact: '1.2.0' } }],
    ['an interval without a maximum', { plugin: 'acme.a', kind: 'range', minimum: '1.0.0', maximum: ' ' },
      { action: 'set', plugin: 'acme.a', version: { min_inclusive: '1.0.0', allow_prerelease: false } }],
    ['an interval with both bounds and pre-releases', { plugin: 'acme.a', kind: 'range', minimum: '1.0.0', maximum: '2.0.0', prerelease: true },
      { action: 'set', plugin: 'acme.a', version: { min_inclusive: '1.0.0', max_exclusive: '2.0.0', allow_prerelease: true } }],
    ['an interval without bounds', { plugin: 'acme.a', kind: 'range' },
      { action: 'set', plugin: 'acme.a', version: { allow_prerelease: false } }],
  ])('the change of %s', (_name, form, change) => {
    expect(setChange({ ...EMPTY_FORM, ...form })).toEqual(change);
  });

  test('a requirement fills the form it would be sent from again', () => {
    for (const version of [{ exact: '1.2.0' }, { min_inclusive: '1.0.0', max_exclusive: '2.0.0', allow_prerelease: true },
      { min_inclusive: '1.0.0', allow_prerelease: false }]) {
      const form = formFromRequirement({ plugin: 'acme.a', version, mode: 'required' });
      expect(setChange(form)).toEqual({ action: 'set', plugin: 'acme.a', version });
    }
    expect(formComplete({ ...EMPTY_FORM, plugin: 'acme.tools.a' })).toBe(false);
    expect(formComplete({ ...EMPTY_FORM, plugin: 'acme.tools.a', kind: 'range' })).toBe(true);
    // Not a plugin ID: refused before anything is sent.
    expect(formComplete({ ...EMPTY_FORM, plugin: 'acme.nope', kind: 'range' })).toBe(false);
    expect(formComplete({ ...EMPTY_FORM, plugin: ' ', exact: '1.0.0' })).toBe(false);
  });

  test.each([
    ['acme.store.render', true],
    ['a.b.c', true],
    ['x9-y.a1.b-c-d.e', true],
    ['acme.nope', false],
    ['Acme.store.render', false],
    ['acme..render', false],
    ['acme.store.', false],
    ['acme.store.-x', false],
    ['acme.store.x-', false],
    ['acme.store.a--b', false],
    ['acme.store.1a', false],
    ['acme.store.a_b', false],
    [`a.b.${'c'.repeat(124)}`, true],
    [`a.b.${'c'.repeat(125)}`, false],
  ])('%s is a plugin ID: %s', (text, valid) => {
    expect(pluginIdValid(text)).toBe(valid);
    expect(pluginIdRefusal(`  ${text} `)).toBe(valid ? null : PLUGIN_ID_FORM);
  });

  test('a plan drops what it no longer holds at the same version', () => {
    const before = [{ id: 'a', version: '1.0.0' }, { id: 'b', version: '1.0.0' }, { id: 'c', version: '2.0.0' }];
    const packages = { plugins: [{ id: 'a', version: '1.0.0' }, { id: 'b', version: '1.1.0' }] };
    expect(droppedPlugins(before, packages)).toEqual([{ id: 'b', version: '1.0.0' }, { id: 'c', version: '2.0.0' }]);
    expect(droppedPlugins([], packages)).toEqual([]);
  });

  test.each([
    ['ready', ['x'], true, { restore: true, repair: true, resolve: false }],
    ['ready', [], true, { restore: false, repair: false, resolve: false }],
    ['restore_required', ['x'], false, { restore: true, repair: false, resolve: false }],
    ['stale_lock', [], true, { restore: false, repair: false, resolve: true }],
    ['lock_required', [], false, { restore: false, repair: false, resolve: false }],
    ['incompatible_engine', [], true, { restore: false, repair: false, resolve: true }],
    ['migration_required', [], true, { restore: false, repair: false, resolve: false }],
  ])('%s with %j artifacts, online %s', (state, artifacts, online, offers) => {
    expect(preparationOffers({ state, artifacts }, online)).toEqual(offers);
  });
});

// ---- the page against a scripted bridge -------------------------------------

const PROJECT = {
  id: 'p1', manifest_path: '/work/Game/qelProject', name: 'Game', engine_version: '5.4.0', installation_id: null,
  favorite: false, last_launched: null, diagnostic: null,
  manifest: { id: 'p1', name: 'Game', engine_version: '5.4.0', description: 'A game' },
};
const BROKEN = {
  id: 'p2', manifest_path: '/work/Gone/qelProject', name: 'Gone', engine_version: '5.4.0', installation_id: null,
  favorite: true, last_launched: null, diagnostic: 'No such file or directory', manifest: null,
};
const ENGINES = [
  { id: 1, is_default: true, binary_dir: '/e1', build: { tools: ['editor', 'player'], source_version: '5.4.0' } },
  { id: 2, is_default: false, binary_dir: '/e2', build: { tools: ['player'], source_version: null } },
];
const READINESS = {
  installation_id: 1, state: 'lock_required', detail: null,
  requirements: [{ plugin: 'acme.store.core', version: { min_inclusive: '1.0.0', max_exclusive: '2.0.0' }, mode: 'required' }],
  resolved: [], artifacts: [], index: null,
};
const PLAN = {
  approval: 'a'.repeat(64), before: [{ id: 'acme.store.old', version: '1.0.0' }], requirements: [],
  packages: { download_bytes: 2048, installed_bytes: 4096, plugins: [{ id: 'acme.store.render', version: '1.2.0', requires: [] }] },
  index: null,
};

let calls;
let answers;
beforeEach(() => {
  answers = {
    project_list: () => [PROJECT, BROKEN],
    engine_list: () => ENGINES,
    project_dependencies: () => READINESS,
    change_project_dependencies: () => PLAN,
  };
  calls = scriptBridge(answers);
});

// The shell's side of the requests: a taken request is gone, as in the shell.
function Shell({ path = null, dependency = null, onTaken, ...props }) {
  const [projectPathRequest, setPath] = useState(path);
  const [dependencyRequest, setDependency] = useState(dependency);
  return (
    <Projects
      projectPathRequest={projectPathRequest}
      takeProjectPathRequest={() => {
        onTaken?.();
        setPath(null);
      }}
      dependencyRequest={dependencyRequest}
      takeDependencyRequest={() => {
        onTaken?.();
        setDependency(null);
      }}
      {...props}
    />
  );
}
const render = (props = {}) => renderPage(<Shell {...props} />);
const card = (name) => container.querySelector(`article[aria-label="${name}"]`);
const panel = () => container.querySelector('section[aria-label="Project dependencies"]');
const statuses = () => [...container.querySelectorAll('[role="status"]')].map((node) => node.textContent);
const field = (label, within = container) => {
  const found = [...within.querySelectorAll('label')].find(
    (node) => node.firstChild?.textContent === label || node.textContent === label);
  if (!found) {
    const named = within.querySelector(`[aria-label="${label}"]`);
    expect(named, label).toBeTruthy();
    return named;
  }
  return found.querySelector('input, select');
};
const type = (label, value, within) => enter(field(label, within), value);
const sent = (name) => sentIn(calls, name);

describe('Projects page', () => {
  test('cards show what a readable and an unreadable manifest allow', async () => {
    await render();
    const game = card('Game');
    expect(game.querySelector('h3').textContent).toBe('Game');
    expect(game.textContent).toContain('QEL 5.4.0');
    expect(game.textContent).toContain('A game');
    expect(buttons('Relocate to entered path', game)).toHaveLength(0);
    expect(button('Open Editor', game).disabled).toBe(false);

    const gone = card('Gone');
    expect(gone.querySelector('h3').textContent).toBe('Gone · Favorite');
    expect(gone.textContent).toContain('No such file or directory');
    for (const text of ['Open Editor', 'Open Player', 'Dependencies']) expect(button(text, gone).disabled).toBe(true);
    expect(button('Relocate to entered path', gone).disabled).toBe(true);
    await type('Project path', '/work/Moved');
    expect(button('Relocate to entered path', gone).disabled).toBe(false);
    answers.project_relocate = () => null;
    await click('Relocate to entered path', gone);
    expect(sent('project_relocate')).toEqual([{ id: 'p2', path: '/work/Moved' }]);

    // Only builds with an Editor can create; associations list every installation.
    expect([...field('Creation engine').options].map((o) => o.textContent)).toEqual(['Select an Editor build', '#1 · 5.4.0']);
    expect([...field('Engine association', game).options].map((o) => o.textContent)).toEqual([
      'Automatically select compatible build', '#1 · 5.4.0', '#2 · Unknown']);
    answers.project_pin = () => null;
    await type('Engine association', '2', game);
    expect(sent('project_pin')).toEqual([{ id: 'p1', installation: 2 }]);

    answers.project_open = () => ({ id: 'proc' });
    await click('Open Player', game);
    expect(sent('project_open')).toEqual([{ id: 'p1', installation: null, tool: 'player', allowUnknown: false }]);
    expect(statuses()).toContain('Process started. See Engine for session status.');

    await type('Search projects', 'GONE');
    expect(card('Game')).toBeNull();
    await type('Search projects', 'nothing');
    expect(container.textContent).toContain('No matching registered projects.');
  });

  test("an action's outcome stands when the lists read after it fail; the read says so on its own line", async () => {
    await render();
    const game = card('Game');
    answers.project_open = () => ({ id: 'proc' });
    answers.project_list = () => Promise.reject({ code: 'storage', message: 'database is locked' });
    await click('Open Editor', game);
    await settle();
    expect(statuses()).toContain('Process started. See Engine for session status.');
    const locked = [...container.querySelectorAll('[role=alert]')].filter((node) =>
      node.textContent.includes('database is locked'));
    expect(locked.map((node) => node.textContent)).toEqual([
      '[storage] database is locked Check the Launcher database and local storage.']);
    expect(card('Game').contains(locked[0])).toBe(false);
  });

  test('a card shows its favourite as the command answers, before the lists read after it', async () => {
    await render();
    const list = deferred();
    answers.project_favorite = () => null;
    answers.project_list = () => list.promise;
    await click('Favorite', card('Game'));
    expect(card('Game').querySelector('h3').textContent).toBe('Game · Favorite');
    expect(buttons('Unfavorite', card('Game'))).toHaveLength(1);
    // A refusal changes nothing on the card.
    answers.project_favorite = () => Promise.reject({ code: 'storage', message: 'database is locked' });
    await act(async () => list.resolve([{ ...PROJECT, favorite: true }, BROKEN]));
    await settle();
    await click('Unfavorite', card('Game'));
    expect(card('Game').querySelector('h3').textContent).toBe('Game · Favorite');
  });

  test('the cards keep their order under a click, and an open shows its outcome in its own card, in view', async () => {
    const shown = vi.fn();
    Element.prototype.scrollIntoView = shown;
    try {
      const order = () => [...container.querySelectorAll('article')].map((node) => node.getAttribute('aria-label'));
      await render();
      expect(order()).toEqual(['Game', 'Gone']);
      // Favourites come first in the list read again; the cards stay where they were.
      answers.project_favorite = () => null;
      answers.project_list = () => [BROKEN, { ...PROJECT, favorite: true }];
      await click('Favorite', card('Game'));
      expect(card('Game').querySelector('h3').textContent).toBe('Game · Favorite');
      expect(order()).toEqual(['Game', 'Gone']);
      // A project new to the page comes after those shown.
      const added = { ...PROJECT, id: 'p3', name: 'Added', manifest: { ...PROJECT.manifest, name: 'Added' } };
      answers.project_list = () => [added, BROKEN, { ...PROJECT, favorite: true }];
      await click('Refresh');
      expect(order()).toEqual(['Game', 'Gone', 'Added']);

      answers.project_open = () => ({ id: 'proc' });
      await click('Open Editor', card('Game'));
      const started = [...card('Game').querySelectorAll('[role="status"]')].find(
        (node) => node.textContent === 'Process started. See Engine for session status.');
      expect(started).toBeTruthy();
      expect(statuses().filter((text) => text.startsWith('Process started'))).toHaveLength(1);
      expect(shown.mock.contexts.at(-1)).toBe(started.parentElement);
      // The next action elsewhere shows its outcome at the top again.
      answers.project_import = () => Promise.reject({ code: 'not_found', message: 'none' });
      await type('Project path', '/work/none');
      await click('Import');
      expect(card('Game').querySelector('[role="alert"]')).toBeNull();
      expect(container.querySelector('[role="alert"]')).toBeTruthy();
      expect(statuses()).not.toContain('Process started. See Engine for session status.');
    } finally {
      delete Element.prototype.scrollIntoView;
    }
  });

  test('a failed import or discovery is brought into view from wherever the page was scrolled', async () => {
    const shown = vi.fn();
    Element.prototype.scrollIntoView = shown;
    try {
      const missing = { code: 'not_found', message: 'No such file or directory: /work/none' };
      answers.project_discover = () => Promise.reject(missing);
      answers.project_import = () => Promise.reject(missing);
      answers.maintain_packages = () => ({ objects: [], reclaimable_bytes: 0, removed: 0 });
      await render();
      await type('Project path', '/work/none');
      for (const [round, action] of [[1, 'Discover'], [2, 'Import']]) {
        await click(action);
        const alert = container.querySelector('[role=alert]');
        expect(alert.textContent).toBe(
          '[not_found] No such file or directory: /work/none Check that the selected item still exists.');
        expect(shown).toHaveBeenCalledTimes(round);
        expect(shown.mock.contexts.at(-1)).toBe(alert.parentElement);
        // In the panel it was asked from, not at the page's top far above it.
        expect(alert.closest('section')?.getAttribute('aria-labelledby')).toBe('import-heading');
      }
    } finally {
      delete Element.prototype.scrollIntoView;
    }
  });

  test('New project, Import and Discover say what they wait for while disabled', async () => {
    const why = (name) => {
      const described = button(name).getAttribute('aria-describedby');
      return described ? document.getElementById(described).textContent : null;
    };
    await render();
    expect(button('New project').disabled).toBe(true);
    expect(why('New project')).toBe('Select an Editor build above.');
    const path = 'Enter a project manifest, directory or discovery root above.';
    expect(why('Import')).toBe(path);
    expect(why('Discover')).toBe(path);
    await enter(field('Creation engine'), '1');
    expect(button('New project').disabled).toBe(false);
    expect(why('New project')).toBeNull();
    await type('Project path', '/work/Game');
    expect(why('Import')).toBeNull();
    expect(why('Discover')).toBeNull();
  });

  test("an unreadable project's card and a registered discovery say why their buttons wait", async () => {
    const why = (control) => {
      const described = control.getAttribute('aria-describedby');
      return described ? document.getElementById(described).textContent : null;
    };
    await render();
    const gone = card('Gone');
    for (const name of ['Open Editor', 'Open Player', 'Dependencies'])
      expect(why(button(name, gone))).toBe(`${MANIFEST_UNREADABLE} ${RELOCATION_PATH_NEEDED}`);
    expect(why(button('Relocate to entered path', gone))).toBe(`${MANIFEST_UNREADABLE} ${RELOCATION_PATH_NEEDED}`);
    await type('Project path', '/work/Moved');
    expect(why(button('Relocate to entered path', gone))).toBeNull();
    expect(why(button('Open Editor', gone))).toBe(MANIFEST_UNREADABLE);
    expect(why(button('Open Editor', card('Game')))).toBeNull();

    answers.project_discover = () => ({
      diagnostics: [],
      projects: [{ name: 'Game', manifest_path: PROJECT.manifest_path }, { name: 'Other', manifest_path: '/work/Other/qelProject' }],
    });
    await type('Project path', '/work');
    await click('Discover');
    const [registered, other] = container.querySelectorAll('[aria-label="Discovered projects"] li');
    expect(button('Import', registered).disabled).toBe(true);
    expect(why(button('Import', registered))).toBe(ALREADY_REGISTERED);
    expect(why(button('Import', other))).toBeNull();
  });

  test('New project, Import and Discover act while another action of the page runs; the pressed one waits for its answer', async () => {
    const scan = deferred();
    const imports = [];
    answers.project_create = () => null;
    answers.project_discover = () => scan.promise;
    answers.project_import = () => {
      const answer = deferred();
      imports.push(answer);
      return answer.promise;
    };
    await render();
    await type('Project path', '/work');
    await click('Discover');
    // The field's Import and New project while the discovery runs.
    await click('Import');
    expect(sent('project_import')).toEqual([{ path: '/work' }]);
    await enter(field('Creation engine'), '1');
    await click('New project');
    expect(sent('project_create')).toEqual([{ installation: 1 }]);
    // The pressed Discover is busy until its answer: a second press sends nothing.
    await click('Discover');
    expect(sent('project_discover')).toHaveLength(1);
    await act(async () =>
      scan.resolve({
        diagnostics: [],
        projects: [
          { name: 'One', manifest_path: '/work/One/qelProject' },
          { name: 'Two', manifest_path: '/work/Two/qelProject' },
        ],
      }),
    );
    await settle();
    // A discovered project's Import while the field's and another's run.
    const [one, two] = container.querySelectorAll('[aria-label="Discovered projects"] li');
    await click('Import', one);
    await click('Import', two);
    expect(sent('project_import').map((args) => args.path)).toEqual([
      '/work', '/work/One/qelProject', '/work/Two/qelProject']);
    await act(async () => imports.forEach((answer) => answer.resolve(null)));
    await settle();
  });

  test('"Create from a template" reads its inventory again once a moved project is relocated', async () => {
    const moved = { code: 'metadata', message: 'cannot inspect registered project /work/Gone: No such file or directory' };
    let inventory = () => Promise.reject(moved);
    answers.maintain_packages = () => inventory();
    answers.project_relocate = () => null;
    await render();
    const templates = () => container.querySelector('section[aria-label="Create from a template"]');
    expect(templates().querySelector('[role=alert]').textContent).toContain('cannot inspect registered project');
    inventory = () => ({ objects: [], reclaimable_bytes: 0, removed: [] });
    await type('Project path', '/work/Moved');
    await click('Relocate to entered path', card('Gone'));
    await settle(3);
    expect(templates().querySelector('[role=alert]')).toBeNull();
  });

  test('an import says when the project was registered already; a new one is listed', async () => {
    answers.project_import = () => null;
    await render();
    await type('Project path', '/work/Game');
    await click('Import');
    expect(sent('project_import')).toEqual([{ path: '/work/Game' }]);
    expect(statuses()).toContain(ALREADY_REGISTERED);
    const importPanel = container.querySelector('section[aria-labelledby="import-heading"]');
    expect(importPanel.querySelector('[role=status]').textContent).toBe(ALREADY_REGISTERED);

    const added = { ...PROJECT, id: 'p3', manifest_path: '/work/New/qelProject', name: 'New',
      manifest: { ...PROJECT.manifest, id: 'p3', name: 'New' } };
    answers.project_list = () => [PROJECT, BROKEN, added];
    await type('Project path', '/work/New');
    await click('Import');
    expect(statuses()).not.toContain(ALREADY_REGISTERED);
    expect(card('New')).toBeTruthy();
  });

  test('a failed discovery or import goes when the path field is edited', async () => {
    const missing = { code: 'not_found', message: 'No such file or directory: /work/none' };
    answers.project_discover = () => Promise.reject(missing);
    answers.project_import = () => Promise.reject(missing);
    answers.maintain_packages = () => ({ objects: [], reclaimable_bytes: 0, removed: 0 });
    await render();
    for (const action of ['Discover', 'Import']) {
      await type('Project path', '/work/none');
      await click(action);
      expect(container.querySelector('[role=alert]')).toBeTruthy();
      await type('Project path', '/work/elsewhere');
      expect(container.querySelector('[role=alert]')?.textContent ?? null).toBeNull();
    }
  });

  test('a dependency request opens a registered project only', async () => {
    let taken = 0;
    await render({ dependency: 'p9', onTaken: () => (taken += 1) });
    expect(taken).toBe(1);
    expect(statuses()).toContain(
      'This project is not registered. Import its qelProject manifest to manage its dependencies.');
    expect(panel()).toBeNull();

    remount();
    calls.length = 0;
    await render({ dependency: 'p1', onTaken: () => (taken += 1) });
    expect(taken).toBe(2);
    expect(panel()).not.toBeNull();
    expect(sent('project_dependencies')).toEqual([{ project: 'p1', installation: null }]);
  });

  test('a project-path request fills the field without importing', async () => {
    let taken = 0;
    await render({ path: { path: '/work/New', revision: 1 }, onTaken: () => (taken += 1) });
    expect(taken).toBe(1);
    expect(field('Project path').value).toBe('/work/New');
    expect(statuses()).toContain('Review the requested project path before importing.');
    const importPanel = container.querySelector('section[aria-labelledby="import-heading"]');
    expect(importPanel.querySelector('[role=status]').textContent).toBe('Review the requested project path before importing.');
    expect(sent('project_import')).toEqual([]);
  });

  test('offline, the panel offers readiness, restoration and the local environment only', async () => {
    answers.project_dependencies = () => ({
      ...READINESS, state: 'ready', resolved: [{ id: 'acme.store.core', version: '1.0.0' }],
      artifacts: [{ artifact: 'core-1.0.0-linux', manifest: { path: 'plugins/core/plugin.json' } }],
    });
    await render();
    await click('Dependencies', card('Game'));
    const p = panel();
    expect(p.textContent).toContain('Local preflight ready');
    expect(p.textContent).toContain('acme.store.core · ≥ 1.0.0, < 2.0.0 · required');
    expect(p.textContent).toContain('Locked dependency versions and artifacts');
    expect(p.textContent).toContain('plugins/core/plugin.json');
    for (const text of ['Verify and repair', 'Resolve current requirements', 'Preview requirement change', 'Edit version constraint'])
      expect(buttons(text, p)).toHaveLength(0);
    answers.prepare_project_dependencies = () => ({ project: 'p1', engine_build: 'b', artifacts: [], index: '/i.json' });
    await click('Restore offline', p);
    expect(sent('prepare_project_dependencies')).toEqual([{ project: 'p1', installation: 1, operation: 'restore', online: false }]);
    expect(statuses()).toContain('Exact locked packages restored from the local store.');
    expect(sent('project_dependencies')).toHaveLength(2);

    // The local environment needs the trust box, which a new index clears.
    await type('Local environment index', '/sdk/index.json', p);
    expect(button('Prepare local environment', p).disabled).toBe(true);
    await act(async () => field('I trust the source of these native plugin binaries.', p).click());
    expect(button('Prepare local environment', p).disabled).toBe(false);
    await type('Local environment index', '/sdk/other.json', p);
    expect(button('Prepare local environment', p).disabled).toBe(true);
  });

  // Each disabled action of the panel says every reason that holds beside it,
  // and says none once it can be pressed.
  test('the dependency panel\'s disabled actions list every reason that holds', async () => {
    answers.project_dependencies = () => ({ ...READINESS, installation_id: null, state: 'engine_unavailable' });
    await render({ repository: { channel: 'stable' } });
    await click('Dependencies', card('Game'));
    const p = panel();
    const why = (name) => {
      const described = button(name, p).getAttribute('aria-describedby');
      return described ? document.getElementById(described).textContent : null;
    };
    const engineNeeded = 'Select an Engine installation above.';
    expect(why('Preview requirement change')).toBe(`${engineNeeded} Enter the plugin ID above. Enter the exact version above.`);
    expect(why('Prepare local environment')).toBe(
      `${engineNeeded} Enter the local environment index above. Tick the box above once you trust the source of these binaries.`,
    );
    await act(async () => {
      const select = field('Engine installation', p);
      select.value = '1';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await settle(3);
    // What is not a plugin ID is said beside its field, in words about the entry.
    await type('Plugin ID', 'acme.nope', p);
    const plugin = field('Plugin ID', p);
    expect(plugin.getAttribute('aria-invalid')).toBe('true');
    expect(document.getElementById(plugin.getAttribute('aria-describedby')).textContent).toBe(PLUGIN_ID_FORM);
    expect(why('Preview requirement change')).toBe('Correct the plugin ID above. Enter the exact version above.');
    await type('Plugin ID', 'acme.store.render', p);
    expect(field('Plugin ID', p).getAttribute('aria-describedby')).toBeNull();
    expect(why('Preview requirement change')).toBe('Enter the exact version above.');
    await type('Exact version', '1.2.0', p);
    expect(button('Preview requirement change', p).disabled).toBe(false);
    expect(why('Preview requirement change')).toBeNull();

    await type('Local environment index', 'index.json', p);
    expect(why('Prepare local environment')).toBe(
      'Correct the local environment index above. Tick the box above once you trust the source of these binaries.',
    );
    await type('Local environment index', '/sdk/index.json', p);
    await act(async () => field('I trust the source of these native plugin binaries.', p).click());
    expect(button('Prepare local environment', p).disabled).toBe(false);
    expect(why('Prepare local environment')).toBeNull();
  });

  test('an index from "Choose environment index" clears the trust box as a typed one does', async () => {
    answers.pick_native_path = () => '/sdk/chosen.json';
    await render();
    await click('Dependencies', card('Game'));
    const p = panel();
    const trust = () => field('I trust the source of these native plugin binaries.', p);
    await type('Local environment index', '/sdk/index.json', p);
    await act(async () => trust().click());
    expect(button('Prepare local environment', p).disabled).toBe(false);
    await click('Choose environment index', p);
    expect(sent('pick_native_path')).toEqual([{ kind: 'plugin_environment' }]);
    expect(field('Local environment index', p).value).toBe('/sdk/chosen.json');
    expect(trust().checked).toBe(false);
    expect(button('Prepare local environment', p).disabled).toBe(true);
  });

  test('the plan of a requirement removal comes into view, inside the panel it was asked from', async () => {
    const shown = vi.fn();
    Element.prototype.scrollIntoView = shown;
    try {
      await render({ repository: { channel: 'stable' } });
      await click('Dependencies', card('Game'));
      await click('Review removal', panel());
      expect(sent('change_project_dependencies').at(-1).change).toEqual({ action: 'remove', plugin: 'acme.store.core' });
      const review = panel().querySelector('section[aria-label="Review package plan"]');
      // The review itself (in the element that holds it in view), not the panel.
      expect(shown.mock.contexts.at(-1).firstElementChild).toBe(review);
    } finally {
      delete Element.prototype.scrollIntoView;
    }
  });

  // The apply belongs to the session: a second one cannot be pressed meanwhile.
  test('an apply the page was left during keeps the panel opened again busy until it ends', async () => {
    const applied = deferred();
    answers.change_project_dependencies = ({ approval }) => (approval === null ? PLAN : applied.promise);
    await render({ repository: { channel: 'stable' }, proposedRequirement: { plugin: 'acme.store.render', version: '1.2.0' },
      clearProposedRequirement: () => {} });
    await click('Review proposed dependency', card('Game'));
    await click('Preview requirement change', panel());
    await click('Apply project requirements', panel());
    remount();
    await render({ repository: { channel: 'stable' }, dependency: 'p1' });
    expect(button('Check readiness', panel()).disabled).toBe(true);
    await act(async () => applied.resolve({ ...PLAN, index: null }));
    await settle(3);
    expect(button('Check readiness', panel()).disabled).toBe(false);
  });

  test('a reviewed change is applied with its approval; an edit or another engine drops the review', async () => {
    let cleared = 0;
    let reloads = 0;
    const projectList = answers.project_list;
    answers.project_list = () => {
      reloads += 1;
      return projectList();
    };
    await render({ repository: { channel: 'stable' }, proposedRequirement: { plugin: 'acme.store.render', version: '1.2.0' },
      clearProposedRequirement: () => (cleared += 1) });
    expect(container.textContent).toContain('Choose a project to review adding acme.store.render 1.2.0.');
    const proposal = [...container.querySelectorAll('p')].find((node) => node.textContent.startsWith('Choose a project to review'));
    expect(proposal.classList.contains('notice')).toBe(false);
    await click('Review proposed dependency', card('Game'));
    const p = panel();
    expect(field('Plugin ID', p).value).toBe('acme.store.render');
    expect(field('Exact version', p).value).toBe('1.2.0');
    expect(buttons('Resolve current requirements', p)).toHaveLength(1);

    await click('Preview requirement change', p);
    expect(sent('change_project_dependencies')).toEqual([{
      project: 'p1', installation: 1, change: { action: 'set', plugin: 'acme.store.render', version: { exact: '1.2.0' } }, approval: null,
    }]);
    expect(p.textContent).toContain('Review package plan');
    expect(p.textContent).toContain('acme.store.old 1.0.0 will no longer be selected.');

    // Editing the form drops the review.
    await type('Exact version', '1.2.1', p);
    expect(buttons('Apply project requirements', p)).toHaveLength(0);
    await type('Exact version', '1.2.0', p);
    await click('Preview requirement change', p);
    // So does choosing another engine, which also reloads readiness for it.
    await type('Engine installation', '2', p);
    expect(buttons('Apply project requirements', p)).toHaveLength(0);
    expect(sent('project_dependencies').at(-1)).toEqual({ project: 'p1', installation: 2 });
    await type('Engine installation', '1', p);
    await click('Preview requirement change', p);

    // A failed apply keeps the review for another try.
    answers.change_project_dependencies = ({ approval }) => {
      if (approval === null) return PLAN;
      throw { code: 'invalid_input', message: 'The project or signed resolution changed. Review the dependency plan again.' };
    };
    await click('Apply project requirements', p);
    expect(p.textContent).toContain('[invalid_input] The project or signed resolution changed.');
    expect(buttons('Apply project requirements', p)).toHaveLength(1);

    answers.change_project_dependencies = () => ({ ...PLAN, index: '/env/index.json' });
    const before = reloads;
    await click('Apply project requirements', p);
    expect(sent('change_project_dependencies').at(-1)).toEqual({
      project: 'p1', installation: 1, change: { action: 'set', plugin: 'acme.store.render', version: { exact: '1.2.0' } },
      approval: 'a'.repeat(64),
    });
    expect(buttons('Apply project requirements', p)).toHaveLength(0);
    expect(statuses()).toContain('Project dependencies prepared. Reopen any running Editor to activate the new selection.');
    expect(cleared).toBe(1);
    expect(reloads).toBeGreaterThan(before);

    // A removal is previewed from the requirement's own line.
    await click('Review removal', p);
    expect(sent('change_project_dependencies').at(-1)).toEqual({
      project: 'p1', installation: 1, change: { action: 'remove', plugin: 'acme.store.core' }, approval: null,
    });
  });
});
