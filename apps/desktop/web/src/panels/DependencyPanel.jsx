// The dependency panel of a project on the Projects page: its plugin readiness,
// preparation, and the preview and approval of changes to its direct requirements.
import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { commands } from '../commands.js';
import { formatVersionRequirement } from '../format.js';
import { Reading } from '../Reading.jsx';
import { useReads } from '../useLoad.js';
import {
  ENGINE_NEEDED,
  EngineSelector,
  FieldNote,
  Outcome,
  PackagePlanReview,
  PathRow,
  reasonsLine,
  StatusLine,
  TextInput,
  usePageAction,
  usePathField,
} from '../widgets.jsx';
import {
  droppedPlugins,
  effectiveEngine,
  EMPTY_FORM,
  formComplete,
  formFromProposal,
  formFromRequirement,
  pluginIdRefusal,
  preparationOffers,
  readinessLabel,
  removeChange,
  setChange,
} from './dependencies.js';

const DEPENDENCY_COMMANDS = Object.freeze([
  'project_dependencies',
  'prepare_project_dependencies',
  'change_project_dependencies',
  'prepare_explicit_environment',
]);
const APPLIED = 'Project dependencies prepared. Reopen any running Editor to activate the new selection.';
const PREPARED_LOCAL = 'Exact local environment verified and prepared.';
const ENDED_STATUS = Object.freeze({ change_project_dependencies: APPLIED, prepare_explicit_environment: PREPARED_LOCAL });

// Why "Preview requirement change" waits: for an engine, a plugin and, for an
// exact version, that version.
const PLUGIN_NEEDED = 'Enter the plugin ID above.';
const PLUGIN_REFUSED = 'Correct the plugin ID above.';
const EXACT_VERSION_NEEDED = 'Enter the exact version above.';

function previewWaitsFor(form, engine) {
  const reasons = [];
  if (engine === null) reasons.push(ENGINE_NEEDED);
  if (form.plugin.trim() === '') reasons.push(PLUGIN_NEEDED);
  else if (pluginIdRefusal(form.plugin) !== null) reasons.push(PLUGIN_REFUSED);
  if (form.kind === 'exact' && form.exact.trim() === '') reasons.push(EXACT_VERSION_NEEDED);
  return reasonsLine(reasons);
}

// Why "Prepare local environment" waits: for an engine, an index (refused beside
// its field, its note says why) and the box that trusts its binaries.
const INDEX_NEEDED = 'Enter the local environment index above.';
const INDEX_REFUSED = 'Correct the local environment index above.';
const TRUST_NEEDED = 'Tick the box above once you trust the source of these binaries.';

function localEnvironmentWaitsFor(text, index, trusted, engine) {
  const reasons = [];
  if (engine === null) reasons.push(ENGINE_NEEDED);
  if (text.trim() === '') reasons.push(INDEX_NEEDED);
  else if (index.path === null) reasons.push(INDEX_REFUSED);
  if (!trusted) reasons.push(TRUST_NEEDED);
  return reasonsLine(reasons);
}

// One project's plugin readiness and the review of changes of its direct
// requirements. Its engine is the one chosen here, else the one readiness was
// judged for, else the project's pin. A preview is dropped by any edit of the
// form and by a change of engine, so that only what was reviewed is applied.
export function DependencyPanel({ project, engines, online, proposedRequirement, clearProposedRequirement, onChanged }) {
  const [chosen, setChosen] = useState(null);
  const change = useRequirementChange(proposedRequirement);
  const { preview, setPreview } = change;
  // An apply or a preparation of a panel left meanwhile (or of a page load before a
  // reload) keeps this one busy until it ends, and its failure is shown here.
  const action = usePageAction(null, DEPENDENCY_COMMANDS, (ended) => ENDED_STATUS[ended.command]);
  const { run } = action;
  const { readiness, setReadiness, check, reading } = useReadiness(project, chosen, run);
  const region = useRef(null);
  const engine = effectiveEngine(chosen, readiness, project.installation_id);

  useEffect(() => {
    region.current?.focus({ preventScroll: true });
    region.current?.scrollIntoView?.({ block: 'start' });
  }, []);

  const chooseEngine = (installation) => {
    setPreview(null);
    setReadiness(null);
    setChosen(installation);
  };

  const prepare = (operation, online, status) =>
    run(async () => {
      await commands.prepare_project_dependencies(project.id, engine, operation, online);
      await check();
      return status;
    });

  const review = (requested) =>
    run(async () => {
      setPreview(null);
      const plan = await commands.change_project_dependencies(project.id, engine, requested, null);
      setPreview({ plan, change: requested });
    });

  const apply = () =>
    run(async () => {
      await commands.change_project_dependencies(project.id, engine, preview.change, preview.plan.approval);
      setPreview(null);
      await check();
      clearProposedRequirement();
      onChanged();
      return APPLIED;
    });

  const noEngine = engine === null;
  const blocked = action.busy || noEngine;

  return (
    <section className="panel" aria-label="Project dependencies" tabIndex={-1} ref={region}>
      <h3>Project dependencies</h3>
      <EngineSelector installations={engines} value={chosen} onChange={chooseEngine} disabled={action.busy} />
      <StatusLine busy={action.busy} error={action.error} status={action.status} />
      {readiness === null && <Reading reading={reading} />}
      {readiness && (
        <Readiness readiness={readiness} online={online} blocked={blocked} onEdit={change.edit} onReview={review} />
      )}
      <Preparations
        offers={preparationOffers(readiness, online)}
        busy={action.busy}
        blocked={blocked}
        onCheck={() => run(check)}
        onPrepare={prepare}
      />
      {online && readiness && readiness.state !== 'migration_required' && (
        <RequirementForm form={change.form} engine={engine} onEdit={change.edit} blocked={blocked} onReview={review} />
      )}
      <LocalEnvironment project={project} engine={engine} action={action} check={check} />
      {preview && <ChangeReview preview={preview} busy={action.busy} onApply={apply} />}
    </section>
  );
}

