import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { commands } from '../commands.js';
import { projectName } from '../format.js';
import { DependencyPanel } from '../panels/DependencyPanel.jsx';
import { ReferenceProjects } from '../panels/ReferenceProjects.jsx';
import { formatError } from '../errors.js';
import { ENGINE_CHANGES, PROJECT_CHANGES, useActivities, useChanges } from '../sessions.js';
import { Reading } from '../Reading.jsx';
import { useReads } from '../useLoad.js';
import {
  Alert,
  FieldNote,
  PathRow,
  StatusLine,
  TextInput,
  useKeptPlace,
  usePageAction,
  usePathField,
  withKeptPlace,
} from '../widgets.jsx';
import { InstallationOptions, ProjectCard } from './ProjectCard.jsx';

export { MANIFEST_UNREADABLE, RELOCATION_PATH_NEEDED } from './ProjectCard.jsx';

const NONE = [];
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

function importStatus(before, after) {
  const known = new Set(before.map((entry) => entry.id));
  return after.some((entry) => !known.has(entry.id)) ? null : ALREADY_REGISTERED;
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
// (panels/DependencyPanel.jsx). Every button runs its action, beside those of
// the other buttons, and reloads both lists after it succeeds; both are read again when a command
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
  // The requests are taken in this order, after the page's first read has begun:
  // what a request says beside its field is not cleared by that read.
  const page = useProjectsPage();
  const field = useImportField(page, projectPathRequest, takeProjectPathRequest);
  const view = useProjectView(page, dependencyRequest, takeDependencyRequest);
  const online = repository !== null;
  return (
    <>
      {page.outcomeAt(null)}
      {page.readError && <Alert>{page.readError}</Alert>}

      <ReferenceProjects
        installations={page.engines}
        online={online}
        templatesOnly
        onCreated={() => page.run(page.reload)}
        onNavigate={onNavigate}
      />

      <NewProjectPanel page={page} />
      <ImportPanel page={page} field={field} />
      <ProjectList
        page={page}
        relocation={field.entered.path}
        view={view}
        proposedRequirement={proposedRequirement}
        clearProposedRequirement={clearProposedRequirement}
        online={online}
      />
    </>
  );
}

