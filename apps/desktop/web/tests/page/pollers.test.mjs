import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { alerts, enabled, heading, idleStatus, nav, nextPolls, pageSession, settle, until } from './harness.mjs';

const open = pageSession();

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
    const { page, bridge, untilWaiting, answerNext } = await open({ hold: ['lifecycle_status'] });
    await untilWaiting('lifecycle_status', 2);
    const banner = page.getByRole('region', { name: 'Launcher operations active' });
    await bridge('releaseNewest', 'lifecycle_status', { ok: { ...idleStatus, active: [{ label: 'Import project', count: 1 }] } });
    await banner.getByText('Import project', { exact: true }).waitFor();
    // The oldest held poll is older than the one just answered.
    await bridge('release', 'lifecycle_status', { ok: { ...idleStatus, active: [{ label: 'Forget project', count: 3 }] } });
    await settle(page);
    assert.equal(await banner.locator('p').first().textContent(), 'Import project');

    await answerNext('lifecycle_status', { error: { code: 'internal', message: 'task failed' } });
    await page.getByRole('alert').waitFor();
    assert.deepEqual(await alerts(page), ['[internal] task failed. Review local diagnostics if the failure persists.']);
    assert.equal(await banner.locator('p').first().textContent(), 'Import project');

    await answerNext('lifecycle_status', { ok: idleStatus });
    await banner.waitFor({ state: 'detached' });
    assert.deepEqual(await alerts(page), [], 'a good read clears the failed one');
    await page.close();
  });

  test('without a tray the tray controls are disabled, and Quit waits for a status and for running operations', async () => {
    const { page, bridge, answerAfter } = await open({ hold: ['lifecycle_status'] });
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

    await answerAfter('lifecycle_status', 0, {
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
    const { page, bridge, untilWaiting, answerAfter, releaseAll } = await open({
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

    // The polls that were already on their way answer during the action.
    const polls = await bridge('count', 'lifecycle_status');
    await releaseAll('lifecycle_status', { ok: { ...idleStatus, tray_ready: true, notice: 'stale notice' } });
    await settle(page, 1100);
    assert.equal(await page.getByText('stale notice').count(), 0);
    assert.equal(await bridge('count', 'lifecycle_status'), polls, 'no poll while the action runs');

    const fresh = { ...idleStatus, tray_ready: true, notifications: true };
    await bridge('release', 'lifecycle_preferences', { ok: fresh });
    await answerAfter('lifecycle_status', polls, { ok: fresh });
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
    const { page, bridge, releaseAll } = await open({
      inbox: [activation(4, { kind: 'project_plugins', id: pluginsId })],
    });
    const panel = panelOf(page);
    await panel.getByRole('heading', { name: 'Review project dependencies' }).waitFor();
    await panel.getByText('Open the registered project’s dependency page.').waitFor();

    // Acknowledged elsewhere meanwhile: the queue's front is no longer #4. No
    // poll may show that before the click, so polls wait until it is done.
    await bridge('hold', 'activation_next');
    await page.evaluate(() => window.__bridge.inbox.shift());
    await panel.getByRole('button', { name: 'Review project' }).click();
    await panel.waitFor({ state: 'detached' });
    await bridge('unhold', 'activation_next');
    await releaseAll('activation_next', { ok: null });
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
    await nextPolls(page, 'activation_next');
    assert.equal(await panel.getByRole('heading', { name: 'Review project dependencies' }).count(), 1, 'the activation stays');
    assert.equal(await panel.getByRole('alert').count(), 1, 'a later poll keeps the failure');
    assert.equal(await heading(page).textContent(), 'Home');

    // Once another activation is at the front, the failure of the old one goes.
    await page.evaluate(() => {
      const inbox = window.__bridge.inbox;
      inbox.splice(0, inbox.length, { id: 6, destination: { kind: 'project', path: '/srv/other/qelProject' } });
    });
    await panel.getByText('/srv/other/qelProject').waitFor();
    assert.equal(await panel.getByRole('alert').count(), 0);

    await bridge('clear', 'activation_acknowledge');
    await panel.getByRole('button', { name: 'Review project' }).click();
    await page.getByRole('heading', { level: 1, name: 'Projects' }).waitFor();
    assert.deepEqual(await bridge('argsOf', 'activation_acknowledge'), [{ id: 4 }, { id: 5 }, { id: 6 }]);
    await page.close();
  });

  test('a poll reply that arrives while an acknowledge is in flight is dropped', async () => {
    const { page, bridge, untilWaiting, releaseAll } = await open({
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

    const polls = await bridge('count', 'activation_next');
    await releaseAll('activation_next', { ok: activation(2, { kind: 'workspace', page: 'Samples' }) });
    await settle(page, 1100);
    assert.equal(await panel.getByText('Samples', { exact: true }).count(), 0);
    assert.equal(await bridge('count', 'activation_next'), polls, 'no poll while the acknowledge runs');

    await bridge('unhold', 'activation_next');
    await bridge('set', 'activation_next', { ok: null });
    await bridge('release', 'activation_acknowledge', { ok: true });
    await panel.waitFor({ state: 'detached' });
    await nextPolls(page, 'activation_next');
    assert.equal(await panel.count(), 0);
    assert.equal(await heading(page).textContent(), 'Home');
    await page.close();
  });
});
