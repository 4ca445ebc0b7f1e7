// The download jobs section of the maintenance panel, on the Downloads page: the
// persistent download queue with its runs, cancels and requeues.
import { commands } from '../commands.js';
import { useId } from 'react';
import { useActivities } from '../sessions.js';
import { followedJob, jobButtons, jobHeading, jobProgress, jobToRun, recoverStatus, runStatus } from './maintenance.js';
import { MaintenancePanel, useMaintenance } from './MaintenanceSession.jsx';
import { busyButton, FieldNote, SlotButton } from '../widgets.jsx';

// Why "Run next job" waits: the queue holds no queued job. The button that queues
// one ("Queue archives only") is on the Engine page, below an installation plan.
// One short line: it fills the note's kept line and moves nothing below it.
export const NOTHING_QUEUED = 'No job is queued: queue archives on the Engine page.';

// What a run of a job waits for, each by the name of the panel's action
// (`perform`), its command (an activity of it started elsewhere holds the run
// too) and what the line says. The native side runs one job at a time, and a
// recovery takes the same worker's place; a repair or upgrade downloads into the
// archive cache, one download at a time; a change of the cache holds every
// download. A requeue changes a job that does not run: it waits for nothing.
// Each line is short: it fills the note's kept line and moves nothing below it.
export const JOB_RUNS = 'A download job runs; others wait until it ends.';
export const RECOVERING = 'Interrupted jobs are being recovered; runs wait.';
export const REPLACING = 'A repair or upgrade is downloading; runs wait.';
export const CACHE_CHANGING = 'The archive cache is being changed; runs wait.';
const HOLDING = [
  ['job', 'download_run', JOB_RUNS],
  ['recover', 'download_recover', RECOVERING],
  ['replace', 'maintenance_replace', REPLACING],
  ['cache', 'cache_policy', CACHE_CHANGING],
];
const COMMAND = Object.fromEntries(HOLDING.map(([what, command]) => [what, Object.freeze([command])]));
// The recovery waits for a run and for another recovery only.
const RECOVERY_WAITS_FOR = ['job', 'recover'];

// The line of what holds the runs now (null: nothing), and whether it holds the
// recovery too.
function useHolding(doing) {
  const elsewhere = {
    job: useActivities(COMMAND.job).running,
    recover: useActivities(COMMAND.recover).running,
    replace: useActivities(COMMAND.replace).running,
    cache: useActivities(COMMAND.cache).running,
  };
  const holds = HOLDING.find(([what]) => doing.includes(what) || elsewhere[what]) ?? null;
  return { line: holds?.[2] ?? null, recovery: holds !== null && RECOVERY_WAITS_FOR.includes(holds[0]) };
}

export function DownloadQueue() {
  const session = useMaintenance('downloads');
  const holding = useHolding(session?.action.doing ?? []);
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
    }, 'job');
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
          holding={holding}
          onRun={runJob}
          onCancel={session.cancelJob}
          onRecover={() => perform(async () => recoverStatus(await commands.download_recover()), 'recover')}
          onRequeue={(id) => perform(() => commands.download_retry(id).then(() => undefined), 'requeue')}
        />
      )}
    </MaintenancePanel>
  );
}

// The "Persistent download queue" panel. `holding` (useHolding) says what the
// runs, and the recovery, wait for; the line below the panel's buttons says it,
// and else why "Run next job" has nothing to run. "Cancel" waits for nothing: it
// must reach a running job.
function QueueList({ jobs, holding, onRun, onCancel, onRecover, onRequeue }) {
  const runWhy = useId();
  const nothingQueued = !jobs.some((job) => job.state === 'queued');
  const held = holding.line !== null;
  // What holds a run is the line's first concern; nothing queued only then.
  const line = holding.line ?? (nothingQueued ? NOTHING_QUEUED : null);
  const described = (waits) => (waits && line !== null ? runWhy : undefined);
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
          {...busyButton(held, nothingQueued)}
          aria-describedby={described(held || nothingQueued)}
          onClick={() => onRun(null)}
        >
          Run next job
        </button>
        <button
          type="button"
          {...busyButton(holding.recovery)}
          aria-describedby={described(holding.recovery)}
          onClick={onRecover}
        >
          Recover interrupted jobs
        </button>
      </div>
      <FieldNote id={runWhy} guide>
        {line}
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
                  <SlotButton
                    shown={buttons.run}
                    {...busyButton(held)}
                    aria-describedby={described(held)}
                    onClick={() => onRun(job.id)}
                  >
                    Run
                  </SlotButton>
                  <SlotButton
                    shown={buttons.cancel}
                    disabled={buttons.cancelDisabled}
                    onClick={() => onCancel(job.id)}
                  >
                    Cancel
                  </SlotButton>
                  <SlotButton shown={buttons.requeue} onClick={() => onRequeue(job.id)}>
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
