import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { commands } from '../commands.js';
import { projectName } from '../format.js';
import { DependencyPanel } from '../panels/DependencyPanel.jsx';
import { ReferenceProjects } from '../panels/ReferenceProjects.jsx';
import { formatError } from '../errors.js';
import { ENGINE_CHANGES, PROJECT_CHANGES, useActivities, useChanges } from '../sessions.js';
import { useListReader } from '../useLoad.js';
import {
  BrowseButton,
  FieldNote,
  KeptLabel,
  reasonsLine,
  StatusLine,
  TextInput,
  usePageAction,
  usePathField,
} from '../widgets.jsx';

const NONE = [];
// The activities of the page's own actions.
// The commands of the page's own actions: one that runs keeps the page busy,
// whoever started it, and how it ended is shown here.
const PROJECT_COMMANDS = Object.freeze([
  'project_discover',
  'project_import',
  'project_relocate',
  'project_pin',
  'project_favorite',
  'project_forget',
  'project_open',
  'project_create',
]);

// Why "New project" waits for an Editor build, and Import and Discover for a path.
const EDITOR_NEEDED = 'Select an Editor build above.';
const PROJECT_PATH_NEEDED = 'Enter a project manifest, directory or discovery root above.';

// The panels whose actions' outcomes are shown in them (not project ids, which
// are the registry's).
const IMPORT_PANEL = Symbol('import panel');
const NEW_PROJECT_PANEL = Symbol('new project panel');

// An import that registered nothing new found the project registered already;
// a discovered project registered already is not imported again, for that reason.
export const ALREADY_REGISTERED = 'This project is already registered.';

// Why a card's Open, Dependencies and Relocate wait: a manifest that cannot be
// read, and for Relocate a full path in the import field above.
export const MANIFEST_UNREADABLE = 'The manifest cannot be read: relocate the project to open it or review its dependencies.';
export const RELOCATION_PATH_NEEDED = 'Enter the project’s new location in the import field above.';

function cardWaitsFor(readable, relocatable, noPath) {
  const reasons = [];
  if (!readable) reasons.push(MANIFEST_UNREADABLE);
  if (relocatable && noPath) reasons.push(RELOCATION_PATH_NEEDED);
  return reasonsLine(reasons);
}

function importStatus(before, after) {
  const known = new Set(before.map((entry) => entry.id));
  return after.some((entry) => !known.has(entry.id)) ? null : ALREADY_REGISTERED;
}

function shownVersion(entry) {
  return entry.manifest?.engine_version ?? entry.engine_version;
}

function versionOrUnknown(installation, unknown) {
  return installation.build?.source_version ?? unknown;
}

function matches(entry, search) {
  const needle = search.trim().toLowerCase();
  if (needle === '') return true;
  return `${projectName(entry)} ${entry.manifest_path}`.toLowerCase().includes(needle);
}

// The registered projects of `next` in the order the page already shows them
// (`shown`): a project keeps its place when a list read again after a click
// (a favourite marked) would move it under the pointer; a new one comes after
// those shown, in the order listed.
export function keepOrder(shown, next) {
  const place = new Map(shown.map((entry, index) => [entry.id, index]));
  const known = next.filter((entry) => place.has(entry.id)).sort((a, b) => place.get(a.id) - place.get(b.id));
  return [...known, ...next.filter((entry) => !place.has(entry.id))];
}

