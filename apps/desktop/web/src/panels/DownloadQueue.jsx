// The download jobs section of the maintenance panel, on the Downloads page: the
// persistent download queue with its runs, cancels and requeues.
import { commands } from '../commands.js';
import { jobButtons, jobHeading, jobProgress, runStatus } from './maintenance.js';
import { MaintenancePanel, useMaintenance } from './MaintenanceSession.jsx';
import { SlotButton } from '../widgets.jsx';

export function DownloadQueue() {
  const session = useMaintenance();
  if (!session) return null;
  const { perform, action } = session;
  const runJob = (id) =>
    perform(async () => {
      const job = await commands.download_run(id, session.setTransfer);
      if (job?.state === 'failed' && job.diagnostic) action.setError(job.diagnostic);
      return runStatus(job);
    });
  return (
    <MaintenancePanel session={session}>
      {session.snapshot && (
        <QueueList
          jobs={session.snapshot.downloads ?? []}
          busy={action.busy}
          onRun={runJob}
          onCancel={session.cancelJob}
          onRecover={() =>
            perform(async () => {
              await commands.download_recover();
              return 'Abandoned jobs reconciled.';
            })
          }
          onRequeue={(id) => perform(() => commands.download_retry(id).then(() => undefined))}
        />
      )}
    </MaintenancePanel>
  );
}

// The "Persistent download queue" panel. "Cancel" is not held back by `busy`:
// it must reach a running job while "Run" waits for it.
function QueueList({ jobs, busy, onRun, onCancel, onRecover, onRequeue }) {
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
                {/* Run, Cancel and Requeue keep their slots through the job's states. */}
                <div className="actions">
                  <SlotButton shown={buttons.run} disabled={busy} onClick={() => onRun(job.id)}>
                    Run
                  </SlotButton>
                  <SlotButton
                    shown={buttons.cancel}
                    disabled={buttons.cancelDisabled}
                    onClick={() => onCancel(job.id)}
                  >
                    Cancel
                  </SlotButton>
                  <SlotButton shown={buttons.requeue} disabled={busy} onClick={() => onRequeue(job.id)}>
                    Requeue
                  </SlotButton>
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
