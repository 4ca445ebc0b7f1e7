// The signed installation from the saved repository: catalog, release preview,
// profile and components, plan and budget, the verified install with its progress
// and cancel, or queuing the archives as a download job.
//
// `InstallFlow` owns the flow; the shell mounts it for the whole run, keyed by the
// saved repository's root identity and channel so that replacing them starts
// afresh. The pages mount its views: the Engine page `InstallCatalog` and
// `InstallProgress`, the Downloads page `InstallProgress`, so a running install
// keeps its progress while the user moves between the two.
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react';
import { adoptProgress } from '../bridge.js';
import { commands } from '../commands.js';
import { formatError } from '../errors.js';
import { budgetBytes, formatGiB } from '../format.js';
import { lastActivityId, useActivities, useChanges, usePublish, useRelay, useSessions } from '../sessions.js';
import { Reading } from '../Reading.jsx';
import { useReadingAfter, useReads } from '../useLoad.js';
import {
  Alert,
  KeptPlace,
  Outcome,
  StatusLine,
  useArrival,
  useKeptPlace,
  useMounted,
  usePageAction,
} from '../widgets.jsx';
import {
  approvedProfile,
  compatibleReleases,
  componentsForProfile,
  downloadRequest,
  forcedComponents,
  installOutcome,
  planComponents,
  progressView,
  resumedFrom,
  repositoryArgs,
} from './engineInstall.js';
import { ConfigureInstallation, Ending, InstallPlan, ReleaseList, RepositoryPrompt } from './InstallSteps.jsx';

const NONE = [];
const INSTALL_COMMAND = Object.freeze(['distribution_install']);

// `saved`: the saved repository preference (null when none), `repositoryLoaded`
// once its read has answered (until then none is not yet known to be saved).
// `onInstalled` is "View installed engines"; `onQueued` follows a queued download job.
export function InstallFlow({ saved, repositoryLoaded = true, diagnostics, onInstalled, onQueued }) {
  const { install: relay } = useSessions();
  const { announce } = useChanges('install');
  const action = usePageAction();
  const { run } = action;
  const repository = saved ? repositoryArgs(saved) : null;
  const ending = useEnding(action.setError);
  const running = useRunningInstall(ending, announce);
  const steps = useCatalogSteps(run, repository, diagnostics, ending);
  const { selected, preview, plan } = steps;

  const install = () =>
    run(() =>
      running.install([...repository, selected, preview.sha256, plan.components, approvedProfile(steps.offer), steps.budget]),
    );

  const queue = () =>
    run(async () => {
      await commands.download_enqueue(downloadRequest(saved, selected, plan), preview.sha256);
      announce();
      onQueued();
    });

  const flow = {
    saved,
    repositoryLoaded,
    action,
    ...steps,
    installing: running.installing,
    adopted: running.adopted,
    progress: running.progress,
    installed: ending.installed,
    registeredGone: ending.registeredGone,
    cancelling: ending.cancelling,
    outcome: ending.outcome,
    install,
    queue,
    cancel: ending.cancel,
    onInstalled,
  };
  usePublish(relay, flow);
  return null;
}

function useFlow() {
  return useRelay(useSessions().install);
}

