// The Engine page: local builds (discovery, registration, the registered
// installations with verification, launches, default and removal, and the
// processes of this run), then the views of the signed install flow and the
// engines section of the maintenance panel, which outlive the page.
import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { commands } from '../commands.js';
import { folderReason, formatError } from '../errors.js';
import { EngineMaintenance } from '../panels/EngineMaintenance.jsx';
import { toolName } from '../panels/engineInstall.js';
import { InstallCatalog, InstallProgress } from '../panels/SignedInstall.jsx';
import { ENGINE_CHANGES, useActivities, useChanges } from '../sessions.js';
import { Reading } from '../Reading.jsx';
import { useReads } from '../useLoad.js';
import { usePoll } from '../usePoll.js';
import {
  Alert,
  busyButton,
  FieldNote,
  KeptLabel,
  Outcome,
  PathRow,
  reasonsLine,
  refusedBeside,
  SkipLink,
  StatusLine,
  useKeptPlace,
  usePageAction,
  usePathField,
  withKeptPlace,
} from '../widgets.jsx';

const NONE = [];
const PROCESS_INTERVAL = 2000;
// The commands of this page's own actions: one that runs keeps the page's
// buttons busy, whoever started it, and how it ended is shown here.
const ENGINE_COMMANDS = Object.freeze([
  'engine_discover',
  'engine_register',
  'engine_verify',
  'engine_launch',
  'engine_default',
  'engine_unregister',
]);
// The maintenance actions on an installation, during which its card's actions wait.
const REPLACING = Object.freeze(['maintenance_uninstall', 'maintenance_replace', 'maintenance_removal']);

// A candidate's Register acts beside the other actions of the page.
function Candidates({ candidates, installations, onRegister }) {
  return (
    <ul className="rows">
      {candidates.map((candidate) => {
        const registered = installations.some((installation) => installation.binary_dir === candidate.binary_dir);
        return (
          <li key={candidate.binary_dir} className="row">
            <div>
              <strong>{candidate.configuration ?? 'Custom build'}</strong>
              <p className="path">{candidate.binary_dir}</p>
            </div>
            <button type="button" disabled={registered} onClick={() => onRegister(candidate.binary_dir)}>
              <KeptLabel labels={['Register', 'Registered']}>{registered ? 'Registered' : 'Register'}</KeptLabel>
            </button>
          </li>
        );
      })}
    </ul>
  );
}

function Verification({ result }) {
  const report = result.report;
  return (
    <div className="verification">
      <p>
        {result.clean ? 'Inventory verified' : 'Integrity verification failed'}
        {report && ` · ${report.checked_files} files checked`}
      </p>
      {result.clean && report && <p className="muted">{INVENTORY_AND_VERSION}</p>}
      {result.error && <Alert>{result.error}</Alert>}
      {report && !result.clean && (
        <details>
          <summary>{report.issue_count} integrity issues (first 200 reported)</summary>
          <ul>
            {report.issues.map((issue, index) => (
              <li key={index}>
                {issue.path}: {issue.detail}
              </li>
            ))}
          </ul>
        </details>
      )}
      <p className="muted">
        Verification is a point-in-time check. Use Maintenance to repair by creating a separate verified copy.
      </p>
    </div>
  );
}

// A clean verification checked the files against the signed release, while the
// card's "(not binary-verified)" says its version was read, not taken from the
// binaries: both hold, and this says how.
export const INVENTORY_AND_VERSION =
  'Every installed file, version.txt among them, matches the signed release; the version shown is read from ' +
  'version.txt, as no binary is run to verify it.';

// Why the buttons of an installation's card that are disabled are, as one line
// below them; null when none is. A running verification holds every card's
// buttons; else the Player waits for a launch project (the Editor too for a text
// that is no full path) and the default installation is the default already.
export const PLAYER_NEEDS_PROJECT = 'Launch Player needs a project: enter its path above.';
export const LAUNCH_NEEDS_FULL_PATH = 'Launching with a project needs its full path above.';
export const ALREADY_DEFAULT = 'This installation is already the default.';
const DIRECTORY_NEEDED = 'Enter the engine directory above.';
// Where an unregistered card stood, for a moment.
export const UNREGISTERED = 'Unregistered.';
export const verifyingReason = (id) => `Verifying the files of engine #${id}; the buttons wait until it ends.`;

function cardReason({ installation, project, verifying }) {
  if (verifying !== null) return verifyingReason(verifying);
  const reasons = [];
  const tools = installation.build?.tools ?? [];
  if (project.refusal !== null && tools.some((tool) => tool === 'editor' || tool === 'player'))
    reasons.push(LAUNCH_NEEDS_FULL_PATH);
  else if (project.path === null && tools.includes('player')) reasons.push(PLAYER_NEEDS_PROJECT);
  if (installation.is_default) reasons.push(ALREADY_DEFAULT);
  return reasonsLine(reasons);
}

