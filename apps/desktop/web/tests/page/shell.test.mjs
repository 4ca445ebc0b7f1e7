import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { idleStatus, launchBrowser, openPage, serveDist, settle, snapshot } from './harness.mjs';

const PAGES = ['Home', 'Projects', 'Engine', 'Plugins', 'Samples', 'Downloads', 'Settings'];

let server;
let browser;

before(async () => {
  server = await serveDist();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const open = (scenario) => openPage(browser.context, server.url, scenario);
const heading = (page) => page.getByRole('heading', { level: 1 });
const theme = (page) => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
const alerts = (page) => page.getByRole('alert').allTextContents();
// Waits until `predicate` holds for the element of `locator`.
const until = async (locator, predicate) => locator.page().waitForFunction(predicate, await locator.elementHandle());
const enabled = (element) => !element.disabled;
const nav = (page, name) => page.getByRole('navigation', { name: 'Workspace' }).getByRole('button', { name, exact: true });

const installation = (id, version, isDefault = false) => ({
  id,
  binary_dir: `/engines/${id}/Output/Bin`,
  sdk_root: null,
  is_default: isDefault,
  managed: false,
  build: { binary_dir: `/engines/${id}/Output/Bin`, sdk_root: null, source_version: version, configuration: null, tools: ['editor'] },
  diagnostic: null,
});

const project = (n, extra = {}) => ({
  id: `00000000-0000-4000-8000-00000000000${n}`,
  manifest_path: `/p/${n}/qelProject`,
  name: `Project ${n}`,
  engine_version: '5.2.0',
  installation_id: null,
  favorite: false,
  last_launched: null,
  manifest: { id: `00000000-0000-4000-8000-00000000000${n}`, name: `Project ${n}`, description: '', engine_version: '5.2.0' },
  diagnostic: null,
  ...extra,
});

describe('start-up', () => {
  test('before the snapshot answers the theme is "system" and the header shows "Launcher"; then settings and diagnostics apply and the preference is read', async () => {
    const { page, bridge, untilWaiting, errors } = await open({ hold: ['startup_snapshot'] });
    await untilWaiting('startup_snapshot');
    assert.equal(await heading(page).textContent(), 'Home');
    assert.equal(await theme(page), 'system');
    assert.equal(await page.locator('.version').textContent(), 'Launcher');
    assert.equal(await bridge('count', 'repository_preferences'), 0, 'preferences wait for the snapshot');
    assert.deepEqual(
      await page.getByRole('navigation', { name: 'Workspace' }).getByRole('button').allTextContents(),
      PAGES,
    );
    assert.equal(await nav(page, 'Home').getAttribute('aria-current'), 'page');
    assert.equal(await page.locator('.brand').textContent(), 'QEL LAUNCHER');
    await page.getByText('QEL Technologies', { exact: true }).waitFor();
    await page.getByText('QEL TECHNOLOGIES', { exact: true }).waitFor();

    await bridge('release', 'startup_snapshot', { ok: snapshot('light') });
    await page.getByText('v0.1.0', { exact: true }).waitFor();
    assert.equal(await theme(page), 'light');
    await page.waitForFunction(() => window.__bridge.count('repository_preferences') === 1);
    const order = await bridge('order');
    assert.ok(order.indexOf('repository_preferences') > order.indexOf('startup_snapshot'));
    assert.ok(order.includes('engine_list') && order.includes('project_list'), 'Home loads both lists');
    await page.getByText('Import a project or create one to get started.').waitFor();
    await page.getByText('Install an Engine release from a trusted repository or register a local build.').waitFor();
    assert.deepEqual(await alerts(page), []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('failures become the shell error as one line; the preference is read even after a failed snapshot', async () => {
    const { page, bridge, untilWaiting } = await open({
      replies: { startup_snapshot: { error: { code: 'storage', message: 'database operation failed: no settings row' } } },
      hold: ['repository_preferences'],
    });
    await untilWaiting('repository_preferences');
    assert.deepEqual(await alerts(page), [
      '[storage] database operation failed: no settings row Check the Launcher database and local storage.',
    ]);
    assert.equal(await page.locator('.version').textContent(), 'Launcher');
    assert.equal(await theme(page), 'system');
    await bridge('release', 'repository_preferences', { error: 'Command repository_preferences not found' });
    await page.getByRole('alert').filter({ hasText: 'Command repository_preferences not found' }).waitFor();
    assert.deepEqual(await alerts(page), ['Command repository_preferences not found']);
    await page.close();
  });

  test('a page without the root element stops with "Missing application root" and calls nothing', async () => {
    const { page, bridge, errors } = await open({ rewriteHtml: (html) => html.replace('<div id="root"></div>', '') });
    await page.waitForFunction(() => document.readyState === 'complete');
    await settle(page);
    assert.deepEqual(errors.map((error) => error.message), ['Missing application root']);
    assert.deepEqual(await bridge('order'), []);
    await page.close();
  });
});

describe('theme', () => {
  const DARK = 'rgb(18, 20, 24)';
  const LIGHT = 'rgb(241, 243, 246)';
  for (const [stored, desktop, background] of [
    ['dark', 'light', DARK],
    ['light', 'dark', LIGHT],
    ['system', 'light', LIGHT],
    ['system', 'dark', DARK],
  ]) {
    test(`the stored theme "${stored}" on a ${desktop} desktop gives the ${background === DARK ? 'dark' : 'light'} scheme`, async () => {
      const { page } = await open({ replies: { startup_snapshot: { ok: snapshot(stored) } }, colorScheme: desktop });
      await page.getByText('v0.1.0', { exact: true }).waitFor();
      assert.equal(await theme(page), stored);
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), background);
      await page.close();
    });
  }
});

describe('Home and page loading', () => {
  test('Home shows the first five projects and every installation, and its buttons switch pages', async () => {
    const launched = Date.UTC(2026, 10, 3, 12) / 1000;
    const projects = [
      project(1, { last_launched: launched }),
      project(2, { manifest: null, diagnostic: 'Project manifest exceeds 1 MiB', name: 'Registry name' }),
      project(3, { manifest: { ...project(3).manifest, name: 'Renamed in manifest' } }),
      project(4),
      project(5),
      project(6),
    ];
    const { page } = await open({
      replies: {
        project_list: { ok: projects },
        engine_list: { ok: [installation(2, '5.2.0', true), installation(9, null), { ...installation(11, null), build: null, diagnostic: 'gone' }] },
      },
    });
    const recent = page.getByRole('region', { name: 'Recent projects' });
    await recent.getByText('Project 5').waitFor();
    const rows = await recent.locator('li').allTextContents();
    const date = await page.evaluate((seconds) => new Date(seconds * 1000).toLocaleDateString(), launched);
    assert.deepEqual(rows, [
      `Project 1 Last opened ${date}Project readiness`,
      'Registry nameProject readiness',
      'Renamed in manifestProject readiness',
      'Project 4Project readiness',
      'Project 5Project readiness',
    ]);
    assert.deepEqual(await page.getByRole('region', { name: 'Engine installations' }).locator('li').allTextContents(), [
      'QEL 5.2.0 · Default',
      'Engine #9',
      'Engine #11',
    ]);

    await recent.getByRole('button', { name: 'Project readiness' }).nth(2).click();
    await page.getByRole('heading', { level: 1, name: 'Projects' }).waitFor();
    await nav(page, 'Home').click();
    await page.getByRole('button', { name: 'Manage Engine' }).click();
    await page.getByRole('heading', { level: 1, name: 'Engine' }).waitFor();
    await nav(page, 'Home').click();
    await page.getByRole('button', { name: 'Manage projects' }).click();
    await page.getByRole('heading', { level: 1, name: 'Projects' }).waitFor();
    assert.equal(await nav(page, 'Projects').getAttribute('aria-current'), 'page');
    assert.equal(await nav(page, 'Home').getAttribute('aria-current'), null);
    await page.close();
  });

  test('each page asks for the engine list on Home, Plugins and Samples and for projects on Home only', async () => {
    const { page, bridge } = await open();
    await page.waitForFunction(() => window.__bridge.count('project_list') === 1);
    for (const [name, engines, projects] of [
      ['Projects', 0, 0],
      ['Engine', 0, 0],
      ['Plugins', 1, 0],
      ['Samples', 1, 0],
      ['Downloads', 0, 0],
      ['Settings', 0, 0],
      ['Home', 1, 1],
    ]) {
      const before = [await bridge('count', 'engine_list'), await bridge('count', 'project_list')];
      await nav(page, name).click();
      await page.getByRole('heading', { level: 1, name }).waitFor();
      await settle(page, 100);
      assert.deepEqual(
        [(await bridge('count', 'engine_list')) - before[0], (await bridge('count', 'project_list')) - before[1]],
        [engines, projects],
        name,
      );
    }
    await page.close();
  });

  test('replies and failures that arrive after the page changed again are dropped', async () => {
    const { page, bridge, untilWaiting } = await open({ hold: ['engine_list', 'project_list'] });
    await untilWaiting('engine_list');
    await untilWaiting('project_list');
    await nav(page, 'Projects').click();
    await nav(page, 'Home').click();
    await untilWaiting('engine_list', 2);
    await untilWaiting('project_list', 2);

    // The first Home's answers come now, after the page left and came back.
    await bridge('release', 'engine_list', { error: { code: 'io', message: 'late failure' } });
    await bridge('release', 'project_list', { ok: [project(7)] });
    await settle(page);
    assert.deepEqual(await alerts(page), []);
    assert.equal(await page.getByText('Project 7').count(), 0);
    await page.getByText('Import a project or create one to get started.').waitFor();

    await bridge('release', 'engine_list', { ok: [installation(3, '5.3.0', true)] });
    await bridge('release', 'project_list', { ok: [project(8)] });
    await page.getByText('QEL 5.3.0 · Default').waitFor();
    await page.getByText('Project 8').waitFor();
    assert.equal(await page.getByText('Project 7').count(), 0);

    // A failure that is not late is shown.
    await bridge('unhold', 'engine_list');
    await bridge('set', 'engine_list', { error: { code: 'storage', message: 'database operation failed: locked' } });
    await nav(page, 'Plugins').click();
    await page.getByRole('alert').waitFor();
    assert.deepEqual(await alerts(page), [
      '[storage] database operation failed: locked Check the Launcher database and local storage.',
    ]);
    await page.close();
  });
});

describe('lifecycle banner and panel', () => {
  test('the banner lists running labels with counts and the notice on every page', async () => {
    const busy = {
      ...idleStatus,
      active: [{ label: 'Install engine', count: 1 }, { label: 'Verify engine files', count: 2 }],
      notice: 'Quit blocked while Launcher operations are active. Wait for completion or cancel a cancellable download.',
    };
    const { page, bridge } = await open({ replies: { lifecycle_status: { ok: busy } } });
    const banner = page.getByRole('region', { name: 'Launcher operations active' });
    await banner.waitFor();
    assert.deepEqual(await banner.locator('p').allTextContents(), [
      'Install engine · Verify engine files (2)',
      'Quit is blocked until operations finish. Cancellable downloads can be stopped in Downloads or Maintenance.',
    ]);
    await page.getByText(busy.notice).waitFor();
    assert.equal(await page.getByText('Application lifecycle').count(), 0, 'the panel is only on Settings');
    await nav(page, 'Downloads').click();
    await banner.waitFor();

    await bridge('set', 'lifecycle_status', { ok: idleStatus });
    await banner.waitFor({ state: 'detached' });
    assert.equal(await page.getByText(busy.notice).count(), 0);
    await page.close();
  });

  test('a poll answered after a newer poll is dropped, and a failed poll keeps the last good status', async () => {
    const { page, bridge, untilWaiting } = await open({ hold: ['lifecycle_status'] });
    await untilWaiting('lifecycle_status', 2);
    const banner = page.getByRole('region', { name: 'Launcher operations active' });
    await bridge('releaseNewest', 'lifecycle_status', { ok: { ...idleStatus, active: [{ label: 'Import project', count: 1 }] } });
    await banner.getByText('Import project', { exact: true }).waitFor();
    await bridge('release', 'lifecycle_status', { ok: { ...idleStatus, active: [{ label: 'Forget project', count: 3 }] } });
    await settle(page);
    assert.equal(await banner.locator('p').first().textContent(), 'Import project');

    await untilWaiting('lifecycle_status');
    await bridge('release', 'lifecycle_status', { error: { code: 'internal', message: 'task failed' } });
    await page.getByRole('alert').waitFor();
    assert.deepEqual(await alerts(page), ['[internal] task failed Review local diagnostics if the failure persists.']);
    assert.equal(await banner.locator('p').first().textContent(), 'Import project');

    await untilWaiting('lifecycle_status');
    await bridge('release', 'lifecycle_status', { ok: idleStatus });
    await banner.waitFor({ state: 'detached' });
    assert.deepEqual(await alerts(page), [], 'a good read clears the failed one');
    await page.close();
  });

  test('without a tray the tray controls are disabled, and Quit waits for a status and for running operations', async () => {
    const { page, bridge, untilWaiting } = await open({ hold: ['lifecycle_status'] });
    await nav(page, 'Settings').click();
    const panel = page.getByRole('region', { name: 'Application lifecycle' });
    await panel.waitFor();
    const closeBox = panel.getByRole('checkbox', { name: 'Close window to system tray' });
    const notifyBox = panel.getByRole('checkbox', { name: 'Native download and installation notifications' });
    const hide = panel.getByRole('button', { name: 'Hide to tray' });
    const quit = panel.getByRole('button', { name: 'Quit Launcher' });
    // Nothing read yet.
    assert.equal(await quit.isDisabled(), true);
    assert.equal(await notifyBox.isDisabled(), true);
    assert.equal(await panel.getByText('System tray unavailable. Normal window lifecycle retained.').count(), 0);

    await untilWaiting('lifecycle_status');
    await bridge('release', 'lifecycle_status', {
      ok: { ...idleStatus, active: [{ label: 'Run download job', count: 1 }] },
    });
    await panel.getByText('System tray unavailable. Normal window lifecycle retained.').waitFor();
    assert.equal(await closeBox.isDisabled(), true);
    assert.equal(await hide.isDisabled(), true);
    assert.equal(await notifyBox.isDisabled(), false);
    assert.equal(await quit.isDisabled(), true, 'an operation is running');

    await bridge('unhold', 'lifecycle_status');
    await bridge('set', 'lifecycle_status', { ok: { ...idleStatus, tray_ready: true, close_to_tray: true } });
    await until(quit, enabled);
    assert.equal(await closeBox.isDisabled(), false);
    assert.equal(await closeBox.isChecked(), true);
    assert.equal(await hide.isDisabled(), false);
    assert.equal(await panel.getByText('System tray unavailable. Normal window lifecycle retained.').count(), 0);
    await panel.getByText(
      'Engine applications are separate processes. Quitting Launcher does not terminate them; session process tracking ends.',
    ).waitFor();
    await page.close();
  });

  test('an action disables the controls, drops a poll reply that was on its way, then shows its own fresh read', async () => {
    const { page, bridge, untilWaiting } = await open({
      replies: { lifecycle_status: { ok: { ...idleStatus, tray_ready: true } } },
    });
    await nav(page, 'Settings').click();
    const panel = page.getByRole('region', { name: 'Application lifecycle' });
    const notifyBox = panel.getByRole('checkbox', { name: 'Native download and installation notifications' });
    await until(notifyBox, enabled);
    await bridge('hold', 'lifecycle_status');
    await untilWaiting('lifecycle_status');
    await bridge('hold', 'lifecycle_preferences');
    await notifyBox.click();
    await untilWaiting('lifecycle_preferences');
    assert.equal(await notifyBox.isDisabled(), true);
    assert.equal(await panel.getByRole('button', { name: 'Hide to tray' }).isDisabled(), true);

    // The poll that was already on its way answers during the action.
    await bridge('release', 'lifecycle_status', { ok: { ...idleStatus, tray_ready: true, notice: 'stale notice' } });
    await settle(page);
    assert.equal(await page.getByText('stale notice').count(), 0);
    assert.equal(await bridge('waiting', 'lifecycle_status'), 0, 'no poll while the action runs');

    const fresh = { ...idleStatus, tray_ready: true, notifications: true };
    await bridge('release', 'lifecycle_preferences', { ok: fresh });
    await untilWaiting('lifecycle_status');
    await bridge('release', 'lifecycle_status', { ok: fresh });
    await until(notifyBox, (element) => element.checked);
    assert.equal(await notifyBox.isDisabled(), false);
    assert.deepEqual(await bridge('argsOf', 'lifecycle_preferences'), [{ closeToTray: false, notifications: true }]);
    await page.close();
  });

  test('a refused quit shows the lifecycle error without guidance and the notice of the re-read status', async () => {
    const notice = 'Quit blocked while Launcher operations are active. Wait for completion or cancel a cancellable download.';
    const { page, bridge } = await open({
      replies: {
        lifecycle_status: { ok: idleStatus },
        lifecycle_quit: { error: { code: 'lifecycle', message: 'Quit blocked while Launcher operations are active' } },
      },
    });
    await nav(page, 'Settings').click();
    const quit = page.getByRole('button', { name: 'Quit Launcher' });
    await until(quit, enabled);
    await bridge('set', 'lifecycle_status', { ok: { ...idleStatus, notice } });
    await quit.click();
    await page.getByRole('alert').waitFor();
    assert.deepEqual(await alerts(page), ['[lifecycle] Quit blocked while Launcher operations are active']);
    await page.getByText(notice).waitFor();
    assert.equal(await bridge('count', 'lifecycle_quit'), 1);
    await page.close();
  });
});

const activation = (id, destination) => ({ id, destination });
const panelOf = (page) => page.getByRole('region', { name: 'External activation' });

describe('activation panel', () => {
  test('two queued: the oldest shows; after Dismiss the next poll shows the second, which opens its page', async () => {
    const { page, bridge } = await open({
      inbox: [
        activation(1, { kind: 'project', path: '/home/u/game/qelProject' }),
        activation(2, { kind: 'workspace', page: 'Downloads' }),
      ],
    });
    const panel = panelOf(page);
    await panel.getByRole('heading', { name: 'Project open request' }).waitFor();
    await panel.getByText('/home/u/game/qelProject').waitFor();
    assert.deepEqual(await panel.getByRole('button').allTextContents(), ['Review project', 'Dismiss']);

    await panel.getByRole('button', { name: 'Dismiss' }).click();
    await panel.getByRole('heading', { name: 'Workspace navigation request' }).waitFor();
    await panel.getByText('Downloads', { exact: true }).waitFor();
    assert.equal(await heading(page).textContent(), 'Home', 'Dismiss only acknowledges');

    await panel.getByRole('button', { name: 'Open workspace' }).click();
    await page.getByRole('heading', { level: 1, name: 'Downloads' }).waitFor();
    assert.equal(await nav(page, 'Downloads').getAttribute('aria-current'), 'page');
    await panel.waitFor({ state: 'detached' });
    assert.deepEqual(await bridge('argsOf', 'activation_acknowledge'), [{ id: 1 }, { id: 2 }]);
    await page.close();
  });

  test('opening each kind of destination switches to its page', async () => {
    const { page, bridge } = await open({
      inbox: [
        activation(1, { kind: 'project', path: '/srv/game/qelProject' }),
        activation(2, { kind: 'workspace', page: 'Settings' }),
        activation(3, { kind: 'project_plugins', id: '0123abcd-0000-4000-8000-00000000abcd' }),
        activation(4, { kind: 'workspace', page: 'Engine' }),
      ],
    });
    const panel = panelOf(page);
    for (const [title, button, destination] of [
      ['Project open request', 'Review project', 'Projects'],
      ['Workspace navigation request', 'Open workspace', 'Settings'],
      ['Review project dependencies', 'Review project', 'Projects'],
      ['Workspace navigation request', 'Open workspace', 'Engine'],
    ]) {
      await panel.getByRole('heading', { name: title }).waitFor();
      await panel.getByRole('button', { name: button }).click();
      await page.getByRole('heading', { level: 1, name: destination }).waitFor();
    }
    await panel.waitFor({ state: 'detached' });
    assert.deepEqual(await bridge('argsOf', 'activation_acknowledge'), [{ id: 1 }, { id: 2 }, { id: 3 }, { id: 4 }]);
    await page.close();
  });

  test('project destinations open Projects; a false answer clears without navigating; a failure keeps the activation', async () => {
    const pluginsId = '0123abcd-0000-4000-8000-00000000abcd';
    const { page, bridge } = await open({
      inbox: [activation(4, { kind: 'project_plugins', id: pluginsId })],
    });
    const panel = panelOf(page);
    await panel.getByRole('heading', { name: 'Review project dependencies' }).waitFor();
    await panel.getByText('Open the registered project’s dependency page.').waitFor();

    // Acknowledged elsewhere meanwhile: the queue's front is no longer #4.
    await page.evaluate(() => window.__bridge.inbox.shift());
    await panel.getByRole('button', { name: 'Review project' }).click();
    await panel.waitFor({ state: 'detached' });
    await settle(page);
    assert.equal(await heading(page).textContent(), 'Home');

    await page.evaluate(
      (id) => window.__bridge.inbox.push({ id: 5, destination: { kind: 'project_plugins', id } }),
      pluginsId,
    );
    await bridge('set', 'activation_acknowledge', {
      error: { code: 'platform', message: 'poisoned lock: another task failed inside' },
    });
    await panel.getByRole('button', { name: 'Review project' }).click();
    await panel.getByRole('alert').waitFor();
    assert.deepEqual(await panel.getByRole('alert').allTextContents(), ['[platform] poisoned lock: another task failed inside']);
    await settle(page, 1200);
    assert.equal(await panel.getByRole('heading', { name: 'Review project dependencies' }).count(), 1, 'the activation stays');
    assert.equal(await panel.getByRole('alert').count(), 1, 'a later poll keeps the failure');
    assert.equal(await heading(page).textContent(), 'Home');

    await bridge('clear', 'activation_acknowledge');
    await panel.getByRole('button', { name: 'Review project' }).click();
    await page.getByRole('heading', { level: 1, name: 'Projects' }).waitFor();
    assert.deepEqual(await bridge('argsOf', 'activation_acknowledge'), [{ id: 4 }, { id: 5 }, { id: 5 }]);
    await page.close();
  });

  test('a poll reply that arrives while an acknowledge is in flight is dropped', async () => {
    const { page, bridge, untilWaiting } = await open({
      inbox: [activation(1, { kind: 'workspace', page: 'Engine' })],
    });
    const panel = panelOf(page);
    await panel.getByText('Engine', { exact: true }).waitFor();
    await bridge('hold', 'activation_next');
    await untilWaiting('activation_next');
    await bridge('hold', 'activation_acknowledge');
    await panel.getByRole('button', { name: 'Dismiss' }).click();
    await untilWaiting('activation_acknowledge');
    assert.equal(await panel.getByRole('button', { name: 'Dismiss' }).isDisabled(), true);
    assert.equal(await panel.getByRole('button', { name: 'Open workspace' }).isDisabled(), true);

    await bridge('release', 'activation_next', { ok: activation(2, { kind: 'workspace', page: 'Samples' }) });
    await settle(page);
    assert.equal(await panel.getByText('Samples', { exact: true }).count(), 0);
    assert.equal(await bridge('waiting', 'activation_next'), 0, 'no poll while the acknowledge runs');

    await bridge('unhold', 'activation_next');
    await bridge('set', 'activation_next', { ok: null });
    await bridge('release', 'activation_acknowledge', { ok: true });
    await panel.waitFor({ state: 'detached' });
    await settle(page, 1200);
    assert.equal(await panel.count(), 0);
    assert.equal(await heading(page).textContent(), 'Home');
    await page.close();
  });
});
