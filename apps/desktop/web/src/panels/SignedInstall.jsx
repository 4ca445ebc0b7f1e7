// The signed installation from the saved repository: catalog, release preview,
// profile and components, plan and budget, the verified install with its progress
// and cancel, or queuing the archives as a download job.
//
// `InstallFlow` owns the flow; the shell mounts it for the whole run, keyed by the
// saved repository's root identity and channel so that replacing them starts
// afresh. The pages mount its views: the Engine page `InstallCatalog` and
// `InstallProgress`, the Downloads page `InstallProgress`, so a running install
// keeps its progress while the user moves between the two.
import { useEffect, useId, useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react';
import { adoptProgress } from '../bridge.js';
import { commands } from '../commands.js';
import { formatError } from '../errors.js';
import { budgetBytes, formatGiB } from '../format.js';
import { lastActivityId, useActivities, useChanges, usePublish, useRelay, useSessions } from '../sessions.js';
import {
  Alert,
  BudgetField,
  FieldNote,
  KeptLabel,
  Outcome,
  StatusLine,
  useArrival,
  useMounted,
  usePageAction,
} from '../widgets.jsx';
import {
  approvedProfile,
  broughtComponents,
  canInstall,
  compatibleReleases,
  componentsForProfile,
  downloadRequest,
  forcedComponents,
  INSTALLED_ALREADY,
  INSTALL_RUNNING,
  installBudgetRefusal,
  installOutcome,
  installRefusal,
  planComponents,
  progressView,
  resumedFrom,
  repositoryArgs,
  totalBytes,
} from './engineInstall.js';

const NONE = [];
const INSTALL_COMMAND = Object.freeze(['distribution_install']);

// `saved`: the saved repository preference (null when none). `onInstalled` is
// "View installed engines"; `onQueued` follows a queued download job.
export function InstallFlow({ saved, diagnostics, onInstalled, onQueued }) {
  const { install: relay } = useSessions();
  const { announce } = useChanges('install');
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
  // The registry id of the installation the last install registered, and whether
  // the maintenance snapshot has shown it since; once a later one no longer does
  // (it was uninstalled or purged), its "Installation registered" card goes.
  const registered = useRef({ id: null, seen: false });
  const [registeredGone, setRegisteredGone] = useState(false);
  const engines = useMaintenanceEngines();
  useEffect(() => {
    const { id, seen } = registered.current;
    if (id === null || engines === null) return;
    const present = engines.some((engine) => engine.id === id);
    if (present) registered.current.seen = true;
    else if (seen) {
      registered.current = { id: null, seen: false };
      setRegisteredGone(true);
    }
  }, [engines]);
  // How the last install ended when it did not succeed: {error} or {cancelled}.
  const [outcome, setOutcome] = useState(null);
  const cancelAsked = useRef(false);
  // The cancel was asked for and the install has not ended yet: shown at once, since
  // a transfer stopped mid-way may take a moment to end the install.
  const [cancelling, setCancelling] = useState(false);
  const action = usePageAction();
  const { run, setError } = action;
  // An install this flow did not start (one of a page load before a reload, or of
  // the flow before the saved repository changed), still running (sessions.js):
  // its progress goes on here, with its cancel. Nothing else installs meanwhile.
  // How an install ended that this flow did not see answered is the outcome the
  // session kept for it, shown here when it ends; the other pages read the
  // engines again.
  const { activities } = useSessions();
  const mounted = useMounted();
  const followed = useActivities(INSTALL_COMMAND, announce);
  const adopted = followed.running && !installing;
  const { unseen, see } = followed;
  useEffect(() => {
    if (unseen === null || installing) return;
    see(unseen.id);
    setCancelling(false);
    if (unseen.error !== null) {
      setOutcome(installOutcome(unseen.error, cancelAsked.current));
      return;
    }
    registered.current = { id: unseen.result?.registry?.id ?? null, seen: false };
    setRegisteredGone(false);
    setOutcome(null);
    setInstalled(true);
  }, [unseen, installing, see]);
  useEffect(() => {
    if (!adopted) return undefined;
    setProgress(null);
    setOutcome(null);
    setInstalled(false);
    cancelAsked.current = false;
    setCancelling(false);
    return adoptProgress('distribution_install', setProgress) ?? undefined;
  }, [adopted]);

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
      setOutcome(null);
      setReleases(compatibleReleases(await commands.distribution_catalog(...repository), diagnostics));
    });

  const select = (release) =>
    run(async () => {
      setSelected(release);
      setPreview(null);
      setOfferId(null);
      setPlan(null);
      setInstalled(false);
      setOutcome(null);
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
      setOutcome(null);
      const components = planComponents(preview.manifest, forced, chosen);
      setPlan(await commands.distribution_plan(...repository, selected, preview.sha256, components));
    });

  // The install's own ending is its outcome, shown where the install was started;
  // a cancel the user asked for is not a failure.
  const install = () =>
    run(async () => {
      setInstalling(true);
      // After a cancel the archive's partial stays in the cache and this install
      // resumes it: until its first progress the card shows the partial it starts
      // from, not an empty bar.
      setProgress((last) => (outcome?.cancelled ? resumedFrom(last) : null));
      setOutcome(null);
      cancelAsked.current = false;
      setCancelling(false);
      registered.current = { id: null, seen: false };
      setRegisteredGone(false);
      const floor = lastActivityId(activities.get());
      try {
        const done = await commands.distribution_install(
          ...repository,
          selected,
          preview.sha256,
          plan.components,
          approvedProfile(offer),
          budget,
          setProgress,
        );
        registered.current = { id: done?.registry?.id ?? null, seen: false };
        setInstalled(true);
        announce();
      } catch (failure) {
        setOutcome(installOutcome(failure, cancelAsked.current));
      } finally {
        // Its ending is shown from its answer, not again from the session's record;
        // a flow started afresh meanwhile shows it from the record.
        if (mounted.current) activities.claim(INSTALL_COMMAND, floor);
        setInstalling(false);
        setCancelling(false);
      }
    });

  const queue = () =>
    run(async () => {
      await commands.download_enqueue(downloadRequest(saved, selected, plan), preview.sha256);
      announce();
      onQueued();
    });

  const cancel = () => {
    if (cancelAsked.current) return;
    cancelAsked.current = true;
    setCancelling(true);
    commands.distribution_cancel().catch((failure) => {
      cancelAsked.current = false;
      setCancelling(false);
      setError(formatError(failure));
    });
  };

  const flow = {
    saved,
    action,
    releases,
    selected,
    preview,
    chosen,
    offer,
    offerId,
    forced,
    plan,
    budgetText,
    budget,
    installing,
    adopted,
    installed,
    registeredGone,
    progress,
    cancelling,
    outcome,
    loadCatalog,
    select,
    chooseProfile,
    toggle,
    resolvePlan,
    install,
    queue,
    cancel,
    setBudgetText,
    onInstalled,
  };
  usePublish(relay, flow);
  return null;
}

