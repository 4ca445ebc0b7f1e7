// The download jobs section of the maintenance panel, on the Downloads page: the
// persistent download queue with its runs, cancels and requeues.
import { commands } from '../commands.js';
import { useId } from 'react';
import { followedJob, jobButtons, jobHeading, jobProgress, jobToRun, recoverStatus, runStatus } from './maintenance.js';
import { MaintenancePanel, useMaintenance } from './MaintenanceSession.jsx';
import { FieldNote, SlotButton } from '../widgets.jsx';

// Why "Run next job" waits: the queue holds no queued job. The button that queues
// one ("Queue archives only") is on the Engine page, below an installation plan.
// One short line: it fills the note's kept line and moves nothing below it.
export const NOTHING_QUEUED = 'No job is queued: queue archives on the Engine page.';

export function DownloadQueue() {
  const session = useMaintenance('downloads');
  if (!session) return null;
  const { perform, action } = session;
  const { setJobRun } = session;
  const runJob = (id) =>
    perform(async () => {
      const target = jobToRun(session.snapshot?.downloads, id);
      const ours = (change) => (run) => (run?.id === target ? { ...run, ...change } : run);
      // A run resumes from the partial the job's last run left: the row goes on
      // showing it until the first transfer says more.
      setJobRun((last) => ({ id: target, running: true, transfer: last?.id === target ? last.transfer : null }));
      try {
        const job = await commands.download_run(id, (payload) => {
          session.setTransfer(payload);
          setJobRun(ours({ transfer: payload }));
        });
        if (job?.state === 'failed' && job.diagnostic) action.setError(job.diagnostic);
        return runStatus(job);
      } finally {
        setJobRun(ours({ running: false }));
      }
    });
  // A run an earlier page load started is followed through the panel's transfer,
  // on the one job that runs.
  const jobs = session.snapshot?.downloads ?? [];
  const runningJobs = jobs.filter((job) => job.state === 'running');
  const run =
    session.jobRun ??
    (session.transfer && runningJobs.length === 1
      ? { id: runningJobs[0].id, running: true, transfer: session.transfer }
      : null);
  return (
    <MaintenancePanel session={session}>
      {session.snapshot && (
        <QueueList
          jobs={jobs.map((job) => followedJob(job, run))}
          busy={action.busy}
          onRun={runJob}
          onCancel={session.cancelJob}
          onRecover={() => perform(async () => recoverStatus(await commands.download_recover()))}
          onRequeue={(id) => perform(() => commands.download_retry(id).then(() => undefined))}
        />
      )}
    </MaintenancePanel>
  );
}

// The "Persistent download queue" panel. "Cancel" is not held back by `busy`:
// it must reach a running job while "Run" waits for it.
function QueueList({ jobs, busy, onRun, onCancel, onRecover, onRequeue }) {
  const runWhy = useId();
  const nothingQueued = !jobs.some((job) => job.state === 'queued');
  // While an action runs the busy line says why every button waits.
  const waiting = nothingQueued && !busy;
  return (
    <section className="panel" aria-labelledby="download-queue-heading">
      <h3 id="download-queue-heading">Persistent download queue</h3>
      <p className="muted">
        Queue archives from Downloads. Run one job explicitly; completed jobs do not guarantee archives are still
        cached.
      </p>
      <div className="actions">
        <button
          type="button"
          disabled={busy || nothingQueued}
          aria-describedby={waiting ? runWhy : undefined}
          onClick={() => onRun(null)}
        >
          Run next job
        </button>
        <button type="button" disabled={busy} onClick={onRecover}>
          Recover interrupted jobs
        </button>
      </div>
      <FieldNote id={runWhy} guide>
        {waiting ? NOTHING_QUEUED : null}
      </FieldNote>
      {jobs.length === 0 ? (
        <p className="muted">No download jobs.</p>
      ) : (
        <ul className="rows">
          {jobs.map((job) => {
            const buttons = jobButtons(job);
            return (
              <li key={job.id} className="row" aria-label={`Download job ${job.id}`}>
                {/* The row's texts on one line where the width allows, its bar below. */}
                <div className="row-texts">
                  <p className="row-line">
                    <strong>{jobHeading(job)}</strong>
                    <span className="muted">
                      {job.id} · Attempts: {job.attempts}
                    </span>
                    <span>{jobProgress(job)}</span>
                  </p>
                  <progress max={job.bar.total} value={job.bar.done} />
                  {job.diagnostic && <p className="muted">{job.diagnostic}</p>}
                </div>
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
