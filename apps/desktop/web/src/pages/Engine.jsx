// The Engine page: local builds (discovery, registration, the registered
// installations with verification, launches, default and removal, and the
// processes of this run) and the signed installation flow, which the shell keeps
// mounted so that a running installation keeps its progress on Downloads too.
import { useCallback, useEffect, useState } from 'react';
import { commands } from '../commands.js';
import { formatError } from '../errors.js';
import { formatGiB } from '../format.js';
import { usePoll } from '../usePoll.js';
import { Alert, BrowseButton, StatusLine, usePageAction } from '../widgets.jsx';
import {
  approvedProfile,
  budgetBytes,
  canInstall,
  compatibleReleases,
  componentsForProfile,
  downloadRequest,
  forcedComponents,
  planComponents,
  progressView,
  repositoryArgs,
  toolName,
  totalBytes,
} from './engineInstall.js';

const NONE = [];
const PROCESS_INTERVAL = 2000;

function Candidates({ candidates, installations, onRegister, busy }) {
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
            <button type="button" disabled={registered || busy} onClick={() => onRegister(candidate.binary_dir)}>
              {registered ? 'Registered' : 'Register'}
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

function InstallationCard({ installation, verification, project, busy, act }) {
  const build = installation.build;
  const projectGiven = project.trim() !== '';
  const launch = (tool) =>
    act(() =>
      commands.engine_launch(
        installation.id,
        tool,
        (tool === 'editor' || tool === 'player') && projectGiven ? project : null,
      ),
    );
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
      {verification && <Verification result={verification} />}
      <div className="actions">
        {installation.managed && (
          <button type="button" disabled={busy} onClick={() => act(() => commands.engine_verify(installation.id), true)}>
            Verify files
          </button>
        )}
        {(build?.tools ?? []).map((tool) => (
          <button
            key={tool}
            type="button"
            disabled={busy || (tool === 'player' && !projectGiven)}
            onClick={() => launch(tool)}
          >
            Launch {toolName(tool)}
          </button>
        ))}
        <button
          type="button"
          disabled={busy || installation.is_default}
          onClick={() => act(() => commands.engine_default(installation.id))}
        >
          Set default
        </button>
        <button type="button" disabled={busy} onClick={() => act(() => commands.engine_unregister(installation.id))}>
          Unregister
        </button>
      </div>
    </li>
  );
}

