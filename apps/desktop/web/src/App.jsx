import { useEffect, useRef, useState } from 'react';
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
import {
  PAGES,
  useCurrentPage,
  useDockRoom,
  useProjectRequests,
  useSavedRepository,
  useStartupSnapshot,
} from './shellState.js';
import { Alert, Dock, FootRoom, HomeDirectory, holdPressed, letGo, usePageAction } from './widgets.jsx';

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

export { PAGES };

// The workspace's navigation: one button a page, the current one marked.
function Sidebar({ page, onNavigate }) {
  return (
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
            onClick={() => onNavigate(name)}
          >
            {name}
          </button>
        ))}
      </nav>
      <footer className="sidebar-footer">QEL Technologies</footer>
    </aside>
  );
}

function Header({ page, diagnostics }) {
  return (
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
  );
}

// The page shown, given what it uses of the shell's state (`shell`).
function CurrentPage({ page, setPage, installed, shell }) {
  const { startup, saved, requests, setError, busy } = shell;
  const { repository } = saved;
  switch (page) {
    case 'Home':
      return <Home onNavigate={setPage} onReviewProject={requests.reviewProject} onError={setError} />;
    case 'Projects':
      return <Projects {...requests.projects} repository={repository} onNavigate={setPage} />;
    case 'Engine':
      return <Engine key={installed} onNavigate={setPage} />;
    case 'Plugins':
      return (
        <Plugins
          repository={repository}
          repositoryLoaded={saved.repositoryLoaded}
          onError={setError}
          onNavigate={setPage}
          onProposeRequirement={requests.proposeRequirement}
        />
      );
    case 'Samples':
      return <Samples repository={repository} onError={setError} onNavigate={setPage} />;
    case 'Downloads':
      return <Downloads />;
    default:
      return (
        <SettingsPage
          settings={startup.settings}
          diagnostics={startup.diagnostics}
          diagnosticsRead={startup.read}
          busy={busy}
          changeTheme={startup.changeTheme}
          repository={repository}
          repositoryLoaded={saved.repositoryLoaded}
          onRepositoryChange={saved.setRepository}
        />
      );
  }
}

// The one shell component. It keeps the current page and what the pages
// share: the settings (theme) and diagnostics of the start-up snapshot, the
// saved repository preference, the shell's error and busy flag, and the
// requests the activation panel, Home and Plugins hand to the Projects page
// (shellState.js). Each page keeps its own state and loses it when it is left;
// the flows that outlive a page (the signed install, the maintenance panel) are
// mounted here once and shown by the pages' views (sessions.js).
export function App() {
  const [page, setPage] = useCurrentPage();
  // Raised by "View installed engines": the Engine page is built afresh.
  const [installed, setInstalled] = useState(0);
  const [sessions] = useState(createSessions);
  const [dock, setDock] = useState(null);
  // Where the pages' parts drawn elsewhere go (`InDock`).
  const [shellElement, setShellElement] = useState(null);
  const keepDockRoom = useDockRoom(dock);
  // A double click does what one click does, on every page.
  useEffect(() => guardClicks(document), []);
  const action = usePageAction();
  const { run, setError } = action;
  const startup = useStartupSnapshot(run);
  const saved = useSavedRepository(setError);
  const requests = useProjectRequests(setPage);
  const { repository } = saved;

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

  const shell = { startup, saved, requests, setError, busy: action.busy };
  return (
    <Sessions.Provider value={sessions}>
      <RepositoryFollower onSaved={saved.followRepository} onError={setError} />
      <Dock.Provider value={shellElement}>
        <div className="shell" ref={setShellElement}>
          <Sidebar page={page} onNavigate={setPage} />
          <main className="main" aria-busy={action.busy} onClickCapture={holdPressed}>
            <Header page={page} diagnostics={startup.diagnostics} />
            {action.error && <Alert>{action.error}</Alert>}
            <Lifecycle showPanel={page === 'Settings'} />
            <Activation onOpen={requests.openActivation} />
            {/* The path fields' "~": the home directory the application directories lie in. */}
            <HomeDirectory.Provider value={homeDirectory(startup.diagnostics?.paths)}>
              <CurrentPage page={page} setPage={setPage} installed={installed} shell={shell} />
            </HomeDirectory.Provider>
            <InstallFlow
              key={installFlowKey(repository)}
              saved={repository}
              repositoryLoaded={saved.repositoryLoaded}
              diagnostics={startup.diagnostics}
              onInstalled={() => {
                setInstalled((count) => count + 1);
                setPage('Engine');
              }}
              onQueued={() => setPage('Downloads')}
            />
            <MaintenanceSession repository={repository} />
            {/* Fixed at the window's foot, over the room kept for it at the page's
                end, so that it covers nothing the page cannot be scrolled to. */}
            <FootRoom />
            <div className="dock-room" aria-hidden="true" />
            <div className="dock" ref={setDock}>
              <div data-dock="activation" />
              <div data-dock="confirmation" />
            </div>
          </main>
        </div>
      </Dock.Provider>
    </Sessions.Provider>
  );
}
