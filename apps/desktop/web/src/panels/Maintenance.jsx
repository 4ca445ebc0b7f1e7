// The maintenance panel: one component, mounted for the whole run, that shows
// one section by page (the engines tabs on Engine, the download queue on
// Downloads, the archive cache on Settings) and is hidden elsewhere.
//
// While shown it reads `maintenance_snapshot` at once and every 4 s; every read
// (the timer's, an action's, "Refresh") takes the guard's next number and only
// the newest reply counts, so hiding the panel drops replies on their way. One
// action runs at a time; only a job's "Cancel" goes past that, so that a
// running download can be stopped while "Run" waits for it. Every action reads
// the snapshot again when it ends, also after a failure.
import { useCallback, useRef, useState } from 'react';
import { commands } from '../commands.js';
import { formatError } from '../errors.js';
import { DownloadQueue } from '../pages/Downloads.jsx';
import { usePoll } from '../usePoll.js';
import { Alert, usePageAction } from '../widgets.jsx';
import {
  budgetBytes,
  cacheRows,
  engineChoiceLabel,
  managedEngines,
  pinnedProjects,
  removalActions,
  replacementStatus,
  runStatus,
  SECTIONS,
  sourceRecord,
  storageTargetBytes,
  transferLine,
} from './maintenance.js';

export const SNAPSHOT_INTERVAL = 4000;

