// The maintenance panel's state and its frame. `MaintenanceSession` owns what the
// panel keeps for the whole run (the snapshot, the actions with their status
// and transfer, the fields of the engines tab and of the cache form); the shell
// mounts it once and it renders nothing. The pages mount the sections
// (EngineMaintenance, DownloadQueue, ArchiveCache), each inside `MaintenancePanel`;
// the panel is visible while a section is mounted.
//
// While visible it reads `maintenance_snapshot` at once and every 4 s; every read
// (the timer's, an action's, "Refresh", a change announced elsewhere) takes the
// guard's next number and only the newest reply counts, so hiding the panel drops
// replies on their way. An action waits for those it conflicts with, which its
// section says beside it (a job's run, say, for the one before it: the native side
// runs one at a time); the others act, each busy from its own press. A job's
// "Cancel" goes past them all, so that a running download can be stopped. Every
// action reads the snapshot again when it ends, also after a failure, and tells the
// other pages that engines, projects or jobs may have changed. A change of the
// archive cache is the one action no read overlaps (`changeCache`). A transfer's
// progress reads the snapshot too, at most once a second, so that the rows below
// it (a job's archives and bytes, the cache's partials) move with it.
//
// A "busy" refusal says that another operation held what was asked for; it goes
// when a later read finds the cache readable again.
import { useCallback, useEffect, useRef, useState } from 'react';
import { adoptProgress } from '../bridge.js';
import { busyWhile } from '../clicks.js';
import { commands } from '../commands.js';
import { formatError } from '../errors.js';
import { useActivities, useChanges, usePublish, useRelay, useSessions } from '../sessions.js';
import { Reading } from '../Reading.jsx';
import { useReadingAfter } from '../useLoad.js';
import { usePoll } from '../usePoll.js';
import { Alert, Outcome, usePageAction } from '../widgets.jsx';
import { transferLine } from './maintenance.js';

export const SNAPSHOT_INTERVAL = 4000;
export const PROGRESS_READ_INTERVAL = 1000;
// The commands of the panel's actions, and the two that report a transfer.
const MAINTENANCE_COMMANDS = Object.freeze([
  'maintenance_replace',
  'maintenance_updates',
  'maintenance_migrate',
  'maintenance_uninstall',
  'maintenance_removal',
  'maintenance_recover',
  'download_run',
  'download_recover',
  'download_retry',
  'cache_policy',
]);
const REPLACING = Object.freeze(['maintenance_replace']);
const RUNNING_JOB = Object.freeze(['download_run']);

export function MaintenanceSession({ repository = null }) {
  const { maintenance: relay } = useSessions();
  const { others, announce } = useChanges('maintenance');
  const action = usePageAction(null, MAINTENANCE_COMMANDS);
  const subject = useOutcomeSubject(action, repository);
  const reads = useSnapshotReads(action.setError, subject.shown, subject.setOutcomeSection);
  const { readSnapshot, showFailure } = reads;

  // What another page or panel changed shows here too.
  useEffect(() => {
    if (others === 0) return;
    readSnapshot().catch(showFailure);
    // Only a new change reads again; being shown reads through the poller.
  }, [others]);

  const { transfer, setTransfer, showTransfer, followed } = useTransfer(action.acting, reads, announce);
  const actions = useMaintenanceActions(action.run, reads, announce, { setTransfer, followed }, subject);
  // The download job the panel ran last, {id, running, transfer} (maintenance.js,
  // followedJob), so that its row follows the run.
  const [jobRun, setJobRun] = useState(null);
  const fields = useSectionFields();

  const session = {
    attach: subject.attach,
    snapshot: reads.snapshot,
    unread: reads.unread,
    readFailed: reads.readFailed,
    action,
    ...actions,
    readSnapshot,
    showFailure,
    showCache: reads.showCache,
    repository,
    transfer,
    setTransfer: showTransfer,
    jobRun,
    setJobRun,
    outcomeSection: subject.outcomeSection,
    tab: subject.tab,
    setTab: subject.showTab,
    dropOutcome: subject.dropOutcome,
    ...fields,
  };
  usePublish(relay, session);
  return null;
}

