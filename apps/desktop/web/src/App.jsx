import { useCallback, useEffect, useRef, useState } from 'react';
import { Activation } from './Activation.jsx';
import { guardClicks } from './clicks.js';
import { commands } from './commands.js';
import { formatError } from './errors.js';
import { Lifecycle } from './Lifecycle.jsx';
import { Downloads } from './pages/Downloads.jsx';
import { Engine } from './pages/Engine.jsx';
import { Home } from './pages/Home.jsx';
import { Plugins } from './pages/Plugins.jsx';
import { Projects } from './pages/Projects.jsx';
import { Samples } from './pages/Samples.jsx';
import { SettingsPage } from './pages/Settings.jsx';
import { MaintenanceSession } from './panels/MaintenanceSession.jsx';
import { InstallFlow } from './panels/SignedInstall.jsx';
import { homeDirectory } from './pathField.js';
import { followedSaveStatus, installFlowKey, REPOSITORY_SAVE_BOUND_MS } from './repositoryForm.js';
import { createSessions, markSession, REPOSITORY_SAVE, Sessions, sessionMark } from './sessions.js';
import { Alert, Dock, HomeDirectory, holdPressed, letGo, usePageAction } from './widgets.jsx';

const REPOSITORY_FOLLOW_MS = 1000;

// Reads the saved repository every REPOSITORY_FOLLOW_MS, for the save marked as
// begun at `began`, until it is no longer `first` or the save's bound has passed
// (REPOSITORY_SAVE_BOUND_MS); then lets the save's mark go and hands `onEnd`
// whether it changed and the saved repository. Returns the function that stops it.
function followRepositorySave(first, began, onEnd) {
  const before = JSON.stringify(first);
  const until = began + REPOSITORY_SAVE_BOUND_MS;
  let stopped = false;
  const end = (changed, saved) => {
    stop();
    markSession(REPOSITORY_SAVE, null);
    onEnd(changed, saved);
  };
  const timer = setInterval(() => {
    // The read that starts past the bound is the last one.
    const last = Date.now() >= until;
    commands.repository_preferences().then(
      (saved) => {
        if (stopped) return;
        if (JSON.stringify(saved ?? null) !== before) end(true, saved ?? null);
        else if (last) end(false, first);
      },
      () => {
        if (!stopped && last) end(false, first);
      },
    );
  }, REPOSITORY_FOLLOW_MS);
  function stop() {
    stopped = true;
    clearInterval(timer);
  }
  return stop;
}

// When the marked save began; a mark that holds no time of the past counts as
// begun now.
function saveBegan(mark) {
  const began = Number(mark);
  const now = Date.now();
  return Number.isFinite(began) && began > 0 && began <= now ? began : now;
}

export const PAGES = ['Home', 'Projects', 'Engine', 'Plugins', 'Samples', 'Downloads', 'Settings'];

