// The parts of the signed install's catalog steps on the Engine page (SignedInstall.jsx
// owns the flow whose state they show): the repository's load button, the releases
// found, the installation's configuration, its plan with the install button, and how
// the last install ended.
import { useId } from 'react';
import { formatGiB } from '../format.js';
import { Alert, BudgetField, busyButton, FieldNote, KeptLabel, Outcome } from '../widgets.jsx';
import {
  broughtComponents,
  canInstall,
  INSTALLED_ALREADY,
  INSTALL_RUNNING,
  installBudgetRefusal,
  installRefusal,
  lockedReason,
  PARTIAL_KEPT,
  totalBytes,
} from './engineInstall.js';

// The catalog's load button of the saved repository, or where to save one, under
// a heading that names what it loads.
const SIGNED_RELEASES = 'Signed Engine releases';

export function RepositoryPrompt({ saved, busy, onLoad, onNavigate }) {
  const heading = <h2 id="signed-releases-heading">{SIGNED_RELEASES}</h2>;
  if (!saved) {
    return (
      <section className="panel" aria-labelledby="signed-releases-heading">
        {heading}
        <p>Configure a trusted repository to see available Engine releases.</p>
        <button type="button" onClick={() => onNavigate('Settings')}>
          Repository settings
        </button>
      </section>
    );
  }
  return (
    <section className="panel" aria-labelledby="signed-releases-heading">
      {heading}
      <button type="button" {...busyButton(busy)} onClick={onLoad}>
        Load compatible {saved.channel} releases
      </button>
    </section>
  );
}

export function ReleaseList({ ref, releases, selected, busy, onSelect }) {
  return (
    <section ref={ref} className="panel" aria-labelledby="releases-heading">
      <h2 id="releases-heading">Available releases</h2>
      <ul className="rows">
        {releases.map((release) => (
          <li key={release.release_id} className="row">
            <div>
              <strong>
                QEL {release.version} · {release.configuration}
              </strong>
              <p className="muted">
                {release.release_id} · {release.platform}/{release.architecture}
              </p>
            </div>
            <button
              type="button"
              aria-pressed={release.release_id === selected}
              {...busyButton(busy)}
              onClick={() => onSelect(release.release_id)}
            >
              <KeptLabel labels={['Select', 'Selected']}>{release.release_id === selected ? 'Selected' : 'Select'}</KeptLabel>
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

// The selected release's preview: its requirements, the profile, the components
// and the budget, and the button that resolves them into a plan.
export function ConfigureInstallation({ ref, flow, busy }) {
  const { manifest } = flow.preview;
  return (
    <section ref={ref} className="panel" aria-labelledby="configure-heading">
      <h2 id="configure-heading">Configure installation</h2>
      <p>{manifest.release_id}</p>
      <p>System baseline: {manifest.requirements.os_baseline}</p>
      {manifest.requirements.system_dependencies.length > 0 && (
        <p>System dependencies: {manifest.requirements.system_dependencies.join(', ')}</p>
      )}
      <ProfileChoice flow={flow} />
      <ComponentChoices flow={flow} />
      <BudgetField
        value={flow.budgetText}
        onChange={flow.setBudgetText}
        refusal={installBudgetRefusal(flow.budget, flow.plan, flow.offer, flow.budgetText)}
      />
      <button type="button" {...busyButton(busy)} onClick={flow.resolvePlan}>
        Resolve installation plan
      </button>
    </section>
  );
}

// The release's installation profiles, and the packages the chosen one brings.
function ProfileChoice({ flow }) {
  const { preview, offer } = flow;
  return (
    <>
      {preview.profiles.length > 0 && (
        <label className="field">
          Installation profile
          <select value={flow.offerId ?? ''} onChange={(event) => flow.chooseProfile(event.target.value)}>
            <option value="">Customize Engine components</option>
            {preview.profiles.map((candidate) => (
              <option key={candidate.profile.id} value={candidate.profile.id}>
                {candidate.profile.name}
              </option>
            ))}
          </select>
        </label>
      )}
      {offer && offer.plugins.length + offer.content.length > 0 && (
        <details>
          <summary>Profile packages</summary>
          <ul>
            {offer.plugins.map((plugin) => (
              <li key={plugin.id}>
                {plugin.id} {plugin.version}
              </li>
            ))}
            {offer.content.map((entry) => (
              <li key={entry}>{entry}</li>
            ))}
          </ul>
        </details>
      )}
    </>
  );
}

function ComponentChoices({ flow }) {
  const { preview, forced, chosen } = flow;
  const brought = broughtComponents(preview.manifest, [...forced, ...chosen]);
  return (
    <fieldset className="components">
      {preview.manifest.components.map((component) => {
        // A component that a chosen one requires comes with it: ticked, and
        // free again once nothing chosen requires it.
        const locked = forced.includes(component.id) || brought.has(component.id);
        const why = locked ? lockedReason(preview.manifest, flow.offer, forced, chosen, component.id) : null;
        return (
          <label key={component.id} className="check">
            <input
              type="checkbox"
              checked={locked || chosen.includes(component.id)}
              disabled={locked}
              onChange={(event) => flow.toggle(component.id, event.target.checked)}
            />
            {component.id}
            {component.dependencies.length > 0 && ` (requires ${component.dependencies.join(', ')})`}
            {why && <span className="muted"> · {why}</span>}
          </label>
        );
      })}
    </fieldset>
  );
}

// The resolved plan's figures, its two actions, why the install waits, and how
// the last install of it ended.
export function InstallPlan({ ref, flow, busy }) {
  const why = useId();
  const { plan, offer } = flow;
  const installState = { busy, installing: flow.installing || flow.adopted, installed: flow.installed, budget: flow.budget, budgetText: flow.budgetText, plan, offer };
  const refusal = installRefusal(installState);
  return (
    <section ref={ref} className="panel" id="install-plan" aria-label="Installation plan">
      <dl>
        <dt>Components</dt>
        <dd>{plan.components.join(', ')}</dd>
        <dt>Download size</dt>
        <dd>{formatGiB(totalBytes(plan, offer, 'download_bytes'))}</dd>
        <dt>Installed size</dt>
        <dd>{formatGiB(totalBytes(plan, offer, 'installed_bytes'))}</dd>
      </dl>
      <p className="muted">
        Install into a new managed directory. Authentication is relative to the supplied root; no binaries are executed
        during installation.
      </p>
      <div className="actions">
        <button type="button" disabled={busy} onClick={flow.queue}>
          Queue archives only
        </button>
        <button
          type="button"
          disabled={!canInstall(installState)}
          aria-describedby={refusal ? why : undefined}
          onClick={flow.install}
        >
          Install selected components
        </button>
      </div>
      <FieldNote id={why} guide={refusal === INSTALLED_ALREADY || refusal === INSTALL_RUNNING}>
        {refusal}
      </FieldNote>
      {!flow.installing && <Ending outcome={flow.outcome} />}
    </section>
  );
}

// How an install that did not succeed ended, as a line beside the control that
// started it, brought into view: the progress card it replaces may have been
// far below. A cancel after part of an archive had arrived says that the part
// is kept for the next install.
export function Ending({ outcome }) {
  if (!outcome) return null;
  return (
    <Outcome of={outcome} className="install-outcome">
      {outcome.error ? <Alert>{outcome.error}</Alert> : <p role="status">{outcome.cancelled}</p>}
      {outcome.kept && <p className="muted">{PARTIAL_KEPT}</p>}
    </Outcome>
  );
}
