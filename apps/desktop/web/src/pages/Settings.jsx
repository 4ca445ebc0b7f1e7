// The Settings page, in two parts around the archive cache section of the
// maintenance panel: `Settings` (appearance and the application directories)
// comes before it, `SettingsServices` (the distribution repository, package
// storage, launcher updates and support) after it. The lifecycle and activation
// panels above are the shell's.
import { startTransition, useEffect, useId, useReducer, useRef, useState } from 'react';
import { commands } from '../commands.js';
import { ArchiveCache } from '../panels/ArchiveCache.jsx';
import { PackageStoragePanel } from '../panels/PackageStorage.jsx';
import { formatError, repositoryReason } from '../errors.js';
import { Reading, READING } from '../Reading.jsx';
import { useReadingAfter, useReads } from '../useLoad.js';
import {
  CHANNELS,
  REPOSITORY_CLEARED,
  REPOSITORY_SAVED,
  SOURCES,
  canSaveRepository,
  editRepositoryForm,
  formHoldsInput,
  initialRepositoryForm,
  repositoryPreferences,
  repositoryUrlRefusal,
} from '../repositoryForm.js';
import {
  Alert,
  busyButton,
  FieldNote,
  Outcome,
  PathRow,
  reasonsLine,
  refusedBeside,
  StatusLine,
  usePageAction,
  usePathField,
} from '../widgets.jsx';

const THEMES = [
  ['system', 'System'],
  ['light', 'Light'],
  ['dark', 'Dark'],
];

const DIRECTORIES = ['data', 'config', 'cache', 'logs', 'database'];

export function SettingsPage({
  settings,
  diagnostics,
  diagnosticsRead = true,
  busy,
  changeTheme,
  repository,
  repositoryLoaded,
  onRepositoryChange,
}) {
  return (
    <>
      <Settings
        settings={settings}
        diagnostics={diagnostics}
        diagnosticsRead={diagnosticsRead}
        busy={busy}
        changeTheme={changeTheme}
      />
      <ArchiveCache />
      <SettingsServices
        repository={repository}
        repositoryLoaded={repositoryLoaded}
        onRepositoryChange={onRepositoryChange}
      />
    </>
  );
}

