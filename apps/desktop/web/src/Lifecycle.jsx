import { useState } from 'react';
import { invoke } from './bridge.js';
import { formatError } from './errors.js';
import { activityLine } from './format.js';
import { usePoll } from './usePoll.js';

// The lifecycle banner, on every page, and the "Application lifecycle" panel,
// on Settings only. Both draw the LifecycleStatus polled every second.
export function Lifecycle({ showPanel }) {
  const [status, setStatus] = useState(null);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);

  const guard = usePoll(
    'lifecycle_status',
    1000,
    (reply) => {
      setStatus(reply);
      setError((previous) => (previous?.fromPoll ? null : previous));
    },
    (failure) => setError({ text: formatError(failure), fromPoll: true }),
  );

  async function runAction(command, args) {
    if (!guard.beginAction()) return;
    setBusy(true);
    setError(null);
    let failure = null;
    try {
      await invoke(command, args);
    } catch (caught) {
      failure = caught;
    }
    let fresh = null;
    try {
      fresh = await invoke('lifecycle_status');
    } catch (caught) {
      failure ??= caught;
    }
    guard.endAction();
    if (!guard.shown) return;
    setBusy(false);
    if (fresh !== null) setStatus(fresh);
    if (failure !== null) setError({ text: formatError(failure), fromPoll: false });
  }

  const read = status !== null;
  const active = status?.active ?? [];
  const trayReady = status?.tray_ready === true;
  const closeToTray = status?.close_to_tray === true;
  const notifications = status?.notifications === true;

  return (
    <>
      {error && (
        <div className="alert error" role="alert">
          {error.text}
        </div>
      )}
      {status?.notice && <p className="notice">{status.notice}</p>}
      {active.length > 0 && (
        <section className="panel lifecycle-banner" aria-label="Launcher operations active">
          <h2>Launcher operations active</h2>
          <p>{activityLine(active)}</p>
          <p className="muted">
            Quit is blocked until operations finish. Cancellable downloads can be stopped in Downloads or
            Maintenance.
          </p>
        </section>
      )}
      {showPanel && (
        <section className="panel" aria-labelledby="lifecycle-heading">
          <h2 id="lifecycle-heading">Application lifecycle</h2>
          <p className="muted">
            Preferences apply for this Launcher session. Closing the window normally quits; optional tray mode
            keeps the current process running.
          </p>
          <label className="check">
            <input
              type="checkbox"
              checked={closeToTray}
              disabled={busy || !trayReady}
              onChange={(event) =>
                runAction('lifecycle_preferences', { closeToTray: event.target.checked, notifications })
              }
            />
            Close window to system tray
          </label>
          {read && !trayReady && <p className="muted">System tray unavailable. Normal window lifecycle retained.</p>}
          <label className="check">
            <input
              type="checkbox"
              checked={notifications}
              disabled={busy || !read}
              onChange={(event) =>
                runAction('lifecycle_preferences', { closeToTray, notifications: event.target.checked })
              }
            />
            Native download and installation notifications
          </label>
          <div className="actions">
            <button type="button" disabled={busy || !trayReady} onClick={() => runAction('lifecycle_hide', {})}>
              Hide to tray
            </button>
            <button
              type="button"
              disabled={busy || !read || active.length > 0}
              onClick={() => runAction('lifecycle_quit', {})}
            >
              Quit Launcher
            </button>
          </div>
          <p className="muted">
            Engine applications are separate processes. Quitting Launcher does not terminate them; session process
            tracking ends.
          </p>
        </section>
      )}
    </>
  );
}
