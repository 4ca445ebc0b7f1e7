import { useCallback, useState } from 'react';
import { callsOnTheirWay, commands } from './commands.js';
import { formatError } from './errors.js';
import { activityLine } from './format.js';
import { useSessions } from './sessions.js';
import { usePoll } from './usePoll.js';
import { Alert, InDock, usePageAction } from './widgets.jsx';

// A call of this page load that was answered while the last status listed an
// activity of its command as running: that activity ended before the answer came,
// so the pages that follow it are not kept busy by the old status, and the status
// is read at once. Returns the function that stops it.
function pollOnAnswer(activities, poll) {
  let before = callsOnTheirWay.get();
  return callsOnTheirWay.subscribe(() => {
    const now = callsOnTheirWay.get();
    const answered = Object.keys(before).filter((name) => (now[name] ?? 0) < before[name]);
    before = now;
    const records = activities.get().records ?? [];
    if (!answered.some((name) => records.some((record) => record.command === name && record.state === 'running')))
      return;
    activities.answer(answered);
    poll();
  });
}

// The LifecycleStatus polled every second (null until the first reply), with
// the session's activities taken from it, and the action runner of the panel's
// controls: `runAction` reads the status again after the action, also after a
// failed one; the action's own failure comes first.
function useLifecycleStatus() {
  const [status, setStatus] = useState(null);
  const { activities } = useSessions();
  // The session's activities, which the pages follow (sessions.js).
  const read = (reply) => {
    setStatus(reply);
    activities.take(reply?.recent);
  };

  // Each status asks only for the outcomes the store has not been told.
  const readStatus = useCallback(() => commands.lifecycle_status(activities.since()), [activities]);
  const guard = usePoll(
    readStatus,
    1000,
    (reply) => {
      read(reply);
      setError((previous) => (previous?.fromPoll ? null : previous));
    },
    (failure) => setError({ text: formatError(failure), fromPoll: true }),
    true,
    useCallback((poll) => pollOnAnswer(activities, poll), [activities]),
  );
  const { busy, error, run, setError } = usePageAction(guard);

  function runAction(action) {
    run(
      async () => {
        let failed = false;
        let failure;
        try {
          await action();
        } catch (caught) {
          failed = true;
          failure = caught;
        }
        try {
          const fresh = await commands.lifecycle_status(activities.since());
          if (fresh !== null) read(fresh);
        } catch (caught) {
          if (!failed) throw caught;
        }
        if (failed) throw failure;
      },
      (text) => ({ text, fromPoll: false }),
    );
  }
  return { status, busy, error, runAction };
}

// The "Application lifecycle" panel of Settings: the tray and notification
// preferences, Hide to tray and Quit Launcher.
function LifecyclePanel({ status, busy, runAction }) {
  const known = status !== null;
  const active = status?.active ?? [];
  const trayReady = status?.tray_ready === true;
  const closeToTray = status?.close_to_tray === true;
  const notifications = status?.notifications === true;
  return (
    <section className="panel" aria-labelledby="lifecycle-heading">
      <h2 id="lifecycle-heading">Application lifecycle</h2>
      <p className="muted">
        Preferences apply for this Launcher session. Closing the window normally quits; optional tray mode keeps the
        current process running.
      </p>
      <label className="check">
        <input
          type="checkbox"
          checked={closeToTray}
          disabled={busy || !trayReady}
          onChange={(event) => runAction(() => commands.lifecycle_preferences(event.target.checked, notifications))}
        />
        Close window to system tray
      </label>
      {known && !trayReady && <p className="muted">System tray unavailable. Normal window lifecycle retained.</p>}
      <label className="check">
        <input
          type="checkbox"
          checked={notifications}
          disabled={busy || !known}
          onChange={(event) => runAction(() => commands.lifecycle_preferences(closeToTray, event.target.checked))}
        />
        Native download and installation notifications
      </label>
      <div className="actions">
        <button type="button" disabled={busy || !trayReady} onClick={() => runAction(commands.lifecycle_hide)}>
          Hide to tray
        </button>
        <button
          type="button"
          disabled={busy || !known || active.length > 0}
          onClick={() => runAction(commands.lifecycle_quit)}
        >
          Quit Launcher
        </button>
      </div>
      <p className="muted">
        Engine applications are separate processes. Quitting Launcher does not terminate them; session process
        tracking ends.
      </p>
    </section>
  );
}

// The lifecycle banner, on every page, and the "Application lifecycle" panel,
// on Settings only. Both draw the LifecycleStatus polled every second.
export function Lifecycle({ showPanel }) {
  const { status, busy, error, runAction } = useLifecycleStatus();
  const active = status?.active ?? [];
  return (
    <>
      {error && <Alert>{error.text}</Alert>}
      {status?.notice && <p className="notice">{status.notice}</p>}
      {/* The banner comes and goes with the poll, beside the page's heading, in
          the header's own room, so that nothing of the page moves when it does
          and no band is kept for it under the heading while nothing runs. */}
      {active.length > 0 && (
        <InDock place="banner">
          <section className="panel lifecycle-banner" aria-label="Launcher operations active">
            <h2>Launcher operations active</h2>
            <p>{activityLine(active)}</p>
            <p className="muted">
              Quit is blocked until operations finish. Cancellable downloads can be stopped in Downloads or
              Maintenance.
            </p>
          </section>
        </InDock>
      )}
      {showPanel && <LifecyclePanel status={status} busy={busy} runAction={runAction} />}
    </>
  );
}