// The Projects page: the registered projects with their cards, creation in an
// Editor, import and discovery, and per project the dependency panel
// (panels/DependencyPanel.jsx). Every button runs one action at a time and
// reloads both lists after it succeeds; both are read again when a command
// elsewhere changed engines or projects.
//
// From the shell it takes the pending project-path and dependency requests, the
// requirement proposed on the Plugins page and the saved repository preference
// (`repository`, null when none: the panel is offline then).
export function Projects({
  projectPathRequest = null,
  takeProjectPathRequest = () => {},
  dependencyRequest = null,
  takeDependencyRequest = () => {},
  proposedRequirement = null,
  clearProposedRequirement = () => {},
  repository = null,
  onNavigate = () => {},
}) {
  const [projects, setProjects] = useState(NONE);
  const [loaded, setLoaded] = useState(false);
  const [engines, setEngines] = useState(NONE);
  const [panel, setPanel] = useState(null);
  const [path, setPath] = useState('');
  const [search, setSearch] = useState('');
  const [discovery, setDiscovery] = useState(null);
  const [creationEngine, setCreationEngine] = useState('');
  const [allowUnknown, setAllowUnknown] = useState(false);
  const action = usePageAction(null, PROJECT_COMMANDS);
  // Where an action was started from: a project's card (its id), the import or
  // the new-project panel; its outcome is shown there, where the user acted. Null
  // for the page's own line at the top (the lists' reads).
  const [actedOn, setActedOn] = useState(null);
  const outcomeAt = (place) =>
    actedOn === place ? <StatusLine busy={page.busy} error={page.error} status={page.status} /> : <StatusLine />;
  const { others, announce } = useChanges('projects');
  const online = repository !== null;

  // Both lists are one read of the loader: an older read's answer never
  // replaces a newer one's.
  const read = useListReader();
  const reload = useCallback(
    async () => {
      const [projectList] = await read(
        () => Promise.all([commands.project_list(), commands.engine_list()]),
        ([projectList, engineList]) => {
          setProjects((shown) => keepOrder(shown, projectList));
          setEngines(engineList);
          setLoaded(true);
        },
      );
      return projectList;
    },
    [read],
  );
  // Both lists are read again when a command that changes them ends, whoever
  // started it (sessions.js).
  const readAgain = () => reload().catch((failure) => action.setError(formatError(failure)));
  useActivities(PROJECT_CHANGES, readAgain);
  useActivities(ENGINE_CHANGES, readAgain);
  const page = action;
  const { run, setStatus, setError } = page;

  useEffect(() => {
    run(reload);
  }, [run, reload, others]);

  // One page action: the command, then both lists, then its status text. The
  // projects it changed are shown on Home too.
  // `status` may be a function of the project lists before and after. `fromField`:
  // the action sends the path field, so an edit of the field leaves its failure
  // behind.
  const fieldFailure = useRef(false);
  const act = (work, status = null, at = null, fromField = false) => {
    if (page.busy) return;
    setActedOn(at);
    fieldFailure.current = fromField;
    const before = projects;
    run(async () => {
      await work();
      announce();
      const after = await reload();
      return typeof status === 'function' ? status(before, after) : status;
    });
  };
  const importProject = (manifest, fromField) =>
    act(() => commands.project_import(manifest), importStatus, IMPORT_PANEL, fromField);
  const editPath = (text) => {
    setPath(text);
    if (fieldFailure.current) setError(null);
  };

  useEffect(() => {
    if (page.busy || projectPathRequest === null) return;
    setPath(projectPathRequest.path);
    setDiscovery(null);
    // Said beside the field it filled, where the import is.
    setActedOn(IMPORT_PANEL);
    setStatus('Review the requested project path before importing.');
    takeProjectPathRequest();
  }, [page.busy, projectPathRequest, takeProjectPathRequest, setStatus]);

  useEffect(() => {
    if (page.busy || !loaded || dependencyRequest === null) return;
    if (projects.some((entry) => entry.id === dependencyRequest)) {
      setPanel(dependencyRequest);
      setSearch('');
    } else {
      setActedOn(null);
      setStatus('This project is not registered. Import its qelProject manifest to manage its dependencies.');
    }
    takeDependencyRequest();
  }, [page.busy, loaded, dependencyRequest, projects, takeDependencyRequest, setStatus]);

  const editors = engines.filter((installation) => installation.build?.tools?.includes('editor'));
  // Import, discovery and relocation send the field's text, once it is a full path.
  const entered = usePathField(path);
  const noPath = entered.path === null;
  // A path refused beside its field says so there.
  const pathWaiting = path.trim() === '' ? PROJECT_PATH_NEEDED : null;
  const newProjectWhy = useId();
  const pathWhy = useId();
  const foundWhy = useId();
  const shown = projects.filter((entry) => matches(entry, search));
  const registeredPaths = new Set(projects.map((entry) => entry.manifest_path));

  return (
    <>
      {outcomeAt(null)}

      <ReferenceProjects
        installations={engines}
        online={online}
        templatesOnly
        onCreated={() => page.run(reload)}
        onNavigate={onNavigate}
      />

      <section className="panel" aria-labelledby="new-project-heading">
        <h2 id="new-project-heading">New project in Editor</h2>
        <p className="muted">
          Use the selected QEL Editor's project creation dialog and templates. Import the resulting project when
          creation is complete.
        </p>
        <label className="field">
          Creation engine
          <select value={creationEngine} onChange={(event) => setCreationEngine(event.target.value)}>
            <option value="">Select an Editor build</option>
            {editors.map((installation) => (
              <option key={installation.id} value={String(installation.id)}>
                #{installation.id} · {versionOrUnknown(installation, 'Unknown version')}
              </option>
            ))}
          </select>
        </label>
        <div className="actions">
          <button
            type="button"
            disabled={page.busy || creationEngine === ''}
            aria-describedby={creationEngine === '' ? newProjectWhy : undefined}
            onClick={() =>
              act(
                () => commands.project_create(Number(creationEngine)),
                'Editor creation dialog requested; import after the project is created.',
                NEW_PROJECT_PANEL,
              )
            }
          >
            New project
          </button>
        </div>
        <FieldNote id={newProjectWhy} guide>
          {creationEngine === '' ? EDITOR_NEEDED : null}
        </FieldNote>
        {outcomeAt(NEW_PROJECT_PANEL)}
      </section>

      <section className="panel" aria-labelledby="import-heading">
        <h2 id="import-heading">Import or discover projects</h2>
        <div className="field">
          <TextInput
            aria-label="Project path"
            value={path}
            placeholder="Project manifest, directory, or discovery root"
            {...entered.input}
            onChange={editPath}
          />
          <FieldNote {...entered.note} />
        </div>
        <div className="actions">
          <BrowseButton
            kind="project_manifest"
            label="Choose manifest"
            pick={commands.pick_native_path}
            onPath={editPath}
            onError={setError}
          />
          <BrowseButton
            kind="project_directory"
            label="Choose directory"
            pick={commands.pick_native_path}
            onPath={editPath}
            onError={setError}
          />
          <button
            type="button"
            disabled={page.busy || noPath}
            aria-describedby={pathWaiting ? pathWhy : undefined}
            onClick={() => importProject(entered.path, true)}
          >
            Import
          </button>
          <button
            type="button"
            disabled={page.busy || noPath}
            aria-describedby={pathWaiting ? pathWhy : undefined}
            onClick={() =>
              act(
                async () => {
                  setDiscovery(null);
                  setDiscovery(await commands.project_discover(entered.path));
                },
                null,
                IMPORT_PANEL,
                true,
              )
            }
          >
            Discover
          </button>
        </div>
        <FieldNote id={pathWhy} guide>
          {pathWaiting}
        </FieldNote>
        {outcomeAt(IMPORT_PANEL)}
        {discovery && (
          <div aria-label="Discovered projects">
            {discovery.diagnostics.map((line, index) => (
              <p key={index} className="muted">
                {line}
              </p>
            ))}
            {discovery.projects.length === 0 ? (
              <p className="muted">No projects discovered.</p>
            ) : (
              <ul className="rows">
                {discovery.projects.map((found, index) => (
                  <li key={found.manifest_path} className="row">
                    <div>
                      <strong>{found.name}</strong> <span className="path">{found.manifest_path}</span>
                    </div>
                    <div className="actions">
                      <button
                        type="button"
                        disabled={page.busy || registeredPaths.has(found.manifest_path)}
                        aria-describedby={registeredPaths.has(found.manifest_path) ? `${foundWhy}-${index}` : undefined}
                        onClick={() => importProject(found.manifest_path, false)}
                      >
                        Import
                      </button>
                      {registeredPaths.has(found.manifest_path) && (
                        <span id={`${foundWhy}-${index}`} className="muted">
                          {ALREADY_REGISTERED}
                        </span>
                      )}
                    </div>
                  </li>
                ))}
              </ul>
            )}
          </div>
        )}
      </section>

      <section className="panel" aria-labelledby="projects-heading">
        <div className="panel-head">
          <h2 id="projects-heading">Projects</h2>
          <button
            type="button"
            disabled={page.busy}
            onClick={() => {
              setActedOn(null);
              run(reload);
            }}
          >
            Refresh
          </button>
        </div>
        {proposedRequirement && (
          <p className="muted">
            Choose a project to review adding {proposedRequirement.plugin} {proposedRequirement.version}.{' '}
            <button type="button" onClick={clearProposedRequirement}>
              Clear proposed requirement
            </button>
          </p>
        )}
        <label className="field">
          Search projects
          <TextInput value={search} onChange={setSearch} />
        </label>
        <label className="check">
          <input type="checkbox" checked={allowUnknown} onChange={(event) => setAllowUnknown(event.target.checked)} />
          Permit unknown engine version when explicitly pinned
        </label>
        {shown.length === 0 && <p className="muted">No matching registered projects.</p>}
        {shown.map((entry) => (
          <ProjectCard
            key={entry.id}
            entry={entry}
            engines={engines}
            busy={page.busy}
            noPath={noPath}
            open={panel === entry.id}
            proposed={proposedRequirement !== null}
            onToggle={() => setPanel((current) => (current === entry.id ? null : entry.id))}
            onPin={(installation) => act(() => commands.project_pin(entry.id, installation))}
            onOpen={(tool) =>
              act(
                () => commands.project_open(entry.id, null, tool, allowUnknown),
                'Process started. See Engine for session status.',
                entry.id,
              )
            }
            onFavorite={() => act(() => commands.project_favorite(entry.id, !entry.favorite))}
            onRelocate={() => act(() => commands.project_relocate(entry.id, entered.path))}
            onForget={() => act(() => commands.project_forget(entry.id))}
            outcome={actedOn === entry.id && <StatusLine busy={page.busy} error={page.error} status={page.status} />}
          >
            {panel === entry.id && entry.manifest && (
              <DependencyPanel
                project={entry}
                engines={engines}
                online={online}
                proposedRequirement={proposedRequirement}
                clearProposedRequirement={clearProposedRequirement}
                onChanged={() => run(reload)}
              />
            )}
          </ProjectCard>
        ))}
      </section>
    </>
  );
}