// `project` is the launch project field's path field (usePathField): a text that
// is no full path launches neither the Editor nor the Player. `verifying` is the
// id of the installation whose files are being verified, or null. `waiting`: the
// card's actions wait for one they conflict with (a verification, a maintenance
// action on an installation); the actions of the other cards do not. `onLaunched`
// takes the process a launch started; `onUnregister` unregisters it and
// `onDefault` makes it the default.
function InstallationCard({
  installation,
  verification,
  project,
  verifying,
  waiting,
  act,
  onLaunched,
  onUnregister,
  onDefault,
}) {
  const build = installation.build;
  const projectGiven = project.path !== null;
  const takesProject = (tool) => tool === 'editor' || tool === 'player';
  const launch = (tool) =>
    act(async () =>
      onLaunched(
        await commands.engine_launch(installation.id, tool, takesProject(tool) && projectGiven ? project.path : null),
      ),
    );
  const stopped = (tool) =>
    takesProject(tool) && (project.refusal !== null || (tool === 'player' && !projectGiven));
  const why = useId();
  const reason = cardReason({ installation, project, verifying });
  // A disabled button names the line as its description.
  const described = (disabled) => (disabled && reason ? why : undefined);
  return (
    <li className="card" aria-label={`Engine #${installation.id}`}>
      <div className="panel-head">
        <h3>
          {build?.configuration ?? 'Local build'} #{installation.id}
          {installation.is_default && ' · Default'}
        </h3>
        <span className="muted">{installation.managed ? 'Managed' : 'External'}</span>
      </div>
      <p className="path">{installation.binary_dir}</p>
      {build?.source_version && <p>Source version: {build.source_version} (not binary-verified)</p>}
      {installation.diagnostic && <p>Unavailable: {installation.diagnostic}</p>}
      {/* Above the buttons, in view when they are, also at the window's foot; the
          pressed button keeps its place as it comes (widgets.jsx). */}
      {verification && <Verification result={verification} />}
      <div className="actions">
        {installation.managed && (
          <button
            type="button"
            {...busyButton(waiting)}
            aria-describedby={described(waiting)}
            onClick={() => act(() => commands.engine_verify(installation.id), installation.id)}
          >
            Verify files
          </button>
        )}
        {(build?.tools ?? []).map((tool) => (
          <button
            key={tool}
            type="button"
            {...busyButton(waiting, stopped(tool))}
            aria-describedby={described(waiting || stopped(tool))}
            onClick={() => launch(tool)}
          >
            Launch {toolName(tool)}
          </button>
        ))}
        <button
          type="button"
          {...busyButton(waiting, installation.is_default)}
          aria-describedby={described(waiting || installation.is_default)}
          onClick={onDefault}
        >
          Set default
        </button>
        <button
          type="button"
          {...busyButton(waiting)}
          aria-describedby={described(waiting)}
          onClick={onUnregister}
        >
          Unregister
        </button>
      </div>
      <FieldNote id={why} guide>
        {reason}
      </FieldNote>
    </li>
  );
}

// The processes of the session in the order they were first seen, which is the
// order they were launched in (the list comes by id): a new one is listed last
// instead of among the others. Kept for the session, as the page is rebuilt.
const firstSeen = new Map();
export function inLaunchOrder(processes) {
  for (const process of processes) if (!firstSeen.has(process.id)) firstSeen.set(process.id, firstSeen.size);
  return [...processes].sort((a, b) => firstSeen.get(a.id) - firstSeen.get(b.id));
}