export function Maintenance({ page, repository = null }) {
  const section = SECTIONS[page] ?? null;
  const shown = section !== null;
  const [snapshot, setSnapshot] = useState(null);
  const [tab, setTab] = useState('Engines');
  const [transfer, setTransfer] = useState(null);
  const [confirmation, setConfirmation] = useState(null);
  const [installation, setInstallation] = useState(null);
  const [budget, setBudget] = useState('50');
  const [releases, setReleases] = useState(null);
  const [destination, setDestination] = useState(null);
  const [chosenProjects, setChosenProjects] = useState([]);
  const [recovered, setRecovered] = useState(null);
  const [storageTarget, setStorageTarget] = useState('20');
  const action = usePageAction();
  const { run, setError } = action;
  // Each confirmation opened is a new one: its boxes start unticked even when
  // it has the same label as the one it replaces.
  const opened = useRef(0);
  const confirm = useCallback((request) => {
    opened.current += 1;
    setConfirmation({ ...request, opening: opened.current });
  }, []);

  const guard = usePoll(
    commands.maintenance_snapshot,
    SNAPSHOT_INTERVAL,
    setSnapshot,
    (failure) => setError(formatError(failure)),
    shown,
  );
  // Hiding drops the pending confirmation with the replies on their way.
  const [wasShown, setWasShown] = useState(shown);
  if (wasShown !== shown) {
    setWasShown(shown);
    if (!shown) setConfirmation(null);
  }

  // A read outside the timer; its reply counts only while it is the newest.
  const readSnapshot = useCallback(async () => {
    const ticket = guard.beginPoll();
    if (ticket === null) return;
    const reply = await commands.maintenance_snapshot();
    if (guard.accepts(ticket)) setSnapshot(reply);
  }, [guard]);

  // One action at a time: the snapshot is read again afterwards, and that
  // read's failure shows only when the action itself did not fail.
  const perform = useCallback(
    (work) =>
      run(async () => {
        setTransfer(null);
        let failed = false;
        let failure;
        let outcome;
        try {
          outcome = await work();
        } catch (caught) {
          failed = true;
          failure = caught;
        }
        try {
          await readSnapshot();
        } catch (caught) {
          if (!failed) {
            failed = true;
            failure = caught;
          }
        }
        setTransfer(null);
        if (failed) throw failure;
        return outcome;
      }),
    [run, readSnapshot],
  );

  const cancelJob = useCallback(
    async (id) => {
      try {
        await commands.download_cancel(id);
      } catch (failure) {
        setError(formatError(failure));
      }
      try {
        await readSnapshot();
      } catch (failure) {
        setError(formatError(failure));
      }
    },
    [readSnapshot, setError],
  );

  const runJob = (id) =>
    perform(async () => {
      const job = await commands.download_run(id, setTransfer);
      if (job?.state === 'failed' && job.diagnostic) setError(job.diagnostic);
      return runStatus(job);
    });

  if (!shown) return null;
  const busy = action.busy;
  const source = sourceRecord(repository);

  return (
    <section className="panel maintenance" aria-labelledby="maintenance-heading">
      <div className="panel-head">
        <h2 id="maintenance-heading">Maintenance</h2>
        <button type="button" onClick={() => readSnapshot().catch((failure) => setError(formatError(failure)))}>
          Refresh
        </button>
      </div>
      {section === 'engines' && (
        <div className="actions" role="group" aria-label="Installation maintenance">
          {['Engines', 'Removed installations'].map((name) => (
            <button
              key={name}
              type="button"
              aria-pressed={tab === name}
              onClick={() => {
                setTab(name);
                setConfirmation(null);
              }}
            >
              {name}
            </button>
          ))}
        </div>
      )}
      {busy && <p role="status">Operation in progress. Keep Launcher open.</p>}
      {transfer && (
        <div className="transfer">
          <p>{transferLine(transfer)}</p>
          <progress max={Math.max(1, transfer.total)} value={transfer.received} />
        </div>
      )}
      {action.status && <p role="status">{action.status}</p>}
      {action.error && <Alert>{action.error}</Alert>}
      {snapshot === null ? (
        <p className="muted">Maintenance state unavailable. Refresh to retry.</p>
      ) : section === 'downloads' ? (
        <DownloadQueue
          jobs={snapshot.downloads ?? []}
          busy={busy}
          onRun={runJob}
          onCancel={cancelJob}
          onRecover={() =>
            perform(async () => {
              await commands.download_recover();
              return 'Abandoned jobs reconciled.';
            })
          }
          onRequeue={(id) => perform(() => commands.download_retry(id).then(() => undefined))}
        />
      ) : section === 'storage' ? (
        <ArchiveCache
          snapshot={snapshot}
          busy={busy}
          target={storageTarget}
          onTarget={setStorageTarget}
          onAction={(cacheAction, status) =>
            perform(async () => {
              await commands.cache_policy(cacheAction);
              return status;
            })
          }
        />
      ) : tab === 'Engines' ? (
        <EnginesTab
          snapshot={snapshot}
          busy={busy}
          source={source}
          installation={installation}
          onInstallation={(id) => {
            setInstallation(id);
            setConfirmation(null);
            setReleases(null);
            setDestination(null);
            setChosenProjects([]);
          }}
          budget={budget}
          onBudget={setBudget}
          releases={releases}
          destination={destination}
          onDestination={setDestination}
          chosenProjects={chosenProjects}
          onChosenProjects={setChosenProjects}
          recovered={recovered}
          onReplace={(replacement) =>
            perform(async () => {
              const result = await commands.maintenance_replace(
                installation,
                source,
                replacement,
                budgetBytes(budget),
                setTransfer,
              );
              setReleases(null);
              return replacementStatus(result);
            })
          }
          onCheckUpdates={() =>
            perform(async () => {
              setReleases(null);
              const candidates = await commands.maintenance_updates(installation, source);
              setReleases(candidates.releases ?? []);
            })
          }
          onRecover={() =>
            perform(async () => {
              setRecovered(await commands.maintenance_recover());
            })
          }
          onConfirm={confirm}
          onMigrate={() =>
            perform(async () => {
              const moved = await commands.maintenance_migrate(installation, destination, chosenProjects);
              setChosenProjects([]);
              return `${moved} project associations moved.`;
            })
          }
          onUninstall={() =>
            perform(async () => {
              await commands.maintenance_uninstall(installation, true);
              setInstallation(null);
              setReleases(null);
              setChosenProjects([]);
              return 'Installation quarantined.';
            })
          }
        />
      ) : (
        <RemovalJournal
          removals={snapshot.removals ?? []}
          busy={busy}
          onConfirm={confirm}
          onAction={(id, removal) =>
            perform(async () => {
              await commands.maintenance_removal(id, removal.action, true, removal.permanent === true);
              return 'Removal operation completed.';
            })
          }
        />
      )}
      {section === 'engines' && confirmation && (
        <Confirmation
          key={confirmation.opening}
          confirmation={confirmation}
          busy={busy}
          onCancel={() => setConfirmation(null)}
          onConfirm={() => {
            setConfirmation(null);
            confirmation.run();
          }}
        />
      )}
    </section>
  );
}