// The readiness of the engine chosen last: a read for an engine chosen before
// never replaces it, not even while the read for the new one has not begun (the
// engine is the reads' subject). It is read when the panel is shown, for each
// engine chosen and when the project's pin changes.
function useReadiness(project, chosen, run) {
  const [readiness, setReadiness] = useState(null);
  const { read, reading } = useReads(chosen);
  const check = useCallback(
    () => read(() => commands.project_dependencies(project.id, chosen), setReadiness),
    [read, project.id, chosen],
  );

  useEffect(() => {
    run(check);
  }, [run, check, project.installation_id]);

  return { readiness, setReadiness, check, reading };
}

// The requirement form, filled by a proposal (a plugin added from the Plugins
// page) or by an existing requirement, and the preview of the change it asks
// for, which any edit drops.
function useRequirementChange(proposedRequirement) {
  const [form, setForm] = useState(() => (proposedRequirement ? formFromProposal(proposedRequirement) : EMPTY_FORM));
  const [preview, setPreview] = useState(null);

  useEffect(() => {
    if (proposedRequirement) {
      setForm(formFromProposal(proposedRequirement));
      setPreview(null);
    }
  }, [proposedRequirement]);

  const edit = (changes) => {
    setPreview(null);
    setForm((current) => ({ ...current, ...changes }));
  };

  return { form, edit, preview, setPreview };
}

// The readiness line, the direct requirements (each editable and removable
// online) and the locked versions and artifacts.
function Readiness({ readiness, online, blocked, onEdit, onReview }) {
  return (
    <>
      <p>
        <strong>{readinessLabel(readiness.state)}</strong>
        {readiness.detail && ` · ${readiness.detail}`}
      </p>
      <ul className="rows" aria-label="Direct requirements">
        {readiness.requirements.map((requirement, index) => (
          <li key={`${requirement.plugin}-${index}`} className="row">
            <span>
              {requirement.plugin} · {formatVersionRequirement(requirement.version)} · {requirement.mode}
            </span>
            {online && (
              <span className="actions">
                <button type="button" onClick={() => onEdit(formFromRequirement(requirement))}>
                  Edit version constraint
                </button>
                <button type="button" disabled={blocked} onClick={() => onReview(removeChange(requirement.plugin))}>
                  Review removal
                </button>
              </span>
            )}
          </li>
        ))}
      </ul>
      {readiness.resolved.length > 0 && (
        <details>
          <summary>Locked dependency versions and artifacts</summary>
          <ul className="rows">
            {readiness.resolved.map((plugin) => (
              <li key={`${plugin.id}@${plugin.version}`}>
                {plugin.id} {plugin.version}
              </li>
            ))}
            {readiness.artifacts.map((artifact) => (
              <li key={artifact.artifact} className="path">
                {artifact.manifest?.path ?? artifact.artifact}
              </li>
            ))}
          </ul>
        </details>
      )}
    </>
  );
}

// The preparations readiness offers: each with its operation, whether it goes
// online, and the status it ends with.
const PREPARATIONS = Object.freeze([
  ['restore', 'Restore offline', false, 'Exact locked packages restored from the local store.'],
  ['repair', 'Verify and repair', true, 'Locked packages verified or repaired.'],
  ['resolve', 'Resolve current requirements', true, 'Project packages resolved and prepared.'],
]);

