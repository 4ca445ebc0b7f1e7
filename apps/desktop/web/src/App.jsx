import { useCallback, useEffect, useState } from 'react';
import { Activation } from './Activation.jsx';
import { invoke } from './bridge.js';
import { formatError } from './errors.js';
import { Home } from './Home.jsx';
import { Lifecycle } from './Lifecycle.jsx';

export const PAGES = ['Home', 'Projects', 'Engine', 'Plugins', 'Samples', 'Downloads', 'Settings'];
const ENGINE_PAGES = new Set(['Home', 'Plugins', 'Samples']);
const RECENT_PROJECTS = 5;

// The one shell component: it keeps the current page, what the pages hand to
// each other, and the state every page reads (settings, diagnostics, the saved
// repository, the engine list and the recent projects).
export function App() {
  const [page, setPage] = useState('Home');
  const [projectPathRequest, setProjectPathRequest] = useState(null);
  const [dependencyRequest, setDependencyRequest] = useState(null);
  const [proposedRequirement, setProposedRequirement] = useState(null);
  const [queued, setQueued] = useState(0);
  const [installed, setInstalled] = useState(0);
  const [repository, setRepository] = useState(null);
  const [repositoryLoaded, setRepositoryLoaded] = useState(false);
  const [engines, setEngines] = useState([]);
  const [recentProjects, setRecentProjects] = useState([]);
  const [settings, setSettings] = useState(null);
  const [diagnostics, setDiagnostics] = useState(null);
  const [shellError, setShellError] = useState(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let current = true;
    (async () => {
      setShellError(null);
      setBusy(true);
      try {
        const snapshot = await invoke('startup_snapshot');
        if (!current) return;
        setSettings(snapshot.settings);
        setDiagnostics(snapshot.diagnostics);
      } catch (failure) {
        if (current) setShellError(formatError(failure));
      }
      if (!current) return;
      setBusy(false);
      try {
        const saved = await invoke('repository_preferences');
        if (current) setRepository(saved ?? null);
      } catch (failure) {
        if (current) setShellError(formatError(failure));
      }
      if (current) setRepositoryLoaded(true);
    })();
    return () => {
      current = false;
    };
  }, []);

  useEffect(() => {
    document.documentElement.setAttribute('data-theme', settings?.theme ?? 'system');
  }, [settings]);

  // A reply that comes after the page changed again belongs to a page no longer shown.
  useEffect(() => {
    let current = true;
    const fail = (failure) => {
      if (current) setShellError(formatError(failure));
    };
    if (ENGINE_PAGES.has(page)) {
      invoke('engine_list').then((list) => {
        if (current) setEngines(list);
      }, fail);
    }
    if (page === 'Home') {
      invoke('project_list').then((list) => {
        if (current) setRecentProjects(list.slice(0, RECENT_PROJECTS));
      }, fail);
    }
    return () => {
      current = false;
    };
  }, [page, installed]);

  const changeTheme = useCallback(async (theme) => {
    setShellError(null);
    setBusy(true);
    try {
      setSettings(await invoke('set_theme', { theme }));
    } catch (failure) {
      setShellError(formatError(failure));
    } finally {
      setBusy(false);
    }
  }, []);

  const reviewProject = useCallback((id) => {
    setDependencyRequest(id);
    setPage('Projects');
  }, []);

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

  // Handed to the pages that take them.
  const shared = {
    page,
    setPage,
    settings,
    diagnostics,
    busy,
    changeTheme,
    repository,
    setRepository,
    repositoryLoaded,
    engines,
    projectPathRequest,
    takeProjectPathRequest: () => setProjectPathRequest(null),
    dependencyRequest,
    takeDependencyRequest: () => setDependencyRequest(null),
    proposedRequirement,
    setProposedRequirement,
    takeProposedRequirement: () => setProposedRequirement(null),
    queued,
    raiseQueued: () => setQueued((count) => count + 1),
    installed,
    raiseInstalled: () => setInstalled((count) => count + 1),
  };

  return (
    <div className="shell">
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
      <main className="main" aria-busy={busy}>
        <header className="header">
          <div>
            <p className="caption">QEL TECHNOLOGIES</p>
            <h1>{page}</h1>
          </div>
          <span className="version">{diagnostics ? `v${diagnostics.version}` : 'Launcher'}</span>
        </header>
        {shellError && (
          <div className="alert error" role="alert">
            {shellError}
          </div>
        )}
        <Lifecycle showPanel={page === 'Settings'} />
        <Activation onOpen={openActivation} />
        <PageContent shared={shared} recentProjects={recentProjects} reviewProject={reviewProject} />
      </main>
    </div>
  );
}

// Pages without content of their own yet show the shell's frame only.
function PageContent({ shared, recentProjects, reviewProject }) {
  switch (shared.page) {
    case 'Home':
      return (
        <Home
          projects={recentProjects}
          engines={shared.engines}
          onNavigate={shared.setPage}
          onReviewProject={reviewProject}
        />
      );
    default:
      return null;
  }
}
