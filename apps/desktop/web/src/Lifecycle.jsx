import { useState } from 'react';
import { commands } from './commands.js';
import { formatError } from './errors.js';
import { activityLine } from './format.js';
import { inheritActivities, useSessions } from './sessions.js';
import { usePoll } from './usePoll.js';
import { Alert, usePageAction } from './widgets.jsx';

// The lifecycle banner, on every page, and the "Application lifecycle" panel,
// on Settings only. Both draw the LifecycleStatus polled every second.
export function Lifecycle({ showPanel }) {
  const [status, setStatus] = useState(null);
  const { inherited } = useSessions();
  // What ran before this page load, as far as it still runs (sessions.js).
  const read = (reply) => {
    setStatus(reply);
    const previous = inherited.get();
    const next = inheritActivities(previous, reply?.active);
    if (previous === null || JSON.stringify(next) !== JSON.stringify(previous)) inherited.set(next);
  };

  const guard = usePoll(
    commands.lifecycle_status,
    1000,
    (reply) => {
      read(reply);
      setError((previous) => (previous?.fromPoll ? null : previous));
    },
    (failure) => setError({ text: formatError(failure), fromPoll: true }),
  );
  const { busy, error, run, setError } = usePageAction(guard);

  // The status is read again after the action, also after a failed one; the
  // action's own failure comes first.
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
          const fresh = await commands.lifecycle_status();
          if (fresh !== null) read(fresh);
        } catch (caught) {
          if (!failed) throw caught;
        }
        if (failed) throw failure;
      },
      (text) => ({ text, fromPoll: false }),
    );
  }

  const known = status !== null;
  const active = status?.active ?? [];
  const trayReady = status?.tray_ready === true;
  const closeToTray = status?.close_to_tray === true;
  const notifications = status?.notifications === true;

  return (
    <>
      {error && <Alert>{error.text}</Alert>}
      {status?.notice && <p className="notice">{status.notice}</p>}
      {/* The banner comes and goes with the poll; its place is always there, so that
          nothing below it moves under the pointer when it does. While nothing runs,
          an unseen banner of the same shape holds the place. */}
      <div className="banner-place">
        {active.length > 0 ? (
          <section className="panel lifecycle-banner" aria-label="Launcher operations active">
            <BannerLines activity={activityLine(active)} />
          </section>
        ) : (
          <section className="panel lifecycle-banner banner-stand-in" aria-hidden="true">
            <BannerLines activity={'\u00a0'} heading={false} />
          </section>
        )}
      </div>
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
                runAction(() => commands.lifecycle_preferences(event.target.checked, notifications))
              }
            />
            Close window to system tray
          </label>
          {known && !trayReady && <p className="muted">System tray unavailable. Normal window lifecycle retained.</p>}
          <label className="check">
            <input
              type="checkbox"
              checked={notifications}
              disabled={busy || !known}
              onChange={(event) =>
                runAction(() => commands.lifecycle_preferences(closeToTray, event.target.checked))
              }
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
      )}
    </>
  );
}

// The stand-in's heading is no heading of the page: a line of the same look.
function BannerLines({ activity, heading = true }) {
  return (
    <>
      {heading ? <h2>Launcher operations active</h2> : <p className="banner-heading">Launcher operations active</p>}
      <p>{activity}</p>
      <p className="muted">
        Quit is blocked until operations finish. Cancellable downloads can be stopped in Downloads or Maintenance.
      </p>
    </>
  );
}