function useFlow() {
  return useRelay(useSessions().install);
}

// The engines of the maintenance panel's last snapshot, or null before one; the
// same list until another snapshot arrives, so the panel's other changes cost
// the flow no render.
function useMaintenanceEngines() {
  const { maintenance } = useSessions();
  const engines = () => maintenance.get()?.snapshot?.engines ?? null;
  return useSyncExternalStore(maintenance.subscribe, engines, engines);
}

// How an install that did not succeed ended, as a line beside the control that
// started it, brought into view: the progress card it replaces may have been
// far below.
function Ending({ outcome }) {
  if (!outcome) return null;
  return (
    <Outcome of={outcome} className="install-outcome">
      {outcome.error ? <Alert>{outcome.error}</Alert> : <p role="status">{outcome.cancelled}</p>}
    </Outcome>
  );
}

// A finished install, brought into view: the engine card the install adds above
// it moves it down.
function Registered({ onInstalled }) {
  const shown = useArrival(true);
  return (
    <section ref={shown} className="panel" aria-labelledby="installed-heading">
      <h2 id="installed-heading">Installation registered</h2>
      <button type="button" onClick={onInstalled}>
        View installed engines
      </button>
    </section>
  );
}

// A running install's progress, brought into view when it appears: it comes below
// the plan, and of a large release the plan reaches below the fold, with the
// card's "Cancel download" under it. The archive's line and its byte count keep
// their lines while there is none, so that the card does not grow as its phases
// come and push its Cancel out of the window it was brought into.
function Progress({ progress, cancelling, onCancel }) {
  const view = progressView(progress, cancelling);
  const shown = useArrival(true);
  return (
    <section ref={shown} className="panel" aria-labelledby="install-progress-heading">
      <h2 id="install-progress-heading">{view.heading}</h2>
      <p className="path kept-line">{view.target}</p>
      {view.measured ? (
        <>
          <p className="kept-line">
            {formatGiB(view.received)} / {formatGiB(view.total)} for this archive
          </p>
          <progress aria-label="Current archive download" value={view.received} max={view.total} />
        </>
      ) : (
        <>
          <p className="kept-line" />
          <progress aria-label="Installation progress" />
        </>
      )}
      {view.cancellable ? (
        <button type="button" onClick={onCancel} disabled={view.cancelling} aria-busy={view.cancelling}>
          Cancel download
        </button>
      ) : (
        <p className="muted">Publication and registration cannot be cancelled.</p>
      )}
    </section>
  );
}