function Processes({ processes }) {
  return (
    <section className="panel" aria-labelledby="processes-heading">
      <h2 id="processes-heading">Processes started in this Launcher session</h2>
      {processes.length === 0 ? (
        <p className="muted">No processes launched.</p>
      ) : (
        <ul className="rows">
          {processes.map((process) => (
            <li key={process.id}>
              <p>
                {toolName(process.tool)} · {process.state}
                {process.pid != null && ` · PID ${process.pid}`}
              </p>
              {process.exit_code != null && <p>Exit code: {process.exit_code}</p>}
              {process.error && <p>{process.error}</p>}
              <p className="path">Log: {process.log}</p>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

// The local builds panels; rebuilt each time the page is shown.
export function Engine() {
  const [directory, setDirectory] = useState('');
  const [candidates, setCandidates] = useState(NONE);
  const [installations, setInstallations] = useState(NONE);
  const [processes, setProcesses] = useState(NONE);
  const [project, setProject] = useState('');
  const [verifications, setVerifications] = useState({});
  const [pollError, setPollError] = useState(null);
  const guard = usePoll(commands.engine_processes, PROCESS_INTERVAL, setProcesses, (failure) =>
    setPollError(formatError(failure)),
  );
  const action = usePageAction(guard);
  const { run } = action;

  const reload = useCallback(async () => {
    setInstallations(await commands.engine_list());
    setProcesses(await commands.engine_processes());
  }, []);

  useEffect(() => {
    run(reload);
  }, [run, reload]);

  // Every action reloads both lists afterwards, also when it failed.
  const act = (work, verifying = false) =>
    run(async () => {
      try {
        const outcome = await work();
        if (verifying && outcome) setVerifications((shown) => ({ ...shown, [outcome.registry_id]: outcome }));
      } finally {
        await reload();
      }
    });

  const discover = (event) => {
    event.preventDefault();
    run(async () => {
      setCandidates(NONE);
      setCandidates(await commands.engine_discover(directory));
    });
  };

  return (
    <>
      <StatusLine busy={action.busy} error={action.error ?? pollError} status={action.status} />
      <section className="panel" aria-labelledby="discover-heading">
        <h2 id="discover-heading">Discover local installations</h2>
        <p className="muted">
          Enter the absolute path of a QEL source checkout, Output/Bin directory, or custom binary output directory.
          Only explicitly registered builds can be launched.
        </p>
        <form className="field-row" onSubmit={discover}>
          <label className="field">
            Engine directory
            <input
              required
              value={directory}
              placeholder="Path to QEL or its binary output"
              onChange={(event) => setDirectory(event.target.value)}
            />
          </label>
          <BrowseButton
            kind="engine_directory"
            pick={commands.pick_native_path}
            onPath={setDirectory}
            onError={action.setError}
            disabled={action.busy}
          />
          <button type="submit" disabled={action.busy || directory.trim() === ''}>
            Discover
          </button>
        </form>
        <Candidates
          candidates={candidates}
          installations={installations}
          busy={action.busy}
          onRegister={(path) => act(() => commands.engine_register(path))}
        />
      </section>
      <section className="panel" aria-labelledby="registered-heading">
        <div className="panel-head">
          <h2 id="registered-heading">Registered engines</h2>
          <button type="button" disabled={action.busy} onClick={() => run(reload)}>
            Refresh
          </button>
        </div>
        <div className="field-row">
          <label className="field">
            Optional Editor project / required Player project
            <input
              value={project}
              placeholder="Absolute qelProject path or project directory"
              onChange={(event) => setProject(event.target.value)}
            />
          </label>
          <BrowseButton
            kind="project_manifest"
            label="Choose launch project"
            pick={commands.pick_native_path}
            onPath={setProject}
            onError={action.setError}
            disabled={action.busy}
          />
        </div>
        {installations.length === 0 ? (
          <p className="muted">No installations registered. Discover a build in Engine first.</p>
        ) : (
          <ul className="cards">
            {installations.map((installation) => (
              <InstallationCard
                key={installation.id}
                installation={installation}
                verification={verifications[installation.id]}
                project={project}
                busy={action.busy}
                act={act}
              />
            ))}
          </ul>
        )}
      </section>
      <Processes processes={processes} />
    </>
  );
}

function Progress({ progress, onCancel }) {
  const view = progressView(progress);
  return (
    <section className="panel" aria-labelledby="install-progress-heading">
      <h2 id="install-progress-heading">{view.heading}</h2>
      {view.target && <p className="path">{view.target}</p>}
      {view.measured ? (
        <>
          <p>
            {formatGiB(view.received)} / {formatGiB(view.total)} for this archive
          </p>
          <progress aria-label="Current archive download" value={view.received} max={view.total} />
        </>
      ) : (
        <progress aria-label="Installation progress" />
      )}
      {view.cancellable ? (
        <button type="button" onClick={onCancel}>
          Cancel download
        </button>
      ) : (
        <p className="muted">Publication and registration cannot be cancelled.</p>
      )}
    </section>
  );
}

// The signed installation from the saved repository `saved` (null when none).
// The shell keeps it mounted while it is `visible` (Engine, Downloads) or not,
// and remounts it when the saved root identity or channel changes; the catalog
// steps show only where `showCatalog` (Engine).
export function SignedInstall({ saved, diagnostics, visible, showCatalog, onNavigate, onInstalled, onQueued }) {
  const [releases, setReleases] = useState(null);
  const [selected, setSelected] = useState(null);
  const [preview, setPreview] = useState(null);
  const [chosen, setChosen] = useState(NONE);
  const [offerId, setOfferId] = useState(null);
  const [plan, setPlan] = useState(null);
  const [budgetText, setBudgetText] = useState('50');
  const [installing, setInstalling] = useState(false);
  const [installed, setInstalled] = useState(false);
  const [progress, setProgress] = useState(null);
  const action = usePageAction();
  const { run, setError } = action;

  const offer = preview?.profiles?.find((candidate) => candidate.profile.id === offerId) ?? null;
  const forced = forcedComponents(offer);
  const budget = budgetBytes(budgetText);
  const repository = saved ? repositoryArgs(saved) : null;

  const loadCatalog = () =>
    run(async () => {
      setReleases(null);
      setSelected(null);
      setPreview(null);
      setOfferId(null);
      setPlan(null);
      setInstalled(false);
      setReleases(compatibleReleases(await commands.distribution_catalog(...repository), diagnostics));
    });

  const select = (release) =>
    run(async () => {
      setSelected(release);
      setPreview(null);
      setOfferId(null);
      setPlan(null);
      setInstalled(false);
      const shown = await commands.distribution_release(...repository, release);
      setPreview(shown);
      setChosen(shown.manifest.default_components);
    });

  const chooseProfile = (id) => {
    const next = preview.profiles.find((candidate) => candidate.profile.id === id) ?? null;
    setOfferId(next ? id : null);
    setChosen(componentsForProfile(preview.manifest, next));
    setPlan(null);
  };

  const toggle = (id, on) => {
    setChosen((current) => (on ? [...current, id] : current.filter((other) => other !== id)));
    setPlan(null);
  };

  const resolvePlan = () =>
    run(async () => {
      setPlan(null);
      const components = planComponents(preview.manifest, forced, chosen);
      setPlan(await commands.distribution_plan(...repository, selected, preview.sha256, components));
    });

  const install = () =>
    run(async () => {
      setInstalling(true);
      setProgress(null);
      try {
        await commands.distribution_install(
          saved.source,
          saved.trusted_root,
          saved.channel,
          selected,
          preview.sha256,
          plan.components,
          approvedProfile(offer),
          budget,
          setProgress,
        );
        setInstalled(true);
      } finally {
        setInstalling(false);
      }
    });

  const queue = () =>
    run(async () => {
      await commands.download_enqueue(downloadRequest(saved, selected, plan), preview.sha256);
      onQueued();
    });

  const cancel = () => {
    commands.distribution_cancel().catch((failure) => setError(formatError(failure)));
  };

  if (!visible) return null;
  return (
    <>
      {showCatalog && (
        <>
          <StatusLine busy={action.busy && !installing} error={action.error} status={action.status} />
          {!saved ? (
            <section className="panel">
              <p>Configure a trusted repository to see available Engine releases.</p>
              <button type="button" onClick={() => onNavigate('Settings')}>
                Repository settings
              </button>
            </section>
          ) : (
            <section className="panel">
              <button type="button" disabled={action.busy} onClick={loadCatalog}>
                Load compatible {saved.channel} releases
              </button>
            </section>
          )}
          {releases && releases.length > 0 && (
            <section className="panel" aria-labelledby="releases-heading">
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
                      disabled={action.busy}
                      onClick={() => select(release.release_id)}
                    >
                      {release.release_id === selected ? 'Selected' : 'Select'}
                    </button>
                  </li>
                ))}
              </ul>
            </section>
          )}
          {preview && (
            <section className="panel" aria-labelledby="configure-heading">
              <h2 id="configure-heading">Configure installation</h2>
              <p>{preview.manifest.release_id}</p>
              <p>System baseline: {preview.manifest.requirements.os_baseline}</p>
              {preview.manifest.requirements.system_dependencies.length > 0 && (
                <p>System dependencies: {preview.manifest.requirements.system_dependencies.join(', ')}</p>
              )}
              {preview.profiles.length > 0 && (
                <label className="field">
                  Installation profile
                  <select value={offerId ?? ''} onChange={(event) => chooseProfile(event.target.value)}>
                    <option value="">Customize Engine components</option>
                    {preview.profiles.map((candidate) => (
                      <option key={candidate.profile.id} value={candidate.profile.id}>
                        {candidate.profile.name}
                      </option>
                    ))}
                  </select>
                </label>
              )}
              {offer && (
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
              <fieldset className="components">
                {preview.manifest.components.map((component) => {
                  const locked = forced.includes(component.id);
                  return (
                    <label key={component.id} className="check">
                      <input
                        type="checkbox"
                        checked={locked || chosen.includes(component.id)}
                        disabled={locked}
                        onChange={(event) => toggle(component.id, event.target.checked)}
                      />
                      {component.id}
                      {component.dependencies.length > 0 && ` (requires ${component.dependencies.join(', ')})`}
                    </label>
                  );
                })}
              </fieldset>
              <label className="field">
                Maximum installed size (GiB)
                <input
                  type="number"
                  min="1"
                  step="1"
                  value={budgetText}
                  onChange={(event) => setBudgetText(event.target.value)}
                />
              </label>
              <button type="button" disabled={action.busy} onClick={resolvePlan}>
                Resolve installation plan
              </button>
            </section>
          )}
          {plan && (
            <section className="panel" id="install-plan" aria-label="Installation plan">
              <dl>
                <dt>Components</dt>
                <dd>{plan.components.join(', ')}</dd>
                <dt>Download size</dt>
                <dd>{formatGiB(totalBytes(plan, offer, 'download_bytes'))}</dd>
                <dt>Installed size</dt>
                <dd>{formatGiB(totalBytes(plan, offer, 'installed_bytes'))}</dd>
              </dl>
              <p className="muted">
                Install into a new managed directory. Authentication is relative to the supplied root; no binaries are
                executed during installation.
              </p>
              <button type="button" disabled={action.busy} onClick={queue}>
                Queue archives only
              </button>
              <button
                type="button"
                disabled={!canInstall({ busy: action.busy, installed, budget, plan, offer })}
                onClick={install}
              >
                Install selected components
              </button>
            </section>
          )}
        </>
      )}
      {!showCatalog && action.error && <Alert>{action.error}</Alert>}
      {installing && <Progress progress={progress} onCancel={cancel} />}
      {installed && !installing && (
        <section className="panel" aria-labelledby="installed-heading">
          <h2 id="installed-heading">Installation registered</h2>
          <button type="button" onClick={onInstalled}>
            View installed engines
          </button>
        </section>
      )}
    </>
  );
}