// The catalog steps' state: the releases a load found, the one selected and its
// preview, the chosen profile and components, the plan they resolve to and the
// budget. Each step empties the ones after it, and how the last install ended.
// The release list and the preview are read of the repository as it is saved:
// a reply for a repository saved since is dropped (the loader's subject).
function useCatalogSteps(run, repository, diagnostics, ending) {
  const { read } = useReads(repository === null ? null : JSON.stringify(repository));
  const [releases, setReleases] = useState(null);
  const [selected, setSelected] = useState(null);
  const [preview, setPreview] = useState(null);
  const [chosen, setChosen] = useState(NONE);
  const [offerId, setOfferId] = useState(null);
  const [plan, setPlan] = useState(null);
  const [budgetText, setBudgetText] = useState('50');
  const offer = preview?.profiles?.find((candidate) => candidate.profile.id === offerId) ?? null;
  const forced = forcedComponents(offer);

  const loadCatalog = () =>
    run(async () => {
      setReleases(null);
      setSelected(null);
      setPreview(null);
      setOfferId(null);
      setPlan(null);
      ending.clear();
      await read(
        () => commands.distribution_catalog(...repository),
        (catalog) => setReleases(compatibleReleases(catalog, diagnostics)),
      );
    });

  const select = (release) =>
    run(async () => {
      setSelected(release);
      setPreview(null);
      setOfferId(null);
      setPlan(null);
      ending.clear();
      await read(
        () => commands.distribution_release(...repository, release),
        (shown) => {
          setPreview(shown);
          setChosen(shown.manifest.default_components);
        },
      );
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
      ending.clearOutcome();
      const components = planComponents(preview.manifest, forced, chosen);
      setPlan(await commands.distribution_plan(...repository, selected, preview.sha256, components));
    });

  return {
    releases,
    selected,
    preview,
    chosen,
    offer,
    offerId,
    forced,
    plan,
    budgetText,
    budget: budgetBytes(budgetText),
    loadCatalog,
    select,
    chooseProfile,
    toggle,
    resolvePlan,
    setBudgetText,
  };
}

// The install that runs, this flow's own or one it took up, and its progress.
//
// An install this flow did not start (one of a page load before a reload, or of
// the flow before the saved repository changed), still running (sessions.js):
// its progress goes on here, with its cancel. Nothing else installs meanwhile.
// How an install ended that this flow did not see answered is the outcome the
// session kept for it, shown here when it ends; the other pages read the
// engines again.
function useRunningInstall(ending, announce) {
  const { activities } = useSessions();
  const mounted = useMounted();
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState(null);
  // The progress shown when the install ends: what tells whether any of an
  // archive had arrived.
  const shownProgress = useRef(null);
  shownProgress.current = progress;
  const followed = useActivities(INSTALL_COMMAND, announce);
  const adopted = followed.running && !installing;
  const { unseen, see } = followed;
  useEffect(() => {
    if (unseen === null || installing) return;
    see(unseen.id);
    if (unseen.error !== null) ending.failed(unseen.error, shownProgress.current, unseen.cancel_requested === true);
    else ending.succeeded(unseen.result?.registry?.id ?? null);
  }, [unseen, installing, see]);
  // An install taken up shows where it stands as the shell keeps it, until its
  // channel's next payload comes (a reload midway through an archive shows that
  // archive and its bytes, not an empty bar).
  const fromChannel = useRef(false);
  const kept = followed.progress;
  useEffect(() => {
    if (!adopted) return undefined;
    fromChannel.current = false;
    setProgress(kept);
    ending.clear();
    ending.begin();
    return (
      adoptProgress('distribution_install', (payload) => {
        fromChannel.current = true;
        setProgress(payload);
      }) ?? undefined
    );
  }, [adopted]);
  useEffect(() => {
    if (adopted && !fromChannel.current && kept !== null) setProgress(kept);
  }, [adopted, kept]);
  // A cancel asked for before a reload shows as the page's own would.
  useEffect(() => {
    if (adopted && followed.cancelRequested) ending.asked();
  }, [adopted, followed.cancelRequested]);

  // The install's own ending is its outcome, shown where the install was started;
  // a cancel the user asked for is not a failure. `args`: the command's arguments
  // before its progress channel.
  const install = async (args) => {
    setInstalling(true);
    // After a cancel the archive's partial stays in the cache and this install
    // resumes it: until its first progress the card shows the partial it starts
    // from, not an empty bar.
    setProgress((last) => (ending.outcome?.cancelled ? resumedFrom(last) : null));
    ending.begin();
    const floor = lastActivityId(activities.get());
    try {
      const done = await commands.distribution_install(...args, setProgress);
      ending.succeeded(done?.registry?.id ?? null);
      announce();
    } catch (failure) {
      ending.failed(failure, shownProgress.current);
    } finally {
      // Its ending is shown from its answer, not again from the session's record;
      // a flow started afresh meanwhile shows it from the record.
      if (mounted.current) activities.claim(INSTALL_COMMAND, floor);
      setInstalling(false);
    }
  };

  return { installing, adopted, progress, install };
}

