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
  const { confirmation, setConfirmation, confirm } = useConfirmations(session);
  const room = useKeptRoom();
  // The room is kept for a switch of tabs only: an installation chosen or given
  // up (an uninstall) changes what the tab shows for good, and a room kept from
  // before would stand as a blank band in the panel.
  useLayoutEffect(room.release, [session?.installation]);
  if (!session) return null;
  const { snapshot, tab } = session;
  const tabs = (
    <MaintenanceTabs
      tab={tab}
      onTab={(name) => {
        // The tabs keep the room of the taller so far, taken before the switch: a
        // shorter one leaves the page as long, and the window is not pushed up
        // under the pointer.
        room.keep();
        session.setTab(name);
        setConfirmation(null);
      }}
    />
  );
  return (
    <MaintenancePanel session={session} controls={tabs}>
      <div ref={room.ref} style={room.style}>
        {snapshot && tab === 'Engines' && (
          <EnginesTab session={session} onConfirm={confirm} onInstallation={() => setConfirmation(null)} />
        )}
        {snapshot && tab !== 'Engines' && (
          <RemovalJournal
            removals={snapshot.removals ?? []}
            busy={session.action.busy}
            onConfirm={confirm}
            onAction={(id, removal) =>
              session.perform(async () => {
                await commands.maintenance_removal(id, removal.action, true, removal.permanent === true);
                return 'Removal operation completed.';
              })
            }
          />
        )}
      </div>
      {confirmation && (
        <ConfirmationDock confirmation={confirmation} busy={session.action.busy} onChange={setConfirmation} />
      )}
    </MaintenancePanel>
  );
}

// The confirmation the section shows (`confirmation`, null for none) and
// `confirm`, which opens one.
function useConfirmations(session) {
  const [confirmation, setConfirmation] = useState(null);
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
  return { confirmation, setConfirmation, confirm };
}

// The room of an element that keeps the height of the tallest content it has
// shown so far, once `keep` has been called before a change of that content,
// until `release`.
function useKeptRoom() {
  const ref = useRef(null);
  const [height, setHeight] = useState(0);
  const keep = () => {
    const shown = ref.current?.getBoundingClientRect().height ?? 0;
    setHeight((kept) => Math.max(kept, Math.ceil(shown)));
  };
  const release = useCallback(() => setHeight(0), []);
  return { ref, style: height > 0 ? { minHeight: height } : undefined, keep, release };
}

function MaintenanceTabs({ tab, onTab }) {
  return (
    <div className="actions" role="group" aria-label="Installation maintenance">
      {TABS.map((name) => (
        <button key={name} type="button" aria-pressed={tab === name} onClick={() => onTab(name)}>
          {name}
        </button>
      ))}
    </div>
  );
}

// The confirmation, at the window's foot. Confirmed, it stays, its buttons
// disabled, until the operation has ended, so that nothing moves in under a
// second click of "Confirm operation". `onChange` replaces the confirmation shown.
function ConfirmationDock({ confirmation, busy, onChange }) {
  return (
    <InDock place="confirmation">
      <Confirmation
        key={confirmation.opening}
        confirmation={confirmation}
        busy={busy || confirmation.confirmed === true}
        onCancel={() => onChange(null)}
        onConfirm={() => {
          const mine = confirmation.opening;
          onChange({ ...confirmation, confirmed: true });
          Promise.resolve(confirmation.run()).finally(() =>
            onChange((shown) => (shown?.opening === mine ? null : shown)),
          );
        }}
      />
    </InDock>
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

// The engines tab's operations on the chosen installation, each one action of
// the panel.
function engineActions(session, source) {
  const { perform, installation } = session;
  return {
    replace: (replacement) =>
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
      }, 'replace'),
    // The releases found are those of the installation they were checked for:
    // listed under it only, and installed on it only.
    checkUpdates: () =>
      perform(async () => {
        session.setReleases(null);
        const candidates = await commands.maintenance_updates(installation, source);
        session.setReleases({ installation, list: candidates.releases ?? [] });
      }),
    recover: () =>
      perform(async () => {
        const results = await commands.maintenance_recover();
        session.setRecovered(results);
        return recoveryStatus(results);
      }),
    migrate: () =>
      perform(async () => {
        const moved = await commands.maintenance_migrate(installation, session.destination, session.chosenProjects);
        session.setChosenProjects([]);
        return `${moved} project associations moved.`;
      }),
    uninstall: () =>
      perform(async () => {
        await commands.maintenance_uninstall(installation, true);
        session.setInstallation(null);
        session.setReleases(null);
        session.setChosenProjects([]);
        return 'Installation quarantined.';
      }),
  };
}