// Whose outcome the status and the error tell of, and when it goes. The panel is
// shown while a section is mounted (`attach`); the section shown last
// (`shownSection`) is the one whose action the outcome tells of
// (`outcomeSection`; null: a read's failure, which every section shows), so that a
// section shows only its own outcome, not one of another page.
function useOutcomeSubject(action, repository) {
  const [viewers, setViewers] = useState(0);
  const [tab, setTab] = useState('Engines');
  const shownSection = useRef(null);
  const [outcomeSection, setOutcomeSection] = useState(null);

  // An outcome tells of its subject as the user left it: the section, its tab, the
  // chosen installation and the saved repository. When one of them changes it
  // goes, unless its action still runs: then it is shown when it ends.
  const acting = useRef(false);
  acting.current = action.acting;
  const dropOutcome = useCallback(() => {
    if (acting.current) return;
    action.setError(null);
    action.setStatus(null);
  }, [action.setError, action.setStatus]);
  const knownRepository = useRef(repository);
  useEffect(() => {
    if (knownRepository.current === repository) return;
    knownRepository.current = repository;
    dropOutcome();
  }, [repository, dropOutcome]);

  // A section mounting shows the panel; the last one leaving hides it, and the
  // one leaving takes its outcome with it.
  const attach = useCallback(
    (section) => {
      shownSection.current = section;
      setViewers((count) => count + 1);
      return () => {
        setViewers((count) => count - 1);
        dropOutcome();
      };
    },
    [dropOutcome],
  );
  const showTab = useCallback(
    (name) => {
      setTab(name);
      dropOutcome();
    },
    [dropOutcome],
  );
  return { shown: viewers > 0, attach, tab, showTab, dropOutcome, shownSection, outcomeSection, setOutcomeSection };
}

// The snapshot and its reads: the poller's while the panel is `shown`, and those
// outside the timer (`readSnapshot`), each counting only while it is the newest.
// `showFailure` shows a failure as the panel's error; `describe` notes whether
// the line is a busy refusal, which goes when a later read finds the cache
// readable again.
function useSnapshotReads(setError, shown, setOutcomeSection) {
  const [snapshot, setSnapshot] = useState(null);
  // Whether the newest read that ended failed: without a snapshot the panel says
  // it is unavailable then, and reading until then.
  const [readFailed, setReadFailed] = useState(false);
  // The freshest summary of the cache the panel has had: that of the newest read
  // that told of it, also one whose reply the guard dropped, or a change's own
  // answer. What a trim freed is counted from it.
  const readOrder = useRef(0);
  const cacheSummary = useRef({ order: 0, summary: null });
  const noteCache = useCallback((order, summary) => {
    if (summary && order > cacheSummary.current.order) cacheSummary.current = { order, summary };
  }, []);

  // The line of the busy refusal shown, if the error shown is one.
  const busyRefusal = useRef(null);
  const describe = useCallback((failure) => {
    const line = formatError(failure);
    busyRefusal.current = failure?.code === 'busy' ? line : null;
    return line;
  }, []);
  const showFailure = useCallback((failure) => setError(describe(failure)), [setError, describe]);
  const applySnapshot = useCallback(
    (reply) => {
      setSnapshot(reply);
      setReadFailed(false);
      if (reply?.cache) setError((shown) => (shown !== null && shown === busyRefusal.current ? null : shown));
    },
    [setError],
  );
  // A change of the cache answers the cache's summary after it; the rows show it
  // with the change's status, not the summary from before it until a read answers.
  const showCache = useCallback((summary) => {
    if (!summary) return;
    readOrder.current += 1;
    noteCache(readOrder.current, summary);
    setSnapshot((shown) => (shown === null ? shown : { ...shown, cache: summary, cache_error: null }));
  }, []);

  // The reads on their way, each settled either way, so that a change of the
  // cache can wait for them.
  const reading = useRef(new Set());
  const readCommand = useCallback(() => {
    readOrder.current += 1;
    const order = readOrder.current;
    const reply = commands.maintenance_snapshot();
    const answered = reply.then(
      (answer) => noteCache(order, answer?.cache),
      () => undefined,
    );
    reading.current.add(answered);
    answered.then(() => reading.current.delete(answered));
    return reply;
  }, []);

  const guard = usePoll(
    readCommand,
    SNAPSHOT_INTERVAL,
    applySnapshot,
    (failure) => {
      setOutcomeSection(null);
      setReadFailed(true);
      showFailure(failure);
    },
    shown,
  );

  // A read outside the timer; its reply counts only while it is the newest.
  const readSnapshot = useCallback(async () => {
    const ticket = guard.beginPoll();
    if (ticket === null) return;
    let reply;
    try {
      reply = await readCommand();
    } catch (failure) {
      if (guard.accepts(ticket)) setReadFailed(true);
      throw failure;
    }
    if (guard.accepts(ticket)) applySnapshot(reply);
  }, [guard, readCommand, applySnapshot]);
  const unread = useReadingAfter(shown && snapshot === null && !readFailed);

  return { snapshot, unread, readFailed, guard, reading, readSnapshot, describe, showFailure, cacheSummary, showCache };
}

