// A registered project's card on the Projects page: what the registry holds of
// it, its engine association, its actions and where their outcome is shown, and
// below them its dependency panel when open (`children`). Its actions run through
// the page's actions (`page`, Projects.jsx), beside those of the other cards: the
// pressed button alone waits for its answer.
import { useId } from 'react';
import { commands } from '../commands.js';
import { projectName } from '../format.js';
import { FieldNote, KeptLabel, reasonsLine } from '../widgets.jsx';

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

function shownVersion(entry) {
  return entry.manifest?.engine_version ?? entry.engine_version;
}

// An option for each of `installations`, by its id and its build's version
// (`unknown` where it has none).
export function InstallationOptions({ installations, unknown }) {
  return installations.map((installation) => (
    <option key={installation.id} value={String(installation.id)}>
      #{installation.id} · {installation.build?.source_version ?? unknown}
    </option>
  ));
}

// `relocation`: the full path in the import field, null while it holds none.
// `allowUnknown`: Open permits an engine of unknown version pinned explicitly.
// `open`: the dependency panel is open; `proposed`: a requirement proposed on
// the Plugins page waits for a project.
export function ProjectCard({ entry, page, relocation, allowUnknown, open, proposed, onToggle, children }) {
  const readable = entry.manifest !== null && entry.manifest !== undefined;
  const why = useId();
  const waiting = cardWaitsFor(readable, Boolean(entry.diagnostic), relocation === null);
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
      <EngineAssociation
        entry={entry}
        engines={page.engines}
        onPin={(installation) => page.act(() => commands.project_pin(entry.id, installation))}
      />
      {/* What an action on the card brings comes above its buttons, where it is in
          view when they are, also at the window's foot; the pressed button keeps
          its place as it comes (widgets.jsx). */}
      {page.actedOn === entry.id && page.outcome}
      <CardActions
        entry={entry}
        page={page}
        relocation={relocation}
        allowUnknown={allowUnknown}
        readable={readable}
        describedBy={waiting ? why : undefined}
        open={open}
        proposed={proposed}
        onToggle={onToggle}
      />
      {(!readable || entry.diagnostic) && (
        <FieldNote id={why} guide>
          {waiting}
        </FieldNote>
      )}
      {children}
    </article>
  );
}

function EngineAssociation({ entry, engines, onPin }) {
  return (
    <label className="field">
      Engine association
      <select
        value={entry.installation_id === null || entry.installation_id === undefined ? '' : String(entry.installation_id)}
        onChange={(event) => onPin(event.target.value === '' ? null : Number(event.target.value))}
      >
        <option value="">Automatically select compatible build</option>
        <InstallationOptions installations={engines} unknown="Unknown" />
      </select>
    </label>
  );
}

// The tools a project is opened in from its card.
const OPENED_IN = [
  ['editor', 'Open Editor'],
  ['player', 'Open Player'],
];

// `describedBy`: the id of the line that says why the card's actions wait.
function CardActions({ entry, page, relocation, allowUnknown, readable, describedBy, open, proposed, onToggle }) {
  const { act } = page;
  const noPath = relocation === null;
  const favorite = () => page.favorite(entry);
  const openIn = (tool) =>
    act(
      () => commands.project_open(entry.id, null, tool, allowUnknown),
      'Process started. See Engine for session status.',
      entry.id,
    );
  return (
    <div className="actions">
      {OPENED_IN.map(([tool, label]) => (
        <button
          key={tool}
          type="button"
          disabled={!readable}
          aria-describedby={readable ? undefined : describedBy}
          onClick={() => openIn(tool)}
        >
          {label}
        </button>
      ))}
      <button
        type="button"
        disabled={!readable}
        aria-describedby={readable ? undefined : describedBy}
        aria-expanded={open}
        onClick={onToggle}
      >
        {proposed ? 'Review proposed dependency' : 'Dependencies'}
      </button>
      <button type="button" onClick={favorite}>
        <KeptLabel labels={['Favorite', 'Unfavorite']}>{entry.favorite ? 'Unfavorite' : 'Favorite'}</KeptLabel>
      </button>
      <button type="button" onClick={() => page.forget(entry)}>
        Remove from list
      </button>
      {/* Relocate comes last, so that nothing takes its place under the pointer
          when it goes; a slot kept for it while it does not apply would open a
          wrapped line with a blank, or make a blank line of its own. */}
      {entry.diagnostic && (
        <button
          type="button"
          disabled={noPath}
          aria-describedby={noPath ? describedBy : undefined}
          onClick={() => act(() => commands.project_relocate(entry.id, relocation))}
        >
          Relocate to entered path
        </button>
      )}
    </div>
  );
}