function ProjectCard({
  entry,
  engines,
  busy,
  noPath,
  open,
  proposed,
  onToggle,
  onPin,
  onOpen,
  onFavorite,
  onRelocate,
  onForget,
  outcome,
  children,
}) {
  const readable = entry.manifest !== null && entry.manifest !== undefined;
  const why = useId();
  const waiting = cardWaitsFor(readable, Boolean(entry.diagnostic), noPath);
  const describedBy = waiting ? why : undefined;
  return (
    <article className="panel" aria-label={projectName(entry)}>
      <div className="panel-head">
        <h3>
          {projectName(entry)}
          {entry.favorite && ' · Favorite'}
        </h3>
        <span className="version">QEL {shownVersion(entry)}</span>
      </div>
      <p className="path">{entry.manifest_path}</p>
      {entry.manifest?.description && <p>{entry.manifest.description}</p>}
      {entry.last_launched !== null && entry.last_launched !== undefined && (
        <p className="muted">Last launched: {new Date(entry.last_launched * 1000).toLocaleString()}</p>
      )}
      {entry.diagnostic && <p role="status">{entry.diagnostic}</p>}
      <label className="field">
        Engine association
        <select
          value={entry.installation_id === null || entry.installation_id === undefined ? '' : String(entry.installation_id)}
          disabled={busy}
          onChange={(event) => onPin(event.target.value === '' ? null : Number(event.target.value))}
        >
          <option value="">Automatically select compatible build</option>
          {engines.map((installation) => (
            <option key={installation.id} value={String(installation.id)}>
              #{installation.id} · {versionOrUnknown(installation, 'Unknown')}
            </option>
          ))}
        </select>
      </label>
      {/* What an action on the card brings comes above its buttons, where it is in
          view when they are, also at the window's foot; the pressed button keeps
          its place as it comes (widgets.jsx). */}
      {outcome}
      <div className="actions">
        <button
          type="button"
          disabled={busy || !readable}
          aria-describedby={readable ? undefined : describedBy}
          onClick={() => onOpen('editor')}
        >
          Open Editor
        </button>
        <button
          type="button"
          disabled={busy || !readable}
          aria-describedby={readable ? undefined : describedBy}
          onClick={() => onOpen('player')}
        >
          Open Player
        </button>
        <button
          type="button"
          disabled={!readable}
          aria-describedby={readable ? undefined : describedBy}
          aria-expanded={open}
          onClick={onToggle}
        >
          {proposed ? 'Review proposed dependency' : 'Dependencies'}
        </button>
        <button type="button" disabled={busy} onClick={onFavorite}>
          <KeptLabel labels={['Favorite', 'Unfavorite']}>{entry.favorite ? 'Unfavorite' : 'Favorite'}</KeptLabel>
        </button>
        <button type="button" disabled={busy} onClick={onForget}>
          Remove from list
        </button>
        {/* Relocate comes last, so that nothing takes its place under the pointer
            when it goes; a slot kept for it while it does not apply would open a
            wrapped line with a blank, or make a blank line of its own. */}
        {entry.diagnostic && (
          <button
            type="button"
            disabled={busy || noPath}
            aria-describedby={noPath ? describedBy : undefined}
            onClick={onRelocate}
          >
            Relocate to entered path
          </button>
        )}
      </div>
      {(!readable || entry.diagnostic) && (
        <FieldNote id={why} guide>
          {waiting}
        </FieldNote>
      )}
      {children}
    </article>
  );
}
