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
import { installFlowKey } from './repositoryForm.js';
import { createSessions, Sessions, useActivities } from './sessions.js';
import { Alert, Dock, HomeDirectory, holdPressed, letGo, usePageAction } from './widgets.jsx';

const REPOSITORY_COMMANDS = Object.freeze(['set_repository_preferences']);

// Reads the saved repository again when a save ends, whoever began it (a Settings
// page left meanwhile, a page load before a reload): the shell's copy is what
// every online feature follows.
function RepositoryFollower({ onSaved, onError }) {
  useActivities(REPOSITORY_COMMANDS, () =>
    commands.repository_preferences().then(
      (saved) => onSaved(saved ?? null),
      (failure) => onError(formatError(failure)),
    ),
  );
  return null;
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

  // Read once; loaded either way, so that Settings can offer the form. Read again
  // when a save ends that this page load did not see answered (one of a page load
  // before a reload, or of a Settings page left meanwhile).
  useEffect(() => {
    commands.repository_preferences().then(
      (saved) => {
        setRepository(saved ?? null);
        setRepositoryLoaded(true);
      },
      (failure) => {
        setError(formatError(failure));
        setRepositoryLoaded(true);
      },
    );
  }, [setError]);
  // A preference read again that is the one at hand changes nothing: the form on
  // Settings keeps what the user typed (a refused save keeps its values).
  const followRepository = useCallback(
    (saved) => setRepository((current) => (JSON.stringify(current) === JSON.stringify(saved) ? current : saved)),
    [],
  );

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
      />
    ),
  };

  return (
    <Sessions.Provider value={sessions}>
      <RepositoryFollower onSaved={followRepository} onError={setError} />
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