// The one shell component. It keeps the current page and what the pages
// share: the settings (theme) and diagnostics of the start-up snapshot, the
// saved repository preference, the shell's error and busy flag, and the
// requests the activation panel, Home and Plugins hand to the Projects page.
// Each page keeps its own state and loses it when it is left; the flows that
// outlive a page (the signed install, the maintenance panel) are mounted here
// once and shown by the pages' views (sessions.js).
export function App() {
  const [page, setPage] = useState('Home');
  // Raised by "View installed engines": the Engine page is built afresh.
  const [installed, setInstalled] = useState(0);
  const [projectPathRequest, setProjectPathRequest] = useState(null);
  const [dependencyRequest, setDependencyRequest] = useState(null);
  const [proposedRequirement, setProposedRequirement] = useState(null);
  const [settings, setSettings] = useState(null);
  const [diagnostics, setDiagnostics] = useState(null);
  // The saved signed repository (null when none): every online feature follows it.
  const [repository, setRepository] = useState(null);
  const [repositoryLoaded, setRepositoryLoaded] = useState(false);
  const [sessions] = useState(createSessions);
  const [dock, setDock] = useState(null);
  // Where the pages' parts drawn elsewhere go (`InDock`).
  const [shellElement, setShellElement] = useState(null);
  // What the dock covers at the window's foot is no place to bring anything into
  // view: the window's scroll padding keeps its height free, and the page's end
  // keeps room for the highest it has been on this page.
  const dockRoom = useRef(0);
  const keepDockRoom = useCallback((reset) => {
    if (!dock) return;
    const root = document.documentElement;
    const height = Math.ceil(dock.getBoundingClientRect().height);
    dockRoom.current = reset ? height : Math.max(dockRoom.current, height);
    root.style.scrollPaddingBottom = `${height + 8}px`;
    root.style.setProperty('--dock-room', `${dockRoom.current}px`);
  }, [dock]);
  useEffect(() => {
    if (!dock || typeof ResizeObserver !== 'function') return undefined;
    const observer = new ResizeObserver(() => keepDockRoom(false));
    observer.observe(dock);
    return () => observer.disconnect();
  }, [dock, keepDockRoom]);
  // A double click does what one click does, on every page.
  useEffect(() => guardClicks(document), []);
  const shell = usePageAction();
  const { run, setError } = shell;

  useEffect(() => {
    run(async () => {
      const snapshot = await commands.startup_snapshot();
      setSettings(snapshot.settings);
      setDiagnostics(snapshot.diagnostics);
    });
  }, [run]);

  // Read once; loaded either way, so that Settings can offer the form. A save an
  // earlier page load began and did not see end (a reload meanwhile) may still
  // replace it: then it is read again every second until it has changed or the
  // save's bound has passed, and Settings keeps its form busy meanwhile and says
  // how it ended (`followedSave`: {following} or {status}, until Settings takes it).
  const [followedSave, setFollowedSave] = useState(null);
  const takeFollowedSave = useCallback(() => setFollowedSave(null), []);
  useEffect(() => {
    let following = null;
    commands.repository_preferences().then(
      (saved) => {
        setRepository(saved ?? null);
        setRepositoryLoaded(true);
        const mark = sessionMark(REPOSITORY_SAVE);
        if (mark === null) return;
        setFollowedSave({ following: true });
        following = followRepositorySave(saved ?? null, saveBegan(mark), (changed, now) => {
          if (changed) setRepository(now);
          setFollowedSave({ status: followedSaveStatus(changed, now) });
        });
      },
      (failure) => {
        setError(formatError(failure));
        setRepositoryLoaded(true);
      },
    );
    return () => following?.();
  }, [setError]);

  useEffect(() => {
    document.documentElement.setAttribute('data-theme', settings?.theme ?? 'system');
  }, [settings]);

  // A page that is opened, or built afresh, starts at its top, not where the last
  // one was left.
  const shownPage = useRef({ page, installed });
  useEffect(() => {
    if (shownPage.current.page === page && shownPage.current.installed === installed) return;
    shownPage.current = { page, installed };
    letGo();
    keepDockRoom(true);
    window.scrollTo(0, 0);
  }, [page, installed, keepDockRoom]);

  const changeTheme = useCallback(
    (theme) =>
      run(async () => {
        setSettings(await commands.set_theme(theme));
      }),
    [run],
  );

  const reviewProject = useCallback((id) => {
    setDependencyRequest(id);
    setPage('Projects');
  }, []);

  // "Add to a project" on the Plugins page: the Projects page offers it for review.
  const proposeRequirement = useCallback((requirement) => {
    setProposedRequirement(requirement);
    setPage('Projects');
  }, []);
  const clearProposedRequirement = useCallback(() => setProposedRequirement(null), []);
  const takeProjectPathRequest = useCallback(() => setProjectPathRequest(null), []);
  const takeDependencyRequest = useCallback(() => setDependencyRequest(null), []);

  const openActivation = useCallback(
    (destination) => {
      switch (destination.kind) {
        case 'project':
          setProjectPathRequest({ path: destination.path, revision: Date.now() });
          setPage('Projects');
          break;
        case 'project_plugins':
          reviewProject(destination.id);
          break;
        case 'workspace':
          if (PAGES.includes(destination.page)) setPage(destination.page);
          break;
        default:
          break;
      }
    },
    [reviewProject],
  );

  // Each page gets what it uses.
  const pages = {
    Home: () => <Home onNavigate={setPage} onReviewProject={reviewProject} onError={setError} />,
    Projects: () => (
      <Projects
        projectPathRequest={projectPathRequest}
        takeProjectPathRequest={takeProjectPathRequest}
        dependencyRequest={dependencyRequest}
        takeDependencyRequest={takeDependencyRequest}
        proposedRequirement={proposedRequirement}
        clearProposedRequirement={clearProposedRequirement}
        repository={repository}
        onNavigate={setPage}
      />
    ),
    Engine: () => <Engine key={installed} onNavigate={setPage} />,
    Plugins: () => (
      <Plugins
        repository={repository}
        onError={setError}
        onNavigate={setPage}
        onProposeRequirement={proposeRequirement}
      />
    ),
    Samples: () => <Samples repository={repository} onError={setError} onNavigate={setPage} />,
    Downloads: () => <Downloads />,
    Settings: () => (
      <SettingsPage
        settings={settings}
        diagnostics={diagnostics}
        busy={shell.busy}
        changeTheme={changeTheme}
        repository={repository}
        repositoryLoaded={repositoryLoaded}
        onRepositoryChange={setRepository}
        followedSave={followedSave}
        takeFollowedSave={takeFollowedSave}
      />
    ),
  };

  return (
    <Sessions.Provider value={sessions}>
      <Dock.Provider value={shellElement}>
        <div className="shell" ref={setShellElement}>
          <aside className="sidebar">
            <div className="brand">
              <strong>QEL</strong> <span>LAUNCHER</span>
            </div>
            <nav aria-label="Workspace">
              <p className="caption">WORKSPACE</p>
              {PAGES.map((name) => (
                <button
                  key={name}
                  type="button"
                  className="nav-item"
                  aria-current={name === page ? 'page' : undefined}
                  onClick={() => setPage(name)}
                >
                  {name}
                </button>
              ))}
            </nav>
            <footer className="sidebar-footer">QEL Technologies</footer>
          </aside>
          <main className="main" aria-busy={shell.busy} onClickCapture={holdPressed}>
            <header className="header">
              <div>
                <p className="caption">QEL TECHNOLOGIES</p>
                <h1>{page}</h1>
              </div>
              {/* The operations banner's place, beside the heading: the banner
                  comes and goes there without moving the page below. */}
              <div className="banner-place" data-dock="banner" />
              <span className="version">{diagnostics ? `v${diagnostics.version}` : 'Launcher'}</span>
            </header>
            {shell.error && <Alert>{shell.error}</Alert>}
            <Lifecycle showPanel={page === 'Settings'} />
            <Activation onOpen={openActivation} />
            {/* The path fields' "~": the home directory the application directories lie in. */}
            <HomeDirectory.Provider value={homeDirectory(diagnostics?.paths)}>{pages[page]()}</HomeDirectory.Provider>
            <InstallFlow
              key={installFlowKey(repository)}
              saved={repository}
              diagnostics={diagnostics}
              onInstalled={() => {
                setInstalled((count) => count + 1);
                setPage('Engine');
              }}
              onQueued={() => setPage('Downloads')}
            />
            <MaintenanceSession repository={repository} />
            {/* Fixed at the window's foot, over the room kept for it at the page's
                end, so that it covers nothing the page cannot be scrolled to. */}
            <div className="foot-room" aria-hidden="true" />
            <div className="dock-room" aria-hidden="true" />
            <div className="dock" ref={setDock}>
              <div data-dock="confirmation" />
            </div>
          </main>
        </div>
      </Dock.Provider>
    </Sessions.Provider>
  );
}