// `diagnosticsRead`: the start-up snapshot has answered (or failed); until then the
// directories are being read, not unavailable.
export function Settings({ settings, diagnostics, diagnosticsRead = true, busy, changeTheme }) {
  const reading = useReadingAfter(!diagnosticsRead);
  return (
    <>
      <section className="panel" aria-labelledby="appearance-heading">
        <h2 id="appearance-heading">Appearance</h2>
        <label className="field">
          Theme
          <select
            value={settings?.theme ?? 'system'}
            disabled={busy || !settings}
            onChange={(event) => changeTheme(event.target.value)}
          >
            {THEMES.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </label>
      </section>
      <section className="panel" aria-labelledby="directories-heading">
        <h2 id="directories-heading">Application directories</h2>
        {diagnostics?.paths ? (
          <dl className="paths">
            {DIRECTORIES.filter((name) => name in diagnostics.paths).map((name) => (
              <div key={name}>
                <dt>{name}</dt>
                <dd className="path">{diagnostics.paths[name]}</dd>
              </div>
            ))}
          </dl>
        ) : diagnosticsRead ? (
          <p className="muted">Diagnostics unavailable.</p>
        ) : (
          <Reading reading={reading} />
        )}
      </section>
    </>
  );
}

export function SettingsServices({ repository, repositoryLoaded, onRepositoryChange }) {
  return (
    <>
      {repositoryLoaded && (
        <RepositoryPanel saved={repository} onReplace={onRepositoryChange} />
      )}
      <PackageStoragePanel />
      <UpdatesPanel />
      <SupportPanel />
    </>
  );
}

// Why "Export fresh report" waits for a report collected on the page.
export const COLLECT_FIRST = 'Collect diagnostics first to review what an export contains.';

// Why "Verify and save" waits: for the location, the trust root and the box that
// confirms the trust root's origin.
export const LOCATION_NEEDED = 'Enter the repository location above.';
export const TRUST_ROOT_NEEDED = 'Enter the provisioned trust root above.';
export const CONFIRMATION_NEEDED = 'Tick the box above once you have verified where this trust root came from.';
// A location or trust root that is there but refused: its own note says why.
export const LOCATION_REFUSED = 'Correct the repository location above.';
export const TRUST_ROOT_REFUSED = 'Correct the provisioned trust root above.';

// Every reason that holds, not only the first: `refused` says which of the two
// fields has a value its note refuses.
function saveWaitsFor(form, refused) {
  const reasons = [];
  if (form.location.trim() === '') reasons.push(LOCATION_NEEDED);
  else if (refused.location) reasons.push(LOCATION_REFUSED);
  if (form.trustedRoot.trim() === '') reasons.push(TRUST_ROOT_NEEDED);
  else if (refused.trustedRoot) reasons.push(TRUST_ROOT_REFUSED);
  // A form just saved is unticked by the save, which the saved message explains.
  if (!form.confirmed && !form.justSaved) reasons.push(CONFIRMATION_NEEDED);
  return reasonsLine(reasons);
}

// The form starts from the saved preference as it was when the panel opened; a
// refused save keeps the values so that they can be corrected.
// What the form says when the preference changed under what the user typed.
export const PREFERENCE_CHANGED = 'The saved repository preference changed while you were editing.';
const REPOSITORY_COMMANDS = Object.freeze(['set_repository_preferences']);

// The repository form's state, the field of its location and of its trust root,
// why its save waits, and the save (or the clear) with the panel's action.
function useRepositoryForm(saved, onReplace) {
  const [form, edit] = useReducer(editRepositoryForm, saved, initialRepositoryForm);
  // A save that ended while the panel was not shown (left, or a reload meanwhile)
  // says here how it ended; the shell has read the preference again.
  const action = usePageAction(null, REPOSITORY_COMMANDS, (ended) =>
    ended.result === null ? REPOSITORY_CLEARED : REPOSITORY_SAVED,
  );
  const { run, setError, setStatus } = action;
  // A preference read again that this panel did not save (a save of the panel
  // left meanwhile, or of the page load before a reload, or simply the read's
  // own new copy) is taken only when it brings something new: into an untouched
  // form it is filled in; over what the user typed or ticked it is offered.
  const known = useRef(saved);
  const started = useRef(saved);
  const [offered, setOffered] = useState(undefined);
  const holdsInput = formHoldsInput(form);
  useEffect(() => {
    if (saved === known.current) return;
    known.current = saved;
    if (JSON.stringify(saved) === JSON.stringify(started.current)) {
      setOffered(undefined);
      return;
    }
    if (holdsInput) {
      setOffered(saved);
      return;
    }
    started.current = saved;
    edit({ type: 'replaced', value: saved });
    // Only a new preference is acted on; what the form holds is read as it stands.
  }, [saved]);
  const takeOffered = () => {
    started.current = offered;
    setOffered(undefined);
    setError(null);
    setStatus(null);
    edit({ type: 'replaced', value: offered });
  };
  // What the panel's failure said is about the source, the location or the root it
  // was given, and what a save said about the form as saved: a change of a field
  // leaves them behind (the channel keeps a failure, the box both).
  const set = (type) => (value) => {
    if (type !== 'confirmed') {
      if (type !== 'channel') setError(null);
      setStatus(null);
    }
    edit({ type, value });
  };
  // A mirror's folder and the trust root are sent trimmed, as full paths; an HTTPS
  // location is checked as the repository commands check its URL.
  const local = form.kind === 'local';
  const mirror = usePathField(local ? form.location.trim() : '');
  const own = local ? mirror : refusedBeside(mirror.note.id, repositoryUrlRefusal(form.location.trim()));
  const ownRoot = usePathField(form.trustedRoot.trim());
  // A save's refusal that is about an entry stands beside its field, in words about
  // it, until that entry is edited; the rest shows under the buttons.
  const beside = repositoryReason(action.error, { location: form.location.trim(), trustedRoot: form.trustedRoot.trim() });
  const address = beside?.field === 'location' && own.refusal === null ? refusedBeside(own.note.id, beside.reason) : own;
  const trustRoot =
    beside?.field === 'trustedRoot' && ownRoot.refusal === null
      ? { ...ownRoot, ...refusedBeside(ownRoot.note.id, beside.reason) }
      : ownRoot;

  // Only the page's own refusals hold the save back: a native one goes with the edit.
  const waiting = saveWaitsFor(form, { location: own.refusal !== null, trustedRoot: ownRoot.refusal !== null });
  const sent = () =>
    repositoryPreferences({ ...form, location: local ? mirror.path : form.location, trustedRoot: trustRoot.path });

  // `preferences` null clears the preference.
  function save(preferences, done) {
    run(async () => {
      const replaced = (await commands.set_repository_preferences(preferences)) ?? null;
      known.current = replaced;
      started.current = replaced;
      setOffered(undefined);
      // The shell's copy follows in a render of its own, after the one that shows
      // the answer: every online flow is built afresh for the new repository, and
      // the answer does not wait for that.
      startTransition(() => onReplace(replaced));
      edit({ type: 'saved' });
      return done;
    });
  }

  return {
    ...action,
    // What a save or clear said holds for the form as it was then.
    status: form.edited ? null : action.status,
    form,
    set,
    address,
    trustRoot,
    refused: own.refusal !== null || ownRoot.refusal !== null,
    error: beside ? null : action.error,
    waiting,
    offered,
    takeOffered,
    saveForm: () => save(sent(), REPOSITORY_SAVED),
    clear: () => save(null, REPOSITORY_CLEARED),
  };
}

function RepositoryPanel({ saved, onReplace }) {
  const repository = useRepositoryForm(saved, onReplace);
  const { form, busy, waiting } = repository;
  const why = useId();
  return (
    <section className="panel" aria-labelledby="repository-heading">
      <h2 id="repository-heading">Distribution repository</h2>
      <p className="muted">Use a signed local mirror or an HTTPS repository with an independently provisioned trust root.</p>
      {repository.offered !== undefined && (
        <p className="notice">
          {PREFERENCE_CHANGED}{' '}
          <button type="button" disabled={busy} onClick={repository.takeOffered}>
            Use saved preference
          </button>
        </p>
      )}
      <RepositoryFields repository={repository} />
      <div className="actions">
        <button
          type="button"
          {...busyButton(busy, !canSaveRepository(form) || repository.refused)}
          aria-describedby={waiting ? why : undefined}
          onClick={repository.saveForm}
        >
          Verify and save
        </button>
        {saved && (
          <button type="button" disabled={busy} onClick={repository.clear}>
            Clear repository
          </button>
        )}
      </div>
      <FieldNote id={why} guide>
        {waiting}
      </FieldNote>
      {saved && (
        <details>
          <summary>Saved trust anchor</summary>
          <code className="path">{saved.root_identity}</code>
        </details>
      )}
      <StatusLine busy={busy} error={repository.error} status={repository.status} />
    </section>
  );
}

// `repository` is the panel's useRepositoryForm.
function RepositoryFields({ repository }) {
  const { form, set, busy } = repository;
  // What both path rows share: their fields and choosers wait while a save runs.
  const pathRow = {
    pick: commands.pick_native_path,
    onError: repository.setError,
    disabled: busy,
    input: { type: 'text' },
  };
  return (
    <>
      <label className="field">
        Source
        <select value={form.kind} disabled={busy} onChange={(event) => set('source')(event.target.value)}>
          {SOURCES.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </label>
      {/* The official endpoint's button comes first: the chooser, shown only for
          a local mirror, comes and goes after it and moves it not. */}
      <PathRow
        {...pathRow}
        label="Repository"
        value={form.location}
        onChange={set('location')}
        field={repository.address}
        lead={
          <button type="button" disabled={busy} onClick={() => set('official')()}>
            Use official QEL endpoint
          </button>
        }
        browse={form.kind === 'local' ? [{ kind: 'repository_directory' }] : []}
      />
      <PathRow
        {...pathRow}
        label="Provisioned trust root"
        value={form.trustedRoot}
        onChange={set('trustedRoot')}
        field={repository.trustRoot}
        browse={[{ kind: 'trusted_root', label: 'Choose trust root' }]}
      />
      <label className="field">
        Engine release channel
        <select value={form.channel} disabled={busy} onChange={(event) => set('channel')(event.target.value)}>
          {CHANNELS.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </label>
      <label className="check">
        <input
          type="checkbox"
          checked={form.confirmed}
          disabled={busy}
          onChange={(event) => set('confirmed')(event.target.checked)}
        />
        I independently obtained this trust root and verified its publisher.
      </label>
    </>
  );
}

// This build has no publisher for its own updates: the status is never enabled,
// so the panel shows the installed version and the reason only.
function UpdatesPanel() {
  const [status, setStatus] = useState(null);
  const [error, setError] = useState(null);
  const { read, answered, reading } = useReads();

  useEffect(() => {
    read(commands.update_status, setStatus).catch((failure) => setError(formatError(failure)));
  }, [read]);

  // The version is unknown once the read has answered without one or failed;
  // before, it is being read.
  const unknown = answered || error !== null;
  return (
    <section className="panel" aria-labelledby="updates-heading">
      <h2 id="updates-heading">Launcher updates</h2>
      <p>
        Installed version: {status?.current_version ?? (unknown ? 'Unknown' : reading ? READING : '')}
      </p>
      {status?.reason && <p className="muted">{status.reason}</p>}
      {error && <Alert>{error}</Alert>}
    </section>
  );
}

// The export is what the session follows of the panel: one started on a page left
// meanwhile, or before a reload, keeps it busy, and where it saved is shown here.
const SUPPORT_COMMANDS = Object.freeze(['support_export']);

function SupportPanel() {
  const [report, setReport] = useState(null);
  const [exported, setExported] = useState(null);
  const { busy, error, run } = usePageAction(null, SUPPORT_COMMANDS, (ended) => {
    if (ended.result) setExported(ended.result);
  });
  const why = useId();
  const uncollected = report === null ? COLLECT_FIRST : null;

  function collect() {
    setExported(null);
    run(async () => {
      setReport(await commands.support_report());
    });
  }

  function exportReport() {
    setExported(null);
    run(async () => {
      const written = await commands.support_export();
      if (written !== null) setExported(written);
    });
  }

  return (
    <section className="panel" aria-labelledby="support-heading">
      <h2 id="support-heading">Diagnostics and support</h2>
      <p className="muted">
        Generate a local JSON support bundle with Launcher version, platform, registry counts, job states and cache
        usage. It excludes raw logs, project names, identifiers, paths, repository addresses, database contents and
        credentials.
      </p>
      <div className="actions">
        <button type="button" disabled={busy} onClick={collect}>
          Collect diagnostics
        </button>
        <button
          type="button"
          disabled={busy || report === null}
          aria-describedby={uncollected ? why : undefined}
          onClick={exportReport}
        >
          Export fresh report
        </button>
      </div>
      <FieldNote id={why} guide>
        {uncollected}
      </FieldNote>
      {/* Its line is kept while idle: the busy line coming and going must not move
          the collected report below it, which holds its place in the window by
          moving the window, and with it these buttons from under the pointer. */}
      <p className="kept-line" role={busy ? 'status' : undefined}>
        {busy ? 'Collecting or exporting diagnostics…' : null}
      </p>
      {report && <SupportReport report={report} />}
      {exported && (
        <Outcome of={exported}>
          <p role="status">
            Saved {exported.bytes} bytes to <span className="path">{exported.path}</span>
          </p>
        </Outcome>
      )}
      {error && (
        <Outcome of={error}>
          <Alert>{error}</Alert>
        </Outcome>
      )}
    </section>
  );
}

// A collected support report (support_report's record), as the user reviews it
// before exporting one.
function SupportReport({ report }) {
  return (
    <Outcome of={report}>
      <dl className="summary">
        <div>
          <dt>Launcher</dt>
          <dd>{report.launcher_version}</dd>
        </div>
        <div>
          <dt>Platform</dt>
          <dd>
            {report.platform} / {report.architecture}
          </dd>
        </div>
        <div>
          <dt>Registry</dt>
          <dd>{report.registry?.status}</dd>
        </div>
        <div>
          <dt>Cache</dt>
          <dd>{report.cache?.status}</dd>
        </div>
      </dl>
      <details>
        <summary>Review shareable JSON</summary>
        <pre>{JSON.stringify(report, null, 2)}</pre>
      </details>
      <p className="muted">
        Export collects a fresh snapshot, so counts may change. Review the saved file before sharing; nothing is
        uploaded automatically.
      </p>
    </Outcome>
  );
}