// The page's state: both lists, its actions and where the last one
// was started from, whose outcome is shown there.
function useProjectsPage() {
  const [projects, setProjects] = useState(NONE);
  const [engines, setEngines] = useState(NONE);
  // A read of the lists after an action that failed: the read's own line, at the
  // page's top, never the action's outcome, which stands where the user acted.
  const [readError, setReadError] = useState(null);
  const action = usePageAction(null, PROJECT_COMMANDS);
  // Where an action was started from: a project's card (its id), the import or
  // the new-project panel; its outcome is shown there, where the user acted. Null
  // for the page's own line at the top (the lists' reads).
  const [actedOn, setActedOn] = useState(null);
  const { others, announce } = useChanges('projects');

  // Both lists are one read of the loader: an older read's answer never
  // replaces a newer one's.
  const { read, answered: loaded, reading } = useReads();
  const reload = useCallback(
    async () => {
      const [projectList] = await read(
        () => Promise.all([commands.project_list(), commands.engine_list()]),
        ([projectList, engineList]) => {
          setProjects((shown) => keepOrder(shown, projectList));
          setEngines(engineList);
          setReadError(null);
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
  const { run } = action;

  useEffect(() => {
    run(reload);
  }, [run, reload, others]);

  // One page action: the command, then both lists, then its status text. The
  // projects it changed are shown on Home too.
  // `status` may be a function of the project lists before and after. `fromField`:
  // the action sends the path field, so an edit of the field leaves its failure
  // behind.
  const fieldFailure = useRef(false);
  // Actions on different cards may overlap; each one's outcome is shown where it
  // was started from, the last one's standing.
  const act = (work, status = null, at = null, fromField = false) => {
    setActedOn(at);
    fieldFailure.current = fromField;
    const before = projects;
    run(async () => {
      await work();
      announce();
      let after = null;
      try {
        after = await reload();
      } catch (failure) {
        setReadError(formatError(failure));
      }
      if (typeof status !== 'function') return status;
      return after === null ? null : status(before, after);
    });
  };
  // A card shows its favourite as the command answers; the lists read after it
  // bring the rest (the order of Home's favourites).
  const favorite = (entry) =>
    act(async () => {
      await commands.project_favorite(entry.id, !entry.favorite);
      setProjects((shown) =>
        shown.map((listed) => (listed.id === entry.id ? { ...listed, favorite: !entry.favorite } : listed)),
      );
    });
  // The card that Remove from list takes away keeps its room a moment.
  const removed = useKeptPlace('article');
  const forget = (entry) => {
    removed.keep(entry.id);
    act(async () => {
      await commands.project_forget(entry.id);
      removed.left(entry.id);
    });
  };
  const outcome = <StatusLine busy={action.busy} error={action.error} status={action.status} />;
  return {
    ...action,
    favorite,
    forget,
    removed,
    readError,
    projects,
    engines,
    loaded,
    reading,
    reload,
    act,
    actedOn,
    setActedOn,
    // The outcome where the action was started from; elsewhere its kept room.
    outcome,
    outcomeAt: (place) => (actedOn === place ? outcome : <StatusLine />),
    fieldEdited: () => fieldFailure.current && action.setError(null),
  };
}

// The import field's text and what it sends (import, discovery, relocation send
// it once it is a full path), and what discovery found. A path requested from
// outside fills it, said beside it.
function useImportField(page, request, takeRequest) {
  const [path, setPath] = useState('');
  const [discovery, setDiscovery] = useState(null);
  const { busy, setActedOn, setStatus } = page;
  useEffect(() => {
    if (busy || request === null) return;
    setPath(request.path);
    setDiscovery(null);
    setActedOn(IMPORT_PANEL);
    setStatus('Review the requested project path before importing.');
    takeRequest();
  }, [busy, request, takeRequest, setActedOn, setStatus]);
  const entered = usePathField(path);
  const edit = (text) => {
    setPath(text);
    page.fieldEdited();
  };
  return { path, edit, entered, discovery, setDiscovery };
}

// Which project's dependency panel is open and what the list is searched for. A
// project requested from outside has its panel opened, shown whatever the search,
// once the list is read.
function useProjectView(page, request, takeRequest) {
  const [panel, setPanel] = useState(null);
  const [search, setSearch] = useState('');
  const { busy, loaded, projects, setActedOn, setStatus } = page;
  useEffect(() => {
    if (busy || !loaded || request === null) return;
    if (projects.some((entry) => entry.id === request)) {
      setPanel(request);
      setSearch('');
    } else {
      setActedOn(null);
      setStatus('This project is not registered. Import its qelProject manifest to manage its dependencies.');
    }
    takeRequest();
  }, [busy, loaded, request, projects, takeRequest, setActedOn, setStatus]);
  const toggle = (id) => setPanel((current) => (current === id ? null : id));
  return { panel, toggle, search, setSearch };
}

// "New project" asks the Editor for its creation dialog, which changes nothing the
// page's other actions use: it acts beside them, busy from its own press.
function NewProjectPanel({ page }) {
  const [creationEngine, setCreationEngine] = useState('');
  const why = useId();
  const editors = page.engines.filter((installation) => installation.build?.tools?.includes('editor'));
  return (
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
          <InstallationOptions installations={editors} unknown="Unknown version" />
        </select>
      </label>
      <div className="actions">
        <button
          type="button"
          disabled={creationEngine === ''}
          aria-describedby={creationEngine === '' ? why : undefined}
          onClick={() =>
            page.act(
              () => commands.project_create(Number(creationEngine)),
              'Editor creation dialog requested; import after the project is created.',
              NEW_PROJECT_PANEL,
            )
          }
        >
          New project
        </button>
      </div>
      <FieldNote id={why} guide>
        {creationEngine === '' ? EDITOR_NEEDED : null}
      </FieldNote>
      {page.outcomeAt(NEW_PROJECT_PANEL)}
    </section>
  );
}

const PROJECT_CHOOSERS = [
  { kind: 'project_manifest', label: 'Choose manifest' },
  { kind: 'project_directory', label: 'Choose directory' },
];

// Import and Discover act beside the page's other actions, each busy from its own
// press until its answer: a discovery only reads the folder, and imports share the
// package store and are written to the registry one after the other.
function ImportPanel({ page, field }) {
  const { act } = page;
  const { entered, discovery, setDiscovery } = field;
  const noPath = entered.path === null;
  const why = useId();
  // While the field is blank its line says what it waits for; otherwise it is
  // the line of what the field refuses.
  const waiting = field.path.trim() === '' ? PROJECT_PATH_NEEDED : null;
  const describedBy = waiting ? why : undefined;
  const importProject = (manifest, fromField) =>
    act(() => commands.project_import(manifest), importStatus, IMPORT_PANEL, fromField);
  const discover = async () => {
    setDiscovery(null);
    setDiscovery(await commands.project_discover(entered.path));
  };
  return (
    <section className="panel" aria-labelledby="import-heading">
      <h2 id="import-heading">Import or discover projects</h2>
      <PathRow
        label={null}
        value={field.path}
        onChange={field.edit}
        field={entered}
        input={{ 'aria-label': 'Project path', placeholder: 'Project manifest, directory, or discovery root' }}
        browse={PROJECT_CHOOSERS}
        pick={commands.pick_native_path}
        onError={page.setError}
        note={
          waiting && (
            <FieldNote id={why} guide>
              {waiting}
            </FieldNote>
          )
        }
      >
        <button
          type="button"
          disabled={noPath}
          aria-describedby={describedBy}
          onClick={() => importProject(entered.path, true)}
        >
          Import
        </button>
        <button
          type="button"
          disabled={noPath}
          aria-describedby={describedBy}
          onClick={() => act(discover, null, IMPORT_PANEL, true)}
        >
          Discover
        </button>
      </PathRow>
      {page.outcomeAt(IMPORT_PANEL)}
      {discovery && (
        <DiscoveredProjects
          discovery={discovery}
          projects={page.projects}
          onImport={(manifest) => importProject(manifest, false)}
        />
      )}
    </section>
  );
}

function DiscoveredProjects({ discovery, projects, onImport }) {
  const why = useId();
  const registeredPaths = new Set(projects.map((entry) => entry.manifest_path));
  return (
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
          {discovery.projects.map((found, index) => {
            const registered = registeredPaths.has(found.manifest_path);
            return (
              <li key={found.manifest_path} className="row">
                <div>
                  <strong>{found.name}</strong> <span className="path">{found.manifest_path}</span>
                </div>
                <div className="actions">
                  <button
                    type="button"
                    disabled={registered}
                    aria-describedby={registered ? `${why}-${index}` : undefined}
                    onClick={() => onImport(found.manifest_path)}
                  >
                    Import
                  </button>
                  {registered && (
                    <span id={`${why}-${index}`} className="muted">
                      {ALREADY_REGISTERED}
                    </span>
                  )}
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

// `relocation`: the full path in the import field, null while it holds none.
function ProjectList({ page, relocation, view, proposedRequirement, clearProposedRequirement, online }) {
  const [allowUnknown, setAllowUnknown] = useState(false);
  const shown = page.projects.filter((entry) => matches(entry, view.search));
  // A card its Remove from list took away leaves its room a moment.
  const cards = withKeptPlace(
    shown.map((entry) => (
      <ProjectCard
        key={entry.id}
        entry={entry}
        page={page}
        relocation={relocation}
        allowUnknown={allowUnknown}
        open={view.panel === entry.id}
        proposed={proposedRequirement !== null}
        onToggle={() => view.toggle(entry.id)}
      >
        {view.panel === entry.id && entry.manifest && (
          <DependencyPanel
            project={entry}
            engines={page.engines}
            online={online}
            proposedRequirement={proposedRequirement}
            clearProposedRequirement={clearProposedRequirement}
            onChanged={() => page.run(page.reload)}
          />
        )}
      </ProjectCard>
    )),
    shown,
    (entry) => entry.id,
    page.removed,
    null,
    'div',
  );
  return (
    <section className="panel" aria-labelledby="projects-heading">
      <div className="panel-head">
        <h2 id="projects-heading">Projects</h2>
        <button
          type="button"
          disabled={page.busy}
          onClick={() => {
            page.setActedOn(null);
            page.run(page.reload);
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
        <TextInput value={view.search} onChange={view.setSearch} />
      </label>
      <label className="check">
        <input type="checkbox" checked={allowUnknown} onChange={(event) => setAllowUnknown(event.target.checked)} />
        Permit unknown engine version when explicitly pinned
      </label>
      <Reading reading={page.reading} />
      {page.loaded && shown.length === 0 && page.removed.place === null && (
        <p className="muted">No matching registered projects.</p>
      )}
      {cards}
    </section>
  );
}