// The transfer the panel shows: its own action's, or that of a replacement or a
// job run an earlier page load started (`adoptProgress`). An action of the
// panel's commands that this panel does not run holds the panel's actions
// (`action.busy`); the end of any has the snapshot read again and the other
// pages told.
function useTransfer(acting, { reading, readSnapshot, showFailure }, announce) {
  const [transfer, setTransfer] = useState(null);

  // A transfer's progress, shown in the panel, with a read of the snapshot when
  // none is on its way and none began in the last PROGRESS_READ_INTERVAL.
  const lastProgressRead = useRef(-Infinity);
  const showTransfer = useCallback(
    (next) => {
      setTransfer(next);
      const now = Date.now();
      if (reading.current.size > 0 || now - lastProgressRead.current < PROGRESS_READ_INTERVAL) return;
      lastProgressRead.current = now;
      readSnapshot().catch(showFailure);
    },
    [readSnapshot, showFailure],
  );

  const elsewhere = useActivities(MAINTENANCE_COMMANDS, () => {
    announce();
    readSnapshot().catch(showFailure);
  }).running && !acting;
  const replacement = useActivities(REPLACING);
  const job = useActivities(RUNNING_JOB);
  const replacing = replacement.running && !acting;
  const runningJob = job.running && !acting;
  // A transfer taken up starts where the shell kept it, before its channel's next payload.
  const takeUp = (name, kept) => {
    if (kept !== null) setTransfer(kept);
    return adoptProgress(name, showTransfer) ?? undefined;
  };
  useEffect(() => (replacing ? takeUp('maintenance_replace', replacement.progress) : undefined), [replacing]);
  useEffect(() => (runningJob ? takeUp('download_run', job.progress) : undefined), [runningJob]);
  useEffect(() => {
    if (!elsewhere) setTransfer((shown) => (acting ? shown : null));
    // Only the end of what runs elsewhere drops its transfer.
  }, [elsewhere]);
  // Whether the transfer shown is one that runs elsewhere, taken up here.
  const followed = useRef(false);
  followed.current = replacing || runningJob;
  return { transfer, setTransfer, showTransfer, followed };
}

// The actions whose transfer the panel shows, by the names `perform` is given.
const CARRYING = Object.freeze(['job', 'replace']);

// The panel's actions: `perform` runs one, `changeCache` one that changes the
// archive cache, `cancelJob` a job's "Cancel", which goes past every action, and
// `refresh` the read of "Refresh".
function useMaintenanceActions(run, reads, announce, { setTransfer, followed }, { shownSection, setOutcomeSection }) {
  const { guard, reading, readSnapshot, describe, showFailure, cacheSummary } = reads;

  // How many actions that carry a transfer run: an action beside them leaves
  // their transfer in place.
  const carrying = useRef(0);
  // The change of the cache that runs, settled either way; none: null.
  const changing = useRef(null);

  // An action, named `what` (the section's controls wait for the names they
  // conflict with, usePageAction's `doing`): the snapshot is read again
  // afterwards. What the action answered is its outcome: the read's failure after
  // a failed action is not shown, and after one that succeeded it is shown beside
  // its status, never in its place.
  const perform = useCallback(
    (work, what = null) => {
      let readFailure = null;
      const carries = CARRYING.includes(what);
      const dropTransfer = () => {
        if (carries || (carrying.current === 0 && !followed.current)) setTransfer(null);
      };
      const action = async () => {
        setOutcomeSection(shownSection.current);
        dropTransfer();
        if (carries) carrying.current += 1;
        let failed = false;
        let failure;
        let outcome;
        try {
          outcome = await work();
        } catch (caught) {
          failed = true;
          failure = caught;
        }
        if (carries) carrying.current -= 1;
        announce();
        try {
          await readSnapshot();
        } catch (caught) {
          if (!failed) readFailure = caught;
        }
        dropTransfer();
        if (failed) {
          // The action shows the same line; this notes whether it is a busy refusal.
          describe(failure);
          throw failure;
        }
        return outcome;
      };
      return run(action, undefined, what).then(() => {
        if (readFailure !== null) showFailure(readFailure);
      });
    },
    [run, readSnapshot, announce, describe, showFailure],
  );

  // The snapshot reads the cache under the cache's maintenance lock, shared, and a
  // cache change holds it exclusive; neither waits for the other, and the one that
  // meets the other answers "Resource temporarily unavailable", which is right for
  // another process but not for the panel's own overlap. So the change begins once
  // the reads on their way have answered, no read begins while it runs (and a reply
  // that does arrive is dropped), and the action's own read follows its answer.
  // `work` is given the cache's summary as the panel has it then (null: unknown).
  const changeCache = useCallback(
    (work) => {
      const changed = perform(async () => {
        guard.beginAction();
        try {
          await Promise.all([...reading.current]);
          return await work(cacheSummary.current.summary);
        } finally {
          guard.endAction();
        }
      }, 'cache');
      changing.current = changed;
      changed.then(() => {
        if (changing.current === changed) changing.current = null;
      });
      return changed;
    },
    [perform, guard],
  );

  // "Refresh" reads the snapshot. A change of the cache holds every read while it
  // runs and reads the snapshot once it has answered: that read is the Refresh's.
  const refresh = useCallback(async () => {
    if (changing.current !== null) await changing.current;
    else await readSnapshot();
  }, [readSnapshot]);

  const cancelJob = useCallback(
    async (id) => {
      try {
        await commands.download_cancel(id);
      } catch (failure) {
        showFailure(failure);
      }
      announce();
      try {
        await readSnapshot();
      } catch (failure) {
        showFailure(failure);
      }
    },
    [readSnapshot, showFailure, announce],
  );
  return { perform, changeCache, cancelJob, refresh };
}