// How the last install ended and its cancel: the outcome of one that did not
// succeed ({error} or {cancelled}), whether one succeeded (`installed`), and
// whether the engine it registered has left the registry since.
function useEnding(setError) {
  const [installed, setInstalled] = useState(false);
  const [outcome, setOutcome] = useState(null);
  const cancelAsked = useRef(false);
  // The cancel was asked for and the install has not ended yet: shown at once, since
  // a transfer stopped mid-way may take a moment to end the install.
  const [cancelling, setCancelling] = useState(false);
  const registration = useRegistration();
  return {
    installed,
    outcome,
    cancelling,
    registeredGone: registration.gone,
    // An install starts: nothing of the last one's ending holds for it.
    begin() {
      setOutcome(null);
      cancelAsked.current = false;
      setCancelling(false);
      registration.register(null);
    },
    succeeded(id) {
      registration.register(id);
      setOutcome(null);
      setInstalled(true);
      setCancelling(false);
    },
    // `progress`: the last the install reported; `askedBefore`: the session kept
    // that a cancel was asked for, by this page or the one before a reload.
    failed(failure, progress, askedBefore = false) {
      setOutcome(installOutcome(failure, cancelAsked.current || askedBefore, progress));
      setCancelling(false);
    },
    // The cancel of an install this flow took up was asked for before it did.
    asked() {
      cancelAsked.current = true;
      setCancelling(true);
    },
    // Another selection: what the last install did is not its.
    clear() {
      setInstalled(false);
      setOutcome(null);
    },
    clearOutcome() {
      setOutcome(null);
    },
    cancel() {
      if (cancelAsked.current) return;
      cancelAsked.current = true;
      setCancelling(true);
      commands.distribution_cancel().catch((failure) => {
        cancelAsked.current = false;
        setCancelling(false);
        setError(formatError(failure));
      });
    },
  };
}

// The registry id of the installation the last install registered, and whether
// the maintenance snapshot has shown it since; once a later one no longer does
// (it was uninstalled or purged), its "Installation registered" card goes.
function useRegistration() {
  const registered = useRef({ id: null, seen: false });
  const [gone, setGone] = useState(false);
  const engines = useMaintenanceEngines();
  useEffect(() => {
    const { id, seen } = registered.current;
    if (id === null || engines === null) return;
    const present = engines.some((engine) => engine.id === id);
    if (present) registered.current.seen = true;
    else if (seen) {
      registered.current = { id: null, seen: false };
      setGone(true);
    }
  }, [engines]);
  const register = (id) => {
    registered.current = { id, seen: false };
    setGone(false);
  };
  return { gone, register };
}

// The engines of the maintenance panel's last snapshot, or null before one; the
// same list until another snapshot arrives, so the panel's other changes cost
// the flow no render.
function useMaintenanceEngines() {
  const { maintenance } = useSessions();
  const engines = () => maintenance.get()?.snapshot?.engines ?? null;
  return useSyncExternalStore(maintenance.subscribe, engines, engines);
}