function Preparations({ offers, busy, blocked, onCheck, onPrepare }) {
  return (
    <div className="actions">
      <button type="button" disabled={busy} onClick={onCheck}>
        Check readiness
      </button>
      {PREPARATIONS.filter(([operation]) => offers[operation]).map(([operation, label, online, status]) => (
        <button key={operation} type="button" disabled={blocked} onClick={() => onPrepare(operation, online, status)}>
          {label}
        </button>
      ))}
    </div>
  );
}

// The form of a requirement to set: the plugin and its exact version or interval.
function RequirementForm({ form, engine, onEdit, blocked, onReview }) {
  const previewWhy = useId();
  const previewWaiting = previewWaitsFor(form, engine);
  const pluginWhy = useId();
  const pluginRefusal = pluginIdRefusal(form.plugin);
  const text = (label, key) => (
    <label className="field">
      {label}
      <TextInput value={form[key]} onChange={(value) => onEdit({ [key]: value })} />
    </label>
  );
  return (
    <div aria-label="Requirement change">
      <label className="field">
        Plugin ID
        <TextInput
          value={form.plugin}
          onChange={(value) => onEdit({ plugin: value })}
          aria-invalid={pluginRefusal !== null}
          aria-describedby={pluginRefusal !== null ? pluginWhy : undefined}
        />
      </label>
      <FieldNote id={pluginWhy}>{pluginRefusal}</FieldNote>
      <label className="field">
        Version constraint
        <select value={form.kind} onChange={(event) => onEdit({ kind: event.target.value })}>
          <option value="exact">Exact version</option>
          <option value="range">Version interval</option>
        </select>
      </label>
      {form.kind === 'exact' ? (
        text('Exact version', 'exact')
      ) : (
        <>
          {text('Minimum version (inclusive)', 'minimum')}
          {text('Maximum version (exclusive)', 'maximum')}
          <label className="check">
            <input
              type="checkbox"
              checked={form.prerelease}
              onChange={(event) => onEdit({ prerelease: event.target.checked })}
            />
            Allow pre-release versions
          </label>
        </>
      )}
      <div className="actions">
        <button
          type="button"
          disabled={blocked || !formComplete(form)}
          aria-describedby={previewWaiting ? previewWhy : undefined}
          onClick={() => onReview(setChange(form))}
        >
          Preview requirement change
        </button>
      </div>
      <FieldNote id={previewWhy} guide>
        {previewWaiting}
      </FieldNote>
    </div>
  );
}

// The preparation of an exact local environment from an index the user trusts:
// a new index clears the trust box, so that only the index ticked is prepared.
function LocalEnvironment({ project, engine, action, check }) {
  const [localIndex, setLocalIndex] = useState('');
  const [trusted, setTrusted] = useState(false);
  const index = usePathField(localIndex);
  const prepareWhy = useId();
  const prepareWaiting = localEnvironmentWaitsFor(localIndex, index, trusted, engine);

  const chooseIndex = (text) => {
    setLocalIndex(text);
    setTrusted(false);
  };

  const prepareLocal = () =>
    action.run(async () => {
      await commands.prepare_explicit_environment(project.id, engine, index.path);
      await check();
      return PREPARED_LOCAL;
    });

  return (
    <details>
      <summary>Prepare an explicitly trusted local environment</summary>
      <p className="muted">Use the exact local lock and environment index produced by the QEL SDK for this Engine build.</p>
      <PathRow
        label="Local environment index"
        value={localIndex}
        onChange={chooseIndex}
        field={index}
        browse={[{ kind: 'plugin_environment', label: 'Choose environment index' }]}
        pick={commands.pick_native_path}
        onError={action.setError}
      />
      <label className="check">
        <input type="checkbox" checked={trusted} onChange={(event) => setTrusted(event.target.checked)} />
        I trust the source of these native plugin binaries.
      </label>
      <div className="actions">
        <button
          type="button"
          disabled={action.busy || !trusted || engine === null || index.path === null}
          aria-describedby={prepareWaiting ? prepareWhy : undefined}
          onClick={prepareLocal}
        >
          Prepare local environment
        </button>
      </div>
      <FieldNote id={prepareWhy} guide>
        {prepareWaiting}
      </FieldNote>
    </details>
  );
}

// The plan of a reviewed change, what it drops from the lock, and its approval.
function ChangeReview({ preview, busy, onApply }) {
  const dropped = droppedPlugins(preview.plan.before, preview.plan.packages);
  return (
    <Outcome of={preview}>
      <PackagePlanReview plan={preview.plan.packages}>
        {dropped.map((plugin) => (
          <p key={`${plugin.id}@${plugin.version}`}>
            {plugin.id} {plugin.version} will no longer be selected.
          </p>
        ))}
        <div className="actions">
          <button type="button" disabled={busy} onClick={onApply}>
            Apply project requirements
          </button>
        </div>
      </PackagePlanReview>
    </Outcome>
  );
}
