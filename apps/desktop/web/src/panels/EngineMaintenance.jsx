// The engines section of the maintenance panel, on the Engine page: the managed
// installations (repair or upgrade as a new copy, newer releases, moving project
// pins, uninstalling into quarantine, recovering interrupted publications) and the
// removal journal (resume, restore, purge). Every operation that moves pins or
// installations waits for a confirmation, which sticks to the window's foot with
// the row or the buttons it is about in view above it, belongs to this section and
// goes when the page is left.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState } from 'react';
import { commands } from '../commands.js';
import { budgetBytes, budgetRefusal } from '../format.js';
import { BudgetField, FieldNote, InDock, reasonsLine, SlotButton } from '../widgets.jsx';
import {
  engineChoiceLabel,
  managedEngines,
  pinnedProjects,
  removalActions,
  recoveryStatus,
  replacementStatus,
  sourceRecord,
  upgradeReplacement,
} from './maintenance.js';
import { MaintenancePanel, useMaintenance } from './MaintenanceSession.jsx';

const TABS = ['Engines', 'Removed installations'];

export function EngineMaintenance() {
  const session = useMaintenance('engines');
  const [confirmation, setConfirmation] = useState(null);
  const tabRoom = useRef(null);
  const [tabHeight, setTabHeight] = useState(0);
  // Each confirmation opened is a new one: its boxes start unticked even when
  // it has the same label as the one it replaces.
  const opened = useRef(0);
  // A confirmation is a new subject: what the last action said goes with it.
  const clearOutcome = useRef(null);
  clearOutcome.current = session
    ? () => {
        session.action.setError(null);
        session.action.setStatus(null);
      }
    : null;
  const confirm = useCallback((request) => {
    opened.current += 1;
    clearOutcome.current?.();
    setConfirmation({ ...request, opening: opened.current });
  }, []);
  if (!session) return null;
  const { snapshot, perform, tab, installation } = session;
  const busy = session.action.busy;
  const source = sourceRecord(session.repository);
  // The confirmation, at the window's foot. Confirmed, it stays, its buttons
  // disabled, until the operation has ended, so that nothing moves in under a
  // second click of "Confirm operation".
  const confirmationPanel = confirmation && (
    <InDock place="confirmation">
      <Confirmation
        key={confirmation.opening}
        confirmation={confirmation}
        busy={busy || confirmation.confirmed === true}
        onCancel={() => setConfirmation(null)}
        onConfirm={() => {
          const mine = confirmation.opening;
          setConfirmation({ ...confirmation, confirmed: true });
          Promise.resolve(confirmation.run()).finally(() =>
            setConfirmation((shown) => (shown?.opening === mine ? null : shown)),
          );
        }}
      />
    </InDock>
  );

  const tabs = (
    <div className="actions" role="group" aria-label="Installation maintenance">
      {TABS.map((name) => (
        <button
          key={name}
          type="button"
          aria-pressed={tab === name}
          onClick={() => {
            // The tabs keep the room of the taller so far, taken before the
            // switch: a shorter one leaves the page as long, and the window is
            // not pushed up under the pointer.
            const shown = tabRoom.current?.getBoundingClientRect().height ?? 0;
            setTabHeight((kept) => Math.max(kept, Math.ceil(shown)));
            session.setTab(name);
            setConfirmation(null);
          }}
        >
          {name}
        </button>
      ))}
    </div>
  );

  return (
    <MaintenancePanel session={session} controls={tabs}>
      <div ref={tabRoom} style={tabHeight > 0 ? { minHeight: tabHeight } : undefined}>
        {snapshot && tab === 'Engines' && (
          <EnginesTab
            snapshot={snapshot}
            busy={busy}
            source={source}
            installation={installation}
            onInstallation={(id) => {
              session.setInstallation(id);
              session.dropOutcome();
              setConfirmation(null);
              session.setReleases(null);
              session.setDestination(null);
              session.setChosenProjects([]);
            }}
            budget={session.budget}
            onBudget={session.setBudget}
            releases={session.releases}
            destination={session.destination}
            onDestination={session.setDestination}
            chosenProjects={session.chosenProjects}
            onChosenProjects={session.setChosenProjects}
            recovered={session.recovered}
            onReplace={(replacement) =>
              perform(async () => {
                const result = await commands.maintenance_replace(
                  installation,
                  source,
                  replacement,
                  budgetBytes(session.budget),
                  session.setTransfer,
                );
                session.setReleases(null);
                return replacementStatus(result);
              })
            }
            onCheckUpdates={() =>
              perform(async () => {
                session.setReleases(null);
                const candidates = await commands.maintenance_updates(installation, source);
                session.setReleases(candidates.releases ?? []);
              })
            }
            onRecover={() =>
              perform(async () => {
                const results = await commands.maintenance_recover();
                session.setRecovered(results);
                return recoveryStatus(results);
              })
            }
            onConfirm={confirm}
            onMigrate={() =>
              perform(async () => {
                const moved = await commands.maintenance_migrate(
                  installation,
                  session.destination,
                  session.chosenProjects,
                );
                session.setChosenProjects([]);
                return `${moved} project associations moved.`;
              })
            }
            onUninstall={() =>
              perform(async () => {
                await commands.maintenance_uninstall(installation, true);
                session.setInstallation(null);
                session.setReleases(null);
                session.setChosenProjects([]);
                return 'Installation quarantined.';
              })
            }
          />
        )}
        {snapshot && tab !== 'Engines' && (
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
      </div>
      {confirmationPanel}
    </MaintenancePanel>
  );
}

// A confirmation: its first box always, the permanent box for a purge; `busy`
// disables its buttons. It stands at the window's foot; the row or the buttons it
// is about (`about`, the element) are scrolled into view above it, and Escape
// cancels it as it does a dialog.
export function Confirmation({ confirmation, busy, onCancel, onConfirm }) {
  const [closed, setClosed] = useState(false);
  const [permanent, setPermanent] = useState(false);
  const ready = !busy && closed && (!confirmation.permanent || permanent);
  const panel = useRef(null);
  useLayoutEffect(() => {
    const about = confirmation.about;
    if (!about?.isConnected || !panel.current) return;
    const room = 8;
    const row = about.getBoundingClientRect();
    const foot = panel.current.getBoundingClientRect().top;
    if (row.bottom + room > foot) window.scrollBy(0, row.bottom + room - foot);
    else if (row.top < room) window.scrollBy(0, row.top - room);
  }, [confirmation.about]);
  const cancel = useRef(onCancel);
  cancel.current = busy ? null : onCancel;
  useEffect(() => {
    const escape = (event) => {
      if (event.key !== 'Escape' || !cancel.current) return;
      event.preventDefault();
      cancel.current();
    };
    document.addEventListener('keydown', escape);
    return () => document.removeEventListener('keydown', escape);
  }, []);
  return (
    <section ref={panel} className="panel confirmation" aria-label="Confirm operation">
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
        <button type="button" disabled={busy} onClick={onCancel}>
          Cancel
        </button>
        <button type="button" disabled={!ready} onClick={onConfirm}>
          Confirm operation
        </button>
      </div>
    </section>
  );
}

// Why "Migrate selected pins" waits: for a destination and for a project, or
// for what there is none of to choose.
const MIGRATION_DESTINATION_NEEDED = 'Select a destination above.';
const MIGRATION_NO_DESTINATION = 'No other managed installation can take the pins.';
const MIGRATION_PROJECT_NEEDED = 'Tick at least one project above.';
const MIGRATION_NO_PROJECT = 'No project is pinned to this installation.';

function migrationWaitsFor(destination, chosenProjects, destinations, pinned) {
  const reasons = [];
  if (destination === null) reasons.push(destinations > 0 ? MIGRATION_DESTINATION_NEEDED : MIGRATION_NO_DESTINATION);
  if (chosenProjects.length === 0) reasons.push(pinned > 0 ? MIGRATION_PROJECT_NEEDED : MIGRATION_NO_PROJECT);
  return reasonsLine(reasons);
}

function EnginesTab(props) {
  const { snapshot, busy, source, installation, budget, releases, destination, chosenProjects, recovered } = props;
  const migrationWhy = useId();
  const engines = managedEngines(snapshot);
  const chosen = engines.find((engine) => engine.id === installation) ?? null;
  const budgetValid = budgetBytes(budget) !== null;
  const canReplace = chosen !== null && source !== null;
  const pinned = chosen ? pinnedProjects(snapshot, chosen.id) : [];
  const migrationWaiting = migrationWaitsFor(destination, chosenProjects, engines.length - 1, pinned.length);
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
            <BudgetField value={budget} onChange={props.onBudget} refusal={budgetRefusal(budgetBytes(budget))} />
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
                        onClick={() => props.onReplace(upgradeReplacement(release))}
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
                disabled={busy || migrationWaiting !== null}
                aria-describedby={migrationWaiting ? migrationWhy : undefined}
                onClick={(event) =>
                  props.onConfirm({
                    about: event.currentTarget.closest('.actions'),
                    label: 'Move selected project pins',
                    detail: 'Only selected project registry associations change. Close the engines before migration.',
                    run: props.onMigrate,
                  })
                }
              >
                Migrate selected pins
              </button>
            </div>
            <FieldNote id={migrationWhy} guide>
              {migrationWaiting}
            </FieldNote>
            <h3>Remove installation</h3>
            <div className="actions">
              <button
                type="button"
                disabled={busy}
                onClick={(event) =>
                  props.onConfirm({
                    about: event.currentTarget.closest('.actions'),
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

// Each record keeps the slots of all three of its buttons, so that a state change
// (a restore under way) leaves the others where they stood.
const REMOVAL_SLOTS = removalActions('pending').concat(removalActions('quarantined'));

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
          {removals.map((removal) => {
            const allowed = removalActions(removal.state);
            return (
              <li key={removal.id} className="row">
                <span>
                  {removal.release_id} · {removal.state}
                </span>
                <span className="muted">{removal.id}</span>
                <span className="path">{removal.root_path}</span>
                <div className="actions">
                  {REMOVAL_SLOTS.map((slot) => {
                    const choice = allowed.find((each) => each.action === slot.action);
                    return (
                      <SlotButton
                        key={slot.action}
                        shown={choice !== undefined}
                        disabled={busy}
                        onClick={(event) =>
                          onConfirm({
                            ...choice,
                            about: event.currentTarget.closest('.row'),
                            subject: `${removal.release_id} · ${removal.id}`,
                            run: () => onAction(removal.id, choice),
                          })
                        }
                      >
                        {slot.label}
                      </SlotButton>
                    );
                  })}
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