// The process the user launched last (`launched`, its id) is brought into view
// when it is listed: it is what the launch produced.
// `processes` is null until the poll or the lists' read has answered.
function Processes({ processes, launched, reading }) {
  return (
    <section className="panel" aria-labelledby="processes-heading">
      <h2 id="processes-heading">Processes started in this Launcher session</h2>
      {processes === null ? (
        <Reading reading={reading} />
      ) : processes.length === 0 ? (
        <p className="muted">No processes launched.</p>
      ) : (
        <ul className="rows">
          {inLaunchOrder(processes).map((process) => (
            <li key={process.id} className="process">
              {process.id === launched ? (
                <Outcome of={launched}>
                  <ProcessLines process={process} />
                </Outcome>
              ) : (
                <ProcessLines process={process} />
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function ProcessLines({ process }) {
  return (
    <>
      <p>
        {toolName(process.tool)} · {process.state}
        {process.pid != null && ` · PID ${process.pid}`}
      </p>
      {process.exit_code != null && <p>Exit code: {process.exit_code}</p>}
      {process.error && <p>{process.error}</p>}
      <p className="path">Log: {process.log}</p>
    </>
  );
}

// The local builds panels are rebuilt each time the page is shown, and their
// lists read again when a command elsewhere (an install, a maintenance action)
// changed the engines. `onNavigate` is the catalog's "Repository settings".
export function Engine({ onNavigate = () => {} }) {
  return (
    <>
      <SkipLink to="signed-releases-heading">Skip to Signed Engine releases</SkipLink>
      <LocalBuilds />
      <InstallCatalog onNavigate={onNavigate} />
      <InstallProgress />
      <EngineMaintenance />
    </>
  );
}

// The local builds panels share one action and one read of both lists; the
// directory and the launch project fields are their own panels' state.
function LocalBuilds() {
  const builds = useLocalBuilds();
  const { action, busy, pollError } = builds;
  return (
    <>
      {/* A poll's failure is no action's outcome: it is shown where it is. */}
      {(action.error === null || builds.directoryReason) && pollError && <Alert>{pollError}</Alert>}
      <StatusLine busy={busy} error={builds.directoryReason ? null : action.error} status={action.status} />
      <Discovery builds={builds} />
      <RegisteredEngines builds={builds} />
      <Processes processes={builds.processes} launched={builds.launched} reading={builds.reading} />
    </>
  );
}

// The state of the local builds panels: the registered installations and the
// processes (one read, polled for the processes), the page's action, the
// verifications shown on the cards and the process launched last.
function useLocalBuilds() {
  const { others, announce } = useChanges('engine');
  const [installations, setInstallations] = useState(NONE);
  const [processes, setProcesses] = useState(null);
  const [verifications, setVerifications] = useState({});
  const [verifying, setVerifying] = useState(null);
  const [launched, setLaunched] = useState(null);
  const [pollError, setPollError] = useState(null);
  const guard = usePoll(commands.engine_processes, PROCESS_INTERVAL, setProcesses, (failure) =>
    setPollError(formatError(failure)),
  );
  // A verification that ended while the page was not shown shows its result on
  // its card.
  const action = usePageAction(guard, ENGINE_COMMANDS, (ended) => {
    if (ended.command === 'engine_verify' && ended.result)
      setVerifications((shown) => ({ ...shown, [ended.result.registry_id]: ended.result }));
  });
  const { run } = action;

  // Both lists are one read of the loader: an older read's answer never
  // replaces a newer one's.
  const { read, answered: listed, reading } = useReads();
  const reload = useCallback(
    () =>
      read(
        () => Promise.all([commands.engine_list(), commands.engine_processes()]),
        ([list, running]) => {
          setInstallations(list);
          setProcesses(running);
          setPollError(null);
        },
      ),
    [read],
  );
  // Read without clearing what the page's own last action said.
  const refresh = () => reload().catch((failure) => setPollError(formatError(failure)));
  useActivities(ENGINE_CHANGES, refresh);
  const replacing = useActivities(REPLACING).running;

  useEffect(() => {
    run(reload);
  }, [run, reload, others]);

  // Whether the last action was a discovery: its failure is about the directory
  // field, and an edit of the field leaves it behind.
  const discovered = useRef(null);
  const directoryEdited = () => {
    if (discovered.current !== null) action.setError(null);
  };
  // `found` takes the candidates, none while the discovery runs.
  const discover = (path, found) =>
    run(async () => {
      discovered.current = path;
      found(NONE);
      found(await commands.engine_discover(path));
    });
  // Every action reloads both lists afterwards, also when it failed. What the
  // action answered is its outcome: the read's failure after it is the read's own,
  // shown as a read's, and never stands in for the action's answer. `verified` is
  // the installation whose files the action verifies, if it does.
  // Actions on different cards may overlap: only a verification holds the others.
  const act = (work, verified = null) =>
    run(async () => {
      discovered.current = null;
      if (verified !== null) setVerifying(verified);
      try {
        const outcome = await work();
        if (verified !== null && outcome)
          setVerifications((shown) => ({ ...shown, [outcome.registry_id]: outcome }));
      } finally {
        if (verified !== null) setVerifying(null);
        await refresh();
      }
    });
  // An action that changes the registered engines, which other pages and panels show.
  const change = (work) =>
    act(async () => {
      try {
        await work();
      } finally {
        announce();
      }
    });
  // The default a Set default answered is the registry's: the cards say it as the
  // command answers, not a list read later.
  const setDefault = (id) =>
    change(async () => {
      await commands.engine_default(id);
      setInstallations((listed) => listed.map((entry) => ({ ...entry, is_default: entry.id === id })));
    });
  // The card an Unregister takes away keeps its place for a moment.
  const kept = useKeptPlace();
  const unregister = (id) => {
    kept.keep(id);
    change(async () => {
      await commands.engine_unregister(id);
      kept.left(id);
    });
  };

  const busy = action.busy || replacing;
  // A discovery's failure that is about the folder entered stands beside its field.
  const directoryReason = discovered.current === null ? null : folderReason(action.error, discovered.current);
  return {
    action,
    directoryReason,
    busy,
    // What the panels' path rows share; their fields stay open while an action runs.
    pathRow: { pick: commands.pick_native_path, onError: action.setError, disabled: busy },
    pollError,
    installations,
    processes,
    listed,
    reading,
    verifications,
    verifying,
    launched,
    setLaunched,
    reload,
    discover,
    directoryEdited,
    act,
    change,
    unregister,
    setDefault,
    kept,
    replacing,
  };
}

// `builds` is the panels' useLocalBuilds.
function Discovery({ builds }) {
  const { busy } = builds;
  const [directory, setDirectory] = useState('');
  const [candidates, setCandidates] = useState(NONE);
  const typed = usePathField(directory);
  const target =
    typed.refusal === null && builds.directoryReason ? { ...typed, ...refusedBeside(typed.note.id, builds.directoryReason) } : typed;
  const directoryWhy = useId();
  const blank = directory.trim() === '';
  const editDirectory = (text) => {
    setDirectory(text);
    builds.directoryEdited();
  };
  const submit = (event) => {
    event.preventDefault();
    if (target.path !== null) builds.discover(target.path, setCandidates);
  };

  return (
    <section className="panel" aria-labelledby="discover-heading">
      <h2 id="discover-heading">Discover local installations</h2>
      <p className="muted">
        Enter the absolute path of a QEL source checkout, Output/Bin directory, or custom binary output directory.
        Only explicitly registered builds can be launched.
      </p>
      <PathRow
        {...builds.pathRow}
        label="Engine directory"
        value={directory}
        onChange={editDirectory}
        field={target}
        input={{ required: true, placeholder: 'Path to QEL or its binary output', disabled: false }}
        browse={[{ kind: 'engine_directory' }]}
        note={
          blank ? (
            <FieldNote id={directoryWhy} guide>
              {DIRECTORY_NEEDED}
            </FieldNote>
          ) : null
        }
        onSubmit={submit}
      >
        <button
          type="submit"
          disabled={busy || target.path === null}
          aria-describedby={blank ? directoryWhy : target.input['aria-describedby']}
        >
          Discover
        </button>
      </PathRow>
      <Candidates
        candidates={candidates}
        installations={builds.installations}
        onRegister={(path) => builds.change(() => commands.engine_register(path))}
      />
    </section>
  );
}

// `builds` is the panels' useLocalBuilds.
function RegisteredEngines({ builds }) {
  const { action, busy, installations } = builds;
  const [project, setProject] = useState('');
  const launchProject = usePathField(project);
  // An action of the page's that this instance did not start (one of the page
  // before it was opened again, of a page load before a reload) may be on any
  // card: they all wait for it.
  const waiting = builds.verifying !== null || builds.replacing || (action.busy && !action.acting);
  const cards = withKeptPlace(
    installations.map((installation) => (
      <InstallationCard
        key={installation.id}
        installation={installation}
        verification={builds.verifications[installation.id]}
        project={launchProject}
        verifying={builds.verifying}
        waiting={waiting}
        act={builds.act}
        onLaunched={(started) => builds.setLaunched(started?.id ?? null)}
        onUnregister={() => builds.unregister(installation.id)}
        onDefault={() => builds.setDefault(installation.id)}
      />
    )),
    installations,
    (installation) => installation.id,
    builds.kept,
    UNREGISTERED,
  );
  return (
    <section className="panel" aria-labelledby="registered-heading">
      <div className="panel-head">
        <h2 id="registered-heading">Registered engines</h2>
        <button type="button" disabled={busy} onClick={() => action.run(builds.reload)}>
          Refresh
        </button>
      </div>
      <PathRow
        {...builds.pathRow}
        label="Optional Editor project / required Player project"
        value={project}
        onChange={setProject}
        field={launchProject}
        input={{ placeholder: 'Absolute qelProject path or project directory', disabled: false }}
        browse={[{ kind: 'project_manifest', label: 'Choose launch project' }]}
      />
      {!builds.listed ? (
        <Reading reading={builds.reading} />
      ) : cards.length === 0 ? (
        <p className="muted">No installations registered. Discover a build in Engine first.</p>
      ) : (
        <ul className="cards">{cards}</ul>
      )}
    </section>
  );
}
