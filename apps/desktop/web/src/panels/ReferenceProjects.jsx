import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { commands, TEXTS } from '../commands.js';
import { newFolderReason } from '../errors.js';
import { formatSize } from '../format.js';
import { newFolderPath } from '../pathField.js';
import { useChanges } from '../sessions.js';
import { Reading } from '../Reading.jsx';
import { useReads } from '../useLoad.js';
import {
  ENGINE_NEEDED,
  EngineSelector,
  FieldNote,
  PathRow,
  reasonsLine,
  refusedBeside,
  SlotButton,
  StatusLine,
  TextInput,
  useMounted,
  usePageAction,
  usePathField,
} from '../widgets.jsx';
import { MAINTENANCE_LIMIT } from './PackageStorage.jsx';
import { filterReferences, storedReferences } from './packages.js';
import { useEngineChoice } from './useEngineChoice.js';

// The creation's refusals of a folder that is a file, holds something or cannot be
// made where it is asked for: only the file system knows, so they come when Create
// project is clicked, and are shown beside the folder's field, as the page's own
// refusals are, until it is edited.
const FOLDER_REFUSALS = [
  TEXTS.project_folder_is_file,
  TEXTS.project_folder_not_empty,
  TEXTS.project_folder_not_creatable,
];

// Why "Create project" waits: for the new project's folder, or for an engine.
const FOLDER_NEEDED = 'Enter the new project folder above.';
export const FOLDER_REFUSED = 'Correct the new project folder above.';

// Every reason that holds: a folder blank or refused beside its field (its note
// says why), and no engine chosen.
function creationWaitsFor(folder, destination, engine) {
  const reasons = [];
  if (folder.trim() === '') reasons.push(FOLDER_NEEDED);
  else if (destination.path === null) reasons.push(FOLDER_REFUSED);
  if (engine === null) reasons.push(ENGINE_NEEDED);
  return reasonsLine(reasons);
}

// Samples and templates: the signed library of the saved repository (`online`)
// or, before a catalog is loaded, the references the store holds; installing one
// and creating a project from an installed one. `templatesOnly` gives the form
// the Projects page mounts at its top. `onCreated(record)` follows a created
// project; `onNavigate` opens another page.
const REFERENCE_COMMANDS = Object.freeze(['content_catalog', 'acquire_content', 'create_reference_project']);
const CREATED = 'Project created and registered.';
const INSTALLED = 'Reference package installed and verified.';

export function ReferenceProjects({ installations, online, templatesOnly = false, onCreated, onNavigate }) {
  // A creation or an install that ended while the panel was not shown says so
  // when it is next shown.
  const { busy, error, status, run, setError } = usePageAction(null, REFERENCE_COMMANDS, (ended) =>
    ended.command === 'create_reference_project' ? CREATED : ended.command === 'acquire_content' ? INSTALLED : undefined,
  );
  const library = useReferenceLibrary(installations, templatesOnly ? 'template' : 'sample', run);
  const { chosenEngine, references } = library;
  const [search, setSearch] = useState('');
  const [selected, setSelected] = useState(null); // the selection's digest
  const folder = useNewProjectFolder(setError);
  const mounted = useMounted();

  const changeKind = (next) => {
    library.changeKind(next);
    setSelected(null);
  };

  const listed = filterReferences(references, search);
  const selection = references.find((reference) => reference.digest === selected) ?? null;

  const install = () =>
    run(async () => {
      await commands.acquire_content(library.kind, selection.id, selection.version);
      await library.installed(selection.digest);
      return INSTALLED;
    });

  const create = () =>
    run(async () => {
      let record;
      try {
        record = await commands.create_reference_project(selection.digest, chosenEngine, folder.destination.path, online);
      } catch (failure) {
        const reason = FOLDER_REFUSALS.includes(failure?.message) ? failure.message : newFolderReason(failure);
        if (reason === null) throw failure;
        folder.refuse(reason);
        return undefined;
      }
      folder.clear();
      // The page it leads to is opened only from the page it was started on.
      if (mounted.current) onCreated?.(record);
      return CREATED;
    }, folder.failed);

  return (
    <section className="panel" aria-label={templatesOnly ? 'Create from a template' : 'Reference projects'}>
      <h2>{templatesOnly ? 'Create from a template' : 'Reference projects'}</h2>
      {!templatesOnly && (
        <label className="field">
          Library
          <select value={library.kind} disabled={busy} onChange={(event) => changeKind(event.target.value)}>
            <option value="sample">Samples</option>
            <option value="template">Templates</option>
          </select>
        </label>
      )}
      <EngineSelector installations={installations} value={chosenEngine} onChange={library.changeEngine} disabled={busy} />
      {online ? (
        <button type="button" disabled={busy || chosenEngine === null} onClick={() => run(library.load)}>
          Load signed library
        </button>
      ) : (
        <button type="button" onClick={() => onNavigate?.('Settings')}>
          Repository settings
        </button>
      )}
      <label className="field">
        Search reference projects
        <TextInput type="search" value={search} onChange={setSearch} />
      </label>
      {library.unread ? (
        <Reading reading={library.reading} />
      ) : (
        <ReferenceList listed={listed} loaded={Boolean(library.offers)} selected={selected} onSelect={setSelected} />
      )}
      {selection && (
        <SelectedReference key={selection.digest} selection={selection} online={online} busy={busy} onInstall={install}>
          <NewProjectForm folder={folder} selection={selection} engine={chosenEngine} busy={busy} onCreate={create} />
        </SelectedReference>
      )}
      <StatusLine busy={busy} error={error} status={status} />
    </section>
  );
}

