// The dependency panel of a project on the Projects page: its plugin readiness,
// preparation, and the preview and approval of changes to its direct requirements.
import { useCallback, useEffect, useRef, useState } from 'react';
import { commands } from '../commands.js';
import { formatVersionRequirement } from '../format.js';
import { useListReader } from '../useLoad.js';
import {
  BrowseButton,
  EngineSelector,
  FieldNote,
  Outcome,
  PackagePlanReview,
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
  preparationOffers,
  readinessLabel,
  removeChange,
  setChange,
} from './dependencies.js';

const NONE = [];
const DEPENDENCY_COMMANDS = Object.freeze([
  'project_dependencies',
  'prepare_project_dependencies',
  'change_project_dependencies',
  'prepare_explicit_environment',
]);
const APPLIED = 'Project dependencies prepared. Reopen any running Editor to activate the new selection.';
const PREPARED_LOCAL = 'Exact local environment verified and prepared.';
const ENDED_STATUS = Object.freeze({ change_project_dependencies: APPLIED, prepare_explicit_environment: PREPARED_LOCAL });

// One project's plugin readiness and the review of changes of its direct
// requirements. Its engine is the one chosen here, else the one readiness was
// judged for, else the project's pin. A preview is dropped by any edit of the
// form and by a change of engine, so that only what was reviewed is applied.
export function DependencyPanel({ project, engines, online, proposedRequirement, clearProposedRequirement, onChanged }) {
  const [chosen, setChosen] = useState(null);
  const [readiness, setReadiness] = useState(null);
  const [form, setForm] = useState(() => (proposedRequirement ? formFromProposal(proposedRequirement) : EMPTY_FORM));
  const [localIndex, setLocalIndex] = useState('');
  const [trusted, setTrusted] = useState(false);
  const index = usePathField(localIndex);
  const [preview, setPreview] = useState(null);
  // An apply or a preparation of a panel left meanwhile (or of a page load before a
  // reload) keeps this one busy until it ends, and its failure is shown here.
  const action = usePageAction(null, DEPENDENCY_COMMANDS, (ended) => ENDED_STATUS[ended.command]);
  const { run } = action;
  const region = useRef(null);
  const engine = effectiveEngine(chosen, readiness, project.installation_id);

  useEffect(() => {
    region.current?.focus({ preventScroll: true });
    region.current?.scrollIntoView?.({ block: 'start' });
  }, []);

  useEffect(() => {
    if (proposedRequirement) {
      setForm(formFromProposal(proposedRequirement));
      setPreview(null);
    }
  }, [proposedRequirement]);

  // The readiness of the engine chosen last: a read for an engine chosen before
  // never replaces it.
  const read = useListReader();
  const check = useCallback(
    () => read(() => commands.project_dependencies(project.id, chosen), setReadiness),
    [read, project.id, chosen],
  );

  useEffect(() => {
    run(check);
  }, [run, check, project.installation_id]);

  const chooseEngine = (installation) => {
    setPreview(null);
    setReadiness(null);
    setChosen(installation);
  };

  const edit = (changes) => {
    setPreview(null);
    setForm((current) => ({ ...current, ...changes }));
  };

  const prepare = (operation, online, status) =>
    run(async () => {
      await commands.prepare_project_dependencies(project.id, engine, operation, online);
      await check();
      return status;
    });

  const review = (change) =>
    run(async () => {
      setPreview(null);
      const plan = await commands.change_project_dependencies(project.id, engine, change, null);
      setPreview({ plan, change });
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

  const prepareLocal = () =>
    run(async () => {
      await commands.prepare_explicit_environment(project.id, engine, index.path);
      await check();
      return PREPARED_LOCAL;
    });

  const offers = preparationOffers(readiness, online);
  const noEngine = engine === null;
  const state = readiness?.state;
  const dropped = preview ? droppedPlugins(preview.plan.before, preview.plan.packages) : NONE;

  return (
    <section className="panel" aria-label="Project dependencies" tabIndex={-1} ref={region}>
      <h3>Project dependencies</h3>
      <EngineSelector installations={engines} value={chosen} onChange={chooseEngine} disabled={action.busy} />
      <StatusLine busy={action.busy} error={action.error} status={action.status} />

      {readiness && (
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
                    <button type="button" onClick={() => edit(formFromRequirement(requirement))}>
                      Edit version constraint
                    </button>
                    <button
                      type="button"
                      disabled={action.busy || noEngine}
                      onClick={() => review(removeChange(requirement.plugin))}
                    >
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
      )}

      <div className="actions">
        <button type="button" disabled={action.busy} onClick={() => run(check)}>
          Check readiness
        </button>
        {offers.restore && (
          <button
            type="button"
            disabled={action.busy || noEngine}
            onClick={() => prepare('restore', false, 'Exact locked packages restored from the local store.')}
          >
            Restore offline
          </button>
        )}
        {offers.repair && (
          <button
            type="button"
            disabled={action.busy || noEngine}
            onClick={() => prepare('repair', true, 'Locked packages verified or repaired.')}
          >
            Verify and repair
          </button>
        )}
        {offers.resolve && (
          <button
            type="button"
            disabled={action.busy || noEngine}
            onClick={() => prepare('resolve', true, 'Project packages resolved and prepared.')}
          >
            Resolve current requirements
          </button>
        )}
      </div>

      {online && readiness && state !== 'migration_required' && (
        <div aria-label="Requirement change">
          <label className="field">
            Plugin ID
            <TextInput value={form.plugin} onChange={(text) => edit({ plugin: text })} />
          </label>
          <label className="field">
            Version constraint
            <select value={form.kind} onChange={(event) => edit({ kind: event.target.value })}>
              <option value="exact">Exact version</option>
              <option value="range">Version interval</option>
            </select>
          </label>
          {form.kind === 'exact' ? (
            <label className="field">
              Exact version
              <TextInput value={form.exact} onChange={(text) => edit({ exact: text })} />
            </label>
          ) : (
            <>
              <label className="field">
                Minimum version (inclusive)
                <TextInput value={form.minimum} onChange={(text) => edit({ minimum: text })} />
              </label>
              <label className="field">
                Maximum version (exclusive)
                <TextInput value={form.maximum} onChange={(text) => edit({ maximum: text })} />
              </label>
              <label className="check">
                <input
                  type="checkbox"
                  checked={form.prerelease}
                  onChange={(event) => edit({ prerelease: event.target.checked })}
                />
                Allow pre-release versions
              </label>
            </>
          )}
          <div className="actions">
            <button
              type="button"
              disabled={action.busy || noEngine || !formComplete(form)}
              onClick={() => review(setChange(form))}
            >
              Preview requirement change
            </button>
          </div>
        </div>
      )}

      <details>
        <summary>Prepare an explicitly trusted local environment</summary>
        <p className="muted">Use the exact local lock and environment index produced by the QEL SDK for this Engine build.</p>
        <label className="field">
          Local environment index
          <TextInput
            value={localIndex}
            {...index.input}
            onChange={(text) => {
              setLocalIndex(text);
              setTrusted(false);
            }}
          />
        </label>
        <FieldNote {...index.note} />
        <div className="actions">
          <BrowseButton
            kind="plugin_environment"
            label="Choose environment index"
            pick={commands.pick_native_path}
            onPath={(chosenPath) => {
              setLocalIndex(chosenPath);
              setTrusted(false);
            }}
            onError={action.setError}
          />
        </div>
        <label className="check">
          <input type="checkbox" checked={trusted} onChange={(event) => setTrusted(event.target.checked)} />
          I trust the source of these native plugin binaries.
        </label>
        <div className="actions">
          <button
            type="button"
            disabled={action.busy || !trusted || noEngine || index.path === null}
            onClick={prepareLocal}
          >
            Prepare local environment
          </button>
        </div>
      </details>

      {preview && (
        <Outcome of={preview}>
          <PackagePlanReview plan={preview.plan.packages}>
            {dropped.map((plugin) => (
              <p key={`${plugin.id}@${plugin.version}`}>
                {plugin.id} {plugin.version} will no longer be selected.
              </p>
            ))}
            <div className="actions">
              <button type="button" disabled={action.busy} onClick={apply}>
                Apply project requirements
              </button>
            </div>
          </PackagePlanReview>
        </Outcome>
      )}
    </section>
  );
}