// The fields of the engines tab and of the cache form, kept while their pages
// are left.
function useSectionFields() {
  const [installation, setInstallation] = useState(null);
  const [budget, setBudget] = useState('50');
  const [releases, setReleases] = useState(null);
  const [destination, setDestination] = useState(null);
  const [chosenProjects, setChosenProjects] = useState([]);
  const [recovered, setRecovered] = useState(null);
  const [storageTarget, setStorageTarget] = useState('20');
  return {
    installation,
    setInstallation,
    budget,
    setBudget,
    releases,
    setReleases,
    destination,
    setDestination,
    chosenProjects,
    setChosenProjects,
    recovered,
    setRecovered,
    storageTarget,
    setStorageTarget,
  };
}

// The session, with the calling section (`section`: "engines", "downloads" or
// "storage") counted as shown while it is mounted; its status and error are the
// section's own outcome only.
export function useMaintenance(section) {
  const session = useRelay(useSessions().maintenance);
  const attach = session?.attach;
  useEffect(() => attach?.(section), [attach, section]);
  if (!session || session.outcomeSection === null || session.outcomeSection === section) return session;
  return { ...session, action: { ...session.action, status: null, error: null } };
}

// The panel's frame around a section: heading and "Refresh", the section's own
// controls (`controls`), the busy line, the transfer, the status and the error,
// in a place that keeps their room while they come and go.
// The removals that have no progress channel: their activity carries the line.
const REMOVING = Object.freeze(['maintenance_uninstall', 'maintenance_removal']);

export function MaintenancePanel({ session, controls = null, children }) {
  const { action, snapshot, transfer } = session;
  const removing = useActivities(REMOVING).progress?.line ?? null;
  return (
    <section className="panel maintenance" aria-labelledby="maintenance-heading">
      <div className="panel-head">
        <h2 id="maintenance-heading">Maintenance</h2>
        <button type="button" onClick={() => busyWhile(() => session.refresh().catch(session.showFailure))}>
          Refresh
        </button>
      </div>
      {controls}
      <div className="message-slot with-transfer">
        {action.busy && <p role="status">Operation in progress. Keep Launcher open.</p>}
        {action.busy && removing && <p className="path">{removing}</p>}
        {transfer && (
          <div className="transfer">
            <p>{transferLine(transfer)}</p>
            <progress max={Math.max(1, transfer.total)} value={transfer.received} />
          </div>
        )}
        {action.status && (
          <Outcome of={action.status}>
            <p role="status">{action.status}</p>
          </Outcome>
        )}
        {action.error && (
          <Outcome of={action.error}>
            <Alert>{action.error}</Alert>
          </Outcome>
        )}
      </div>
      {snapshot !== null ? (
        children
      ) : session.readFailed ? (
        <p className="muted">Maintenance state unavailable. Refresh to retry.</p>
      ) : (
        <Reading reading={session.unread} />
      )}
    </section>
  );
}
