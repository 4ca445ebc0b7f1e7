// The Downloads page. Its content is the maintenance panel's download section
// (panels/Maintenance.jsx), which stays mounted for the whole run so that a
// running job keeps its progress when the page is left; this module draws that
// section, and the page itself adds nothing of its own.
import { jobButtons, jobHeading, jobProgress } from '../panels/maintenance.js';

export function Downloads() {
  return null;
}

// The "Persistent download queue" panel. "Cancel" is not held back by `busy`:
// it must reach a running job while "Run" waits for it.
export function DownloadQueue({ jobs, busy, onRun, onCancel, onRecover, onRequeue }) {
  return (
    <section className="panel" aria-labelledby="download-queue-heading">
      <h3 id="download-queue-heading">Persistent download queue</h3>
      <p className="muted">
        Queue archives from Downloads. Run one job explicitly; completed jobs do not guarantee archives are still
        cached.
      </p>
      <div className="actions">
        <button type="button" disabled={busy} onClick={() => onRun(null)}>
          Run next job
        </button>
        <button type="button" disabled={busy} onClick={onRecover}>
          Recover interrupted jobs
        </button>
      </div>
      {jobs.length === 0 ? (
        <p className="muted">No download jobs.</p>
      ) : (
        <ul className="rows">
          {jobs.map((job) => {
            const buttons = jobButtons(job);
            return (
              <li key={job.id} className="row" aria-label={`Download job ${job.id}`}>
                <strong>{jobHeading(job)}</strong>
                <span className="muted">
                  {job.id} · Attempts: {job.attempts}
                </span>
                <span>{jobProgress(job)}</span>
                <progress max={Math.max(1, job.total_archives)} value={job.completed_archives} />
                {job.diagnostic && <span className="muted">{job.diagnostic}</span>}
                <div className="actions">
                  {buttons.run && (
                    <button type="button" disabled={busy} onClick={() => onRun(job.id)}>
                      Run
                    </button>
                  )}
                  {buttons.cancel && (
                    <button type="button" disabled={buttons.cancelDisabled} onClick={() => onCancel(job.id)}>
                      Cancel
                    </button>
                  )}
                  {buttons.requeue && (
                    <button type="button" disabled={busy} onClick={() => onRequeue(job.id)}>
                      Requeue
                    </button>
                  )}
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