// The references of one library (`kind`) for the engine chosen (kept while it is
// still installed): the signed catalog's once loaded, else those the store holds.
// A change of either drops the catalog.
function useReferenceLibrary(installations, initialKind, run) {
  const [kind, setKind] = useState(initialKind);
  const [offers, setOffers] = useState(null);
  const [stored, setStored] = useState(null);

  const { read, answered: storeRead, reading } = useReads();
  const readInventory = useCallback(
    () => read(() => commands.maintain_packages(null, false, MAINTENANCE_LIMIT), (report) => setStored(report.objects)),
    [read],
  );

  // The inventory inspects the registered projects: what another page changed
  // (a project relocated, forgotten, imported) is read again, and a failure that
  // spoke of the project as it was goes with the read that no longer meets it.
  const { others } = useChanges('references');
  useEffect(() => {
    run(readInventory);
  }, [run, readInventory, others]);

  const [chosenEngine, changeEngine] = useEngineChoice(installations, () => setOffers(null));

  const changeKind = (next) => {
    setKind(next);
    setOffers(null);
  };

  const load = async () => {
    setOffers(await commands.content_catalog(chosenEngine, kind));
  };

  // The reference of `digest` was installed: the catalog says so and the store
  // is read again.
  const installed = async (digest) => {
    setOffers((current) =>
      current ? current.map((offer) => (offer.digest === digest ? { ...offer, installed: true } : offer)) : current,
    );
    await readInventory();
  };

  const references = offers ?? storedReferences(stored, kind);
  // Until the store's inventory has answered, no list says what it holds.
  const unread = offers === null && !storeRead;
  return { kind, changeKind, chosenEngine, changeEngine, offers, references, unread, reading, load, installed };
}

// The folder of the project to create, as its field shows it: refused beside the
// field by the page, or by the creation until the folder is edited.
function useNewProjectFolder(setError) {
  const [folder, setFolder] = useState('');
  // {folder, text}: the creation's refusal of the folder the field held.
  const [folderRefused, setFolderRefused] = useState(null);
  const checked = usePathField(folder.trim(), newFolderPath);
  const refusedHere = checked.refusal === null && folderRefused?.folder === folder ? folderRefused.text : null;
  const destination = refusedHere ? { path: null, ...refusedBeside(checked.note.id, refusedHere) } : checked;
  // The line of the last failed creation, which speaks of the folder it was given
  // and so goes when the folder is edited.
  const creationFailure = useRef(null);
  const edit = (text) => {
    setFolder(text);
    setError((shown) => (shown !== null && shown === creationFailure.current ? null : shown));
  };

  return {
    folder,
    destination,
    edit,
    clear: () => setFolder(''),
    refuse: (text) => setFolderRefused({ folder, text }),
    failed: (line) => (creationFailure.current = line),
  };
}

// The references listed, each with its Select button; `loaded` tells whether
// they are the signed catalog's.
function ReferenceList({ listed, loaded, selected, onSelect }) {
  if (listed.length === 0)
    return <p>{loaded ? 'No references match the current selection.' : 'No installed references in this library.'}</p>;
  return (
    <ul className="rows" aria-label="References">
      {listed.map((reference) => (
        <li key={reference.digest} className="row">
          <span>
            <strong>
              {reference.name} {reference.version}
            </strong>{' '}
            <span className="muted">
              {reference.incompatibility ||
                (reference.installed ? 'Installed' : `${formatSize(reference.archive_bytes)} download`)}
            </span>
          </span>{' '}
          <button type="button" aria-pressed={reference.digest === selected} onClick={() => onSelect(reference.digest)}>
            Select
          </button>
        </li>
      ))}
    </ul>
  );
}

// The selected reference, its install online and, once it is installed, the
// creation of a project from it (`children`). Shown afresh for each reference
// selected (its key).
function SelectedReference({ selection, online, busy, onInstall, children }) {
  const offered = !selection.installed && online;
  // Installed here, the button leaves its slot empty, and the folder comes below
  // it, not under the pointer; a reference installed before it was selected has
  // nothing to install and keeps no room for it.
  const [offeredHere, setOfferedHere] = useState(offered);
  if (offered && !offeredHere) setOfferedHere(true);
  return (
    <div className="box" aria-label="Selected reference">
      <h3>
        {selection.name} {selection.version}
      </h3>
      {selection.required_components.length > 0 && <p>Engine components: {selection.required_components.join(', ')}</p>}
      {offeredHere && (
        <SlotButton shown={offered} disabled={busy || Boolean(selection.incompatibility)} onClick={onInstall}>
          Install signed reference
        </SlotButton>
      )}
      {selection.installed && children}
    </div>
  );
}

// The new project's folder and Create project, with why it waits.
function NewProjectForm({ folder, selection, engine, busy, onCreate }) {
  const { destination } = folder;
  const canCreate = destination.path !== null && engine !== null && !selection.incompatibility;
  const createWhy = useId();
  const createWaiting = creationWaitsFor(folder.folder, destination, engine);
  return (
    <>
      <PathRow
        label="New project folder"
        value={folder.folder}
        onChange={folder.edit}
        field={destination}
        input={{ type: 'text', placeholder: 'Full path to a new folder including the project name' }}
      />
      <p className="muted">The folder name becomes the project name. Launcher registers a new editable project.</p>
      <button
        type="button"
        disabled={busy || !canCreate}
        aria-describedby={createWaiting ? createWhy : undefined}
        onClick={onCreate}
      >
        Create project
      </button>
      <FieldNote id={createWhy} guide>
        {createWaiting}
      </FieldNote>
    </>
  );
}

// The name the pages that mount it use beside `PackageStoragePanel`.
export const ReferenceProjectsPanel = ReferenceProjects;