// The catalog steps, on the Engine page.
export function InstallCatalog({ onNavigate }) {
  const flow = useFlow();
  const reading = useReadingAfter(flow !== null && !flow.repositoryLoaded);
  // The releases a load found, the selected release's configuration and the plan
  // resolved are what those clicks produce: each is brought into view when it
  // arrives.
  const releasesShown = useArrival(flow?.releases);
  const configureShown = useArrival(flow?.preview);
  const planShown = useArrival(flow?.plan);
  const stepsRoom = useStepsRoom(flow, configureShown, planShown);
  if (!flow) return null;
  const { action, releases, preview, plan } = flow;
  const busy = action.busy || flow.adopted;
  return (
    <>
      <StatusLine busy={action.busy && !flow.installing} error={action.error} status={action.status} />
      {flow.saved || flow.repositoryLoaded ? (
        <RepositoryPrompt saved={flow.saved} busy={busy} onLoad={flow.loadCatalog} onNavigate={onNavigate} />
      ) : (
        <Reading reading={reading} />
      )}
      {releases && releases.length > 0 && (
        <ReleaseList ref={releasesShown} releases={releases} selected={flow.selected} busy={busy} onSelect={flow.select} />
      )}
      {stepsRoom > 0 && <div aria-hidden="true" style={{ minHeight: stepsRoom }} />}
      {preview && <ConfigureInstallation ref={configureShown} flow={flow} busy={busy} />}
      {plan && <InstallPlan ref={planShown} flow={flow} busy={busy} />}
    </>
  );
}

// A release selected again empties the steps after it while it is read: their
// room is kept meanwhile (the height returned, 0 while none is kept), so that the
// page does not get shorter under the pointer (near its foot the window would be
// pulled up). `configureShown` and `planShown` hold the steps' panels.
function useStepsRoom(flow, configureShown, planShown) {
  const reading = Boolean(flow?.action.busy && flow.selected !== null && flow.preview === null && !flow.installing);
  const stepsRoom = useRef(0);
  useLayoutEffect(() => {
    if (reading) return;
    const configure = configureShown.current?.getBoundingClientRect() ?? null;
    const plan = planShown.current?.getBoundingClientRect() ?? null;
    stepsRoom.current = configure ? (plan ?? configure).bottom - configure.top : 0;
  });
  return reading ? stepsRoom.current : 0;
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
  // The card that its Cancel download ends keeps its room a moment, so that what
  // stands below it does not slide under the pointer.
  const cancelled = useKeptPlace('section');
  const carding = Boolean(flow && (flow.installing || flow.adopted));
  const carded = useRef(false);
  // Before the frame that no longer shows the card is drawn: a frame without its
  // place would bring what stands below under the pointer.
  useLayoutEffect(() => {
    if (carded.current && !carding) cancelled.left('progress');
    carded.current = carding;
  }, [carding, cancelled.left]);
  if (!flow) return null;
  const cancel = () => {
    cancelled.keep('progress');
    flow.cancel();
  };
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
      {carding ? (
        <Progress progress={flow.progress} cancelling={flow.cancelling} onCancel={cancel} />
      ) : (
        cancelled.place !== null && (
          <KeptPlace as="section" height={cancelled.place.height} onGone={cancelled.gone} />
        )
      )}
      {registeredShown && <Registered onInstalled={flow.onInstalled} />}
    </>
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
  const shown = useArrivalAfterPage();
  return (
    <section ref={shown} className="panel" aria-labelledby="install-progress-heading">
      <h2 id="install-progress-heading">{view.heading}</h2>
      <p className="path kept-line">{view.target}</p>
      {view.measured ? (
        <>
          <p className="kept-line">
            {formatGiB(view.received)} / {formatGiB(view.total)}
            {view.counted.line}
          </p>
          <progress aria-label={view.counted.bar} value={view.received} max={view.total} />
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

// A ref for an element brought into view once, when it is shown, after the page
// it is shown on has started at its top: the shell does that after the page's
// own effects, and would take the element back out of view. So the Engine page
// opened again while an install runs shows its progress card, however far
// below the page's top the card stands.
function useArrivalAfterPage() {
  const [shownOnPage, setShownOnPage] = useState(false);
  useEffect(() => setShownOnPage(true), []);
  const shown = useArrival(shownOnPage);
  // Until then the ref holds nothing, and the arrival waits.
  return shownOnPage ? shown : null;
}