// The sticky confirmation: its first box always, the permanent box for a purge.
export function Confirmation({ confirmation, busy, onCancel, onConfirm }) {
  const [closed, setClosed] = useState(false);
  const [permanent, setPermanent] = useState(false);
  const ready = !busy && closed && (!confirmation.permanent || permanent);
  return (
    <section className="panel confirmation" aria-label="Confirm operation">
      <h3>{confirmation.label}</h3>
      {confirmation.subject && <p className="path">{confirmation.subject}</p>}
      <p>{confirmation.detail}</p>
      <label className="check">
        <input type="checkbox" checked={closed} onChange={(event) => setClosed(event.target.checked)} />
        All affected engine applications are closed.
      </label>
      {confirmation.permanent && (
        <label className="check">
          <input type="checkbox" checked={permanent} onChange={(event) => setPermanent(event.target.checked)} />
          I confirm permanent deletion of this quarantine.
        </label>
      )}
      <div className="actions">
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" disabled={!ready} onClick={onConfirm}>
          Confirm operation
        </button>
      </div>
    </section>
  );
}

function EnginesTab(props) {
  const { snapshot, busy, source, installation, budget, releases, destination, chosenProjects, recovered } = props;
  const engines = managedEngines(snapshot);
  const chosen = engines.find((engine) => engine.id === installation) ?? null;
  const budgetValid = budgetBytes(budget) !== null;
  const canReplace = chosen !== null && source !== null;
  const pinned = chosen ? pinnedProjects(snapshot, chosen.id) : [];
  const toggleProject = (id, on) =>
    props.onChosenProjects(on ? [...chosenProjects, id] : chosenProjects.filter((each) => each !== id));
  return (
    <>
      <section className="panel" aria-labelledby="managed-engines-heading">
        <h3 id="managed-engines-heading">Managed engines</h3>
        <label className="field">
          Installation
          <select
            value={installation === null ? '' : String(installation)}
            onChange={(event) => props.onInstallation(event.target.value === '' ? null : Number(event.target.value))}
          >
            <option value="">Select managed engine</option>
            {engines.map((engine) => (
              <option key={engine.id} value={String(engine.id)}>
                {engineChoiceLabel(engine)}
              </option>
            ))}
          </select>
        </label>
        {chosen && (
          <>
            <p className="muted">
              Verification is available on the Engine page. Repair and upgrades install a separate copy. Project
              pins remain unchanged.
            </p>
            {source === null && (
              <p className="muted">Configure a trusted repository in Settings to repair or upgrade this installation.</p>
            )}
            <label className="field">
              Maximum installed size (GiB)
              <input type="number" min="1" value={budget} onChange={(event) => props.onBudget(event.target.value)} />
            </label>
            <div className="actions">
              <button
                type="button"
                disabled={busy || !canReplace || !budgetValid}
                onClick={() => props.onReplace({ kind: 'repair' })}
              >
                Repair as new copy
              </button>
              <button type="button" disabled={busy || !canReplace} onClick={props.onCheckUpdates}>
                Check updates
              </button>
            </div>
            {releases !== null &&
              (releases.length === 0 ? (
                <p className="muted">No compatible newer versions found.</p>
              ) : (
                <ul className="rows">
                  {releases.map((release) => (
                    <li key={release.release_id} className="row">
                      <span>
                        {release.version} · {release.configuration}
                      </span>
                      <span className="muted">{release.release_id}</span>
                      <button
                        type="button"
                        disabled={busy || !canReplace || !budgetValid}
                        onClick={() =>
                          props.onReplace({
                            kind: 'upgrade',
                            release_id: release.release_id,
                            expected_sha256: release.manifest?.sha256,
                          })
                        }
                      >
                        Install upgrade
                      </button>
                    </li>
                  ))}
                </ul>
              ))}
            <h3>Project associations</h3>
            <label className="field">
              Destination
              <select
                value={destination === null ? '' : String(destination)}
                onChange={(event) => props.onDestination(event.target.value === '' ? null : Number(event.target.value))}
              >
                <option value="">Select destination</option>
                {engines
                  .filter((engine) => engine.id !== chosen.id)
                  .map((engine) => (
                    <option key={engine.id} value={String(engine.id)}>
                      {engineChoiceLabel(engine, false)}
                    </option>
                  ))}
              </select>
            </label>
            {pinned.map((project) => (
              <label key={project.id} className="check">
                <input
                  type="checkbox"
                  checked={chosenProjects.includes(project.id)}
                  onChange={(event) => toggleProject(project.id, event.target.checked)}
                />
                {project.name}
              </label>
            ))}
            <div className="actions">
              <button
                type="button"
                disabled={busy || destination === null || chosenProjects.length === 0}
                onClick={() =>
                  props.onConfirm({
                    label: 'Move selected project pins',
                    detail: 'Only selected project registry associations change. Close the engines before migration.',
                    run: props.onMigrate,
                  })
                }
              >
                Migrate selected pins
              </button>
            </div>
            <h3>Remove installation</h3>
            <div className="actions">
              <button
                type="button"
                disabled={busy}
                onClick={() =>
                  props.onConfirm({
                    label: `Quarantine engine #${chosen.id}`,
                    detail:
                      'The registry entry is removed and the installation files are retained. Pinned projects or detected running processes block removal.',
                    run: props.onUninstall,
                  })
                }
              >
                Uninstall to quarantine
              </button>
            </div>
          </>
        )}
      </section>
      <section className="panel" aria-labelledby="publication-heading">
        <h3 id="publication-heading">Interrupted installation publication</h3>
        <div className="actions">
          <button type="button" disabled={busy} onClick={props.onRecover}>
            Recover pending installations
          </button>
        </div>
        {recovered && (
          <ul className="rows">
            {recovered.map((result) => (
              <li key={result.id} className="row">
                {result.id} · {result.state}: {result.detail}
              </li>
            ))}
          </ul>
        )}
      </section>
    </>
  );
}