// The "Engines" tab: the chosen managed installation with its repair, upgrades,
// pins and removal, and the recovery of interrupted publications. Choosing
// another installation starts its fields afresh (`onInstallation` is told too).
function EnginesTab({ session, onConfirm, onInstallation }) {
  const { snapshot, installation } = session;
  const busy = session.action.busy;
  const source = sourceRecord(session.repository);
  const actions = engineActions(session, source);
  const engines = managedEngines(snapshot);
  const chosen = engines.find((engine) => engine.id === installation) ?? null;
  const choose = (id) => {
    session.setInstallation(id);
    session.dropOutcome();
    onInstallation();
    session.setReleases(null);
    session.setDestination(null);
    session.setChosenProjects([]);
  };
  return (
    <>
      <section className="panel" aria-labelledby="managed-engines-heading">
        <h3 id="managed-engines-heading">Managed engines</h3>
        <EngineChoice
          label="Installation"
          none="Select managed engine"
          engines={engines}
          value={installation}
          onChange={choose}
          busy={busy}
        />
        {chosen && (
          <>
            <Replacement session={session} busy={busy} source={source} actions={actions} />
            <PinMigration
              session={session}
              busy={busy}
              engines={engines}
              chosen={chosen}
              onConfirm={onConfirm}
              onMigrate={actions.migrate}
            />
            <h3>Remove installation</h3>
            <div className="actions">
              <button
                type="button"
                disabled={busy}
                onClick={(event) =>
                  onConfirm({
                    about: event.currentTarget.closest('.actions'),
                    label: `Quarantine engine #${chosen.id}`,
                    detail:
                      'The registry entry is removed and the installation files are retained. Pinned projects or detected running processes block removal.',
                    run: actions.uninstall,
                  })
                }
              >
                Uninstall to quarantine
              </button>
            </div>
          </>
        )}
      </section>
      <PublicationRecovery busy={busy} recovered={session.recovered} onRecover={actions.recover} />
    </>
  );
}

// A choice of a managed engine by its id (`value`, null for none); `withDefault`
// marks the default engine in its label. It is `busy` while an action runs on
// what it chose.
function EngineChoice({ label, none, engines, value, onChange, withDefault = true, busy = false }) {
  return (
    <label className="field">
      {label}
      <select
        value={value === null ? '' : String(value)}
        disabled={busy}
        onChange={(event) => onChange(event.target.value === '' ? null : Number(event.target.value))}
      >
        <option value="">{none}</option>
        {engines.map((engine) => (
          <option key={engine.id} value={String(engine.id)}>
            {engineChoiceLabel(engine, withDefault)}
          </option>
        ))}
      </select>
    </label>
  );
}

// Repair and upgrade of the chosen installation as a new copy, within the
// download budget, with the newer releases "Check updates" found.
function Replacement({ session, busy, source, actions }) {
  const { budget } = session;
  const releases = session.releases?.installation === session.installation ? session.releases.list : null;
  const budgetValid = budgetBytes(budget) !== null;
  const canReplace = source !== null;
  return (
    <>
      <p className="muted">
        Verification is available on the Engine page. Repair and upgrades install a separate copy. Project pins
        remain unchanged.
      </p>
      {source === null && (
        <p className="muted">Configure a trusted repository in Settings to repair or upgrade this installation.</p>
      )}
      <BudgetField value={budget} onChange={session.setBudget} refusal={budgetRefusal(budgetBytes(budget), 0, budget)} />
      <div className="actions">
        <button
          type="button"
          disabled={busy || !canReplace || !budgetValid}
          onClick={() => actions.replace({ kind: 'repair' })}
        >
          Repair as new copy
        </button>
        <button type="button" disabled={busy || !canReplace} onClick={actions.checkUpdates}>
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
                  onClick={() => actions.replace(upgradeReplacement(release))}
                >
                  Install upgrade
                </button>
              </li>
            ))}
          </ul>
        ))}
    </>
  );
}

// Moving the pins of the projects ticked from the chosen installation to another.
function PinMigration({ session, busy, engines, chosen, onConfirm, onMigrate }) {
  const { destination, chosenProjects } = session;
  const migrationWhy = useId();
  const pinned = pinnedProjects(session.snapshot, chosen.id);
  const migrationWaiting = migrationWaitsFor(destination, chosenProjects, engines.length - 1, pinned.length);
  const toggleProject = (id, on) =>
    session.setChosenProjects(on ? [...chosenProjects, id] : chosenProjects.filter((each) => each !== id));
  return (
    <>
      <h3>Project associations</h3>
      <EngineChoice
        label="Destination"
        none="Select destination"
        engines={engines.filter((engine) => engine.id !== chosen.id)}
        value={destination}
        onChange={session.setDestination}
        withDefault={false}
        busy={busy}
      />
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
            onConfirm({
              about: event.currentTarget.closest('.actions'),
              label: 'Move selected project pins',
              detail: 'Only selected project registry associations change. Close the engines before migration.',
              run: onMigrate,
            })
          }
        >
          Migrate selected pins
        </button>
      </div>
      <FieldNote id={migrationWhy} guide>
        {migrationWaiting}
      </FieldNote>
    </>
  );
}

function PublicationRecovery({ busy, recovered, onRecover }) {
  return (
    <section className="panel" aria-labelledby="publication-heading">
      <h3 id="publication-heading">Interrupted installation publication</h3>
      <div className="actions">
        <button type="button" disabled={busy} onClick={onRecover}>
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