// The catalog steps, on the Engine page.
export function InstallCatalog({ onNavigate }) {
  const flow = useFlow();
  const why = useId();
  // The releases a load found and the plan resolved are what those clicks
  // produce: each is brought into view when it arrives.
  const releasesShown = useArrival(flow?.releases);
  const planShown = useArrival(flow?.plan);
  // A release selected again empties the steps after it while it is read: their
  // room is kept meanwhile, so that the page does not get shorter under the
  // pointer (near its foot the window would be pulled up).
  const reading = Boolean(flow?.action.busy && flow.selected !== null && flow.preview === null && !flow.installing);
  const configureShown = useRef(null);
  const stepsRoom = useRef(0);
  useLayoutEffect(() => {
    if (reading) return;
    const configure = configureShown.current?.getBoundingClientRect() ?? null;
    const plan = planShown.current?.getBoundingClientRect() ?? null;
    stepsRoom.current = configure ? (plan ?? configure).bottom - configure.top : 0;
  });
  if (!flow) return null;
  const { saved, action, releases, selected, preview, chosen, offer, offerId, forced, plan } = flow;
  const busy = action.busy || flow.adopted;
  const installState = { busy, installing: flow.installing || flow.adopted, installed: flow.installed, budget: flow.budget, plan, offer };
  const refusal = installRefusal(installState);
  const brought = preview ? broughtComponents(preview.manifest, [...forced, ...chosen]) : new Set();
  return (
    <>
      <StatusLine busy={action.busy && !flow.installing} error={action.error} status={action.status} />
      {!saved ? (
        <section className="panel">
          <p>Configure a trusted repository to see available Engine releases.</p>
          <button type="button" onClick={() => onNavigate('Settings')}>
            Repository settings
          </button>
        </section>
      ) : (
        <section className="panel">
          <button type="button" disabled={busy} onClick={flow.loadCatalog}>
            Load compatible {saved.channel} releases
          </button>
        </section>
      )}
      {releases && releases.length > 0 && (
        <section ref={releasesShown} className="panel" aria-labelledby="releases-heading">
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
                <button type="button" disabled={busy} onClick={() => flow.select(release.release_id)}>
                  <KeptLabel labels={['Select', 'Selected']}>
                    {release.release_id === selected ? 'Selected' : 'Select'}
                  </KeptLabel>
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
      {reading && stepsRoom.current > 0 && <div aria-hidden="true" style={{ minHeight: stepsRoom.current }} />}
      {preview && (
        <section ref={configureShown} className="panel" aria-labelledby="configure-heading">
          <h2 id="configure-heading">Configure installation</h2>
          <p>{preview.manifest.release_id}</p>
          <p>System baseline: {preview.manifest.requirements.os_baseline}</p>
          {preview.manifest.requirements.system_dependencies.length > 0 && (
            <p>System dependencies: {preview.manifest.requirements.system_dependencies.join(', ')}</p>
          )}
          {preview.profiles.length > 0 && (
            <label className="field">
              Installation profile
              <select value={offerId ?? ''} onChange={(event) => flow.chooseProfile(event.target.value)}>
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
          <fieldset className="components">
            {preview.manifest.components.map((component) => {
              // A component that a chosen one requires comes with it: ticked, and
              // free again once nothing chosen requires it.
              const locked = forced.includes(component.id) || brought.has(component.id);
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
                </label>
              );
            })}
          </fieldset>
          <BudgetField
            value={flow.budgetText}
            onChange={flow.setBudgetText}
            refusal={installBudgetRefusal(flow.budget, plan, offer)}
          />
          <button type="button" disabled={busy} onClick={flow.resolvePlan}>
            Resolve installation plan
          </button>
        </section>
      )}
      {plan && (
        <section ref={planShown} className="panel" id="install-plan" aria-label="Installation plan">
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
          <FieldNote id={why} guide={refusal === INSTALLED_ALREADY || refusal === INSTALL_RUNNING}>
            {refusal}
          </FieldNote>
          {!flow.installing && <Ending outcome={flow.outcome} />}
        </section>
      )}
    </>
  );
}

// The running install's progress and the finished one's panel, on the Engine and
// the Downloads page; `standalone` (Downloads, where no catalog is shown) also
// shows the flow's error and how the last install ended.
export function InstallProgress({ standalone = false }) {
  const flow = useFlow();
  // On Downloads the finished install's card tells of the install watched there:
  // one that had ended before the page was opened is the Engine page's to show.
  const endedBefore = useRef(null);
  if (flow && endedBefore.current === null) endedBefore.current = flow.installed && !flow.installing;
  if (flow?.installing) endedBefore.current = false;
  if (!flow) return null;
  const registeredShown = flow.installed && !flow.registeredGone && !flow.installing && !(standalone && endedBefore.current);
  return (
    <>
      {standalone && flow.action.error && (
        <Outcome of={flow.action.error}>
          <Alert>{flow.action.error}</Alert>
        </Outcome>
      )}
      {/* On the Engine page beside the install button, unless there is none: an
          install taken up after a reload has no plan on this page load. */}
      {(standalone || !flow.plan) && !flow.installing && <Ending outcome={flow.outcome} />}
      {(flow.installing || flow.adopted) && <Progress progress={flow.progress} cancelling={flow.cancelling} onCancel={flow.cancel} />}
      {registeredShown && <Registered onInstalled={flow.onInstalled} />}
    </>
  );
}