function RemovalJournal({ removals, busy, onConfirm, onAction }) {
  return (
    <section className="panel" aria-labelledby="removal-journal-heading">
      <h3 id="removal-journal-heading">Removal journal</h3>
      <p className="muted">
        Restore a verified quarantine or explicitly purge its authorized files. Purge is irreversible.
      </p>
      {removals.length === 0 ? (
        <p className="muted">No removal records.</p>
      ) : (
        <ul className="rows">
          {removals.map((removal) => (
            <li key={removal.id} className="row">
              <span>
                {removal.release_id} · {removal.state}
              </span>
              <span className="muted">{removal.id}</span>
              <span className="path">{removal.root_path}</span>
              <div className="actions">
                {removalActions(removal.state).map((choice) => (
                  <button
                    key={choice.action}
                    type="button"
                    disabled={busy}
                    onClick={() =>
                      onConfirm({
                        ...choice,
                        subject: `${removal.release_id} · ${removal.id}`,
                        run: () => onAction(removal.id, choice),
                      })
                    }
                  >
                    {choice.label}
                  </button>
                ))}
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

// The storage form of the Settings page.
export function ArchiveCache({ snapshot, busy, target, onTarget, onAction }) {
  const rows = cacheRows(snapshot.cache);
  const bytes = storageTargetBytes(target);
  return (
    <section className="panel" aria-labelledby="archive-cache-heading">
      <h3 id="archive-cache-heading">Archive cache</h3>
      {rows ? (
        <dl className="facts">
          {rows.map(([name, value]) => (
            <div key={name}>
              <dt>{name}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
      ) : (
        <p className="muted">{snapshot.cache_error ?? 'Cache information unavailable.'}</p>
      )}
      <p className="muted">
        Quotas limit new downloads. Trimming deletes only recognized cached archives and abandoned partials;
        installed engines are unaffected.
      </p>
      <label className="field">
        Storage target (GiB)
        <input type="number" min="0" step="1" value={target} onChange={(event) => onTarget(event.target.value)} />
      </label>
      <div className="actions">
        <button
          type="button"
          disabled={busy || bytes === null}
          onClick={() => onAction({ kind: 'set_quota', bytes }, 'Quota saved.')}
        >
          Set quota
        </button>
        <button type="button" disabled={busy} onClick={() => onAction({ kind: 'clear_quota' }, 'Quota cleared.')}>
          Clear quota
        </button>
        <button
          type="button"
          disabled={busy || bytes === null}
          onClick={() => onAction({ kind: 'trim', bytes }, 'Cache trimmed.')}
        >
          Trim cache
        </button>
      </div>
    </section>
  );
}
