import { useCallback, useEffect, useState } from 'react';
import { Activation } from './Activation.jsx';
import { commands } from './commands.js';
import { formatError } from './errors.js';
import { Lifecycle } from './Lifecycle.jsx';
import { Maintenance } from './panels/Maintenance.jsx';
import { Downloads } from './pages/Downloads.jsx';
import { Engine, SignedInstall } from './pages/Engine.jsx';
import { Home } from './pages/Home.jsx';
import { Plugins } from './pages/Plugins.jsx';
import { Projects } from './pages/Projects.jsx';
import { Samples } from './pages/Samples.jsx';
import { Settings, SettingsServices } from './pages/Settings.jsx';
import { installFlowKey } from './repositoryForm.js';
import { Alert, usePageAction } from './widgets.jsx';

export const PAGES = ['Home', 'Projects', 'Engine', 'Plugins', 'Samples', 'Downloads', 'Settings'];
const PAGE_CONTENT = { Home, Projects, Engine, Plugins, Samples, Downloads, Settings };

// The one shell component. It keeps the current page and what the pages
// share: the settings (theme) and diagnostics of the start-up snapshot, the
// saved repository preference, the shell's error and busy flag, and the
// requests the activation panel and Home hand to the Projects page. Each page
// keeps its own state and loses it when it is left.
export function App() {
  const [page, setPage] = useState('Home');
  const [projectPathRequest, setProjectPathRequest] = useState(null);
  const [dependencyRequest, setDependencyRequest] = useState(null);
  const [proposedRequirement, setProposedRequirement] = useState(null);
  const [settings, setSettings] = useState(null);
  const [diagnostics, setDiagnostics] = useState(null);
  // The saved signed repository (null when none) and the counters that an
  // installation raises: "installed" rebuilds the engine lists, "queued" shows
  // the download queue.
  const [repository, setRepository] = useState(null);
  const [repositoryLoaded, setRepositoryLoaded] = useState(false);
  const [installed, setInstalled] = useState(0);
  const [queued, setQueued] = useState(0);
  const shell = usePageAction();
  const { run, setError } = shell;

  useEffect(() => {
    run(async () => {
      const snapshot = await commands.startup_snapshot();
      setSettings(snapshot.settings);
      setDiagnostics(snapshot.diagnostics);
    });
  }, [run]);

  // Read once; loaded either way, so that Settings can offer the form.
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

  useEffect(() => {
    document.documentElement.setAttribute('data-theme', settings?.theme ?? 'system');
  }, [settings]);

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

  // Handed to every page; each takes what it needs.
  const shared = {
    onNavigate: setPage,
    onReviewProject: reviewProject,
    onError: setError,
    settings,
    diagnostics,
    busy: shell.busy,
    changeTheme,
    projectPathRequest,
    takeProjectPathRequest: () => setProjectPathRequest(null),
    dependencyRequest,
    takeDependencyRequest: () => setDependencyRequest(null),
    // The saved repository (null when none): every online feature follows it.
    // `installFlowKey` changes whenever a save or a clear replaces its root or
    // channel; the signed-install flow is mounted under it as its React key, so
    // that such a replacement starts the flow afresh.
    repository,
    repositoryLoaded,
    onRepositoryChange: setRepository,
    installFlowKey: installFlowKey(repository),
    installed,
    queued,
    proposedRequirement,
    onProposeRequirement: proposeRequirement,
    clearProposedRequirement,
  };
  const Content = PAGE_CONTENT[page];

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
      <main className="main" aria-busy={shell.busy}>
        <header className="header">
          <div>
            <p className="caption">QEL TECHNOLOGIES</p>
            <h1>{page}</h1>
          </div>
          <span className="version">{diagnostics ? `v${diagnostics.version}` : 'Launcher'}</span>
        </header>
        {shell.error && <Alert>{shell.error}</Alert>}
        <Lifecycle showPanel={page === 'Settings'} />
        <Activation onOpen={openActivation} />
        <Content key={`${page}-${installed}`} {...shared} />
        <SignedInstall
          key={installFlowKey(repository)}
          saved={repository}
          diagnostics={diagnostics}
          visible={page === 'Engine' || page === 'Downloads'}
          showCatalog={page === 'Engine'}
          onNavigate={setPage}
          onInstalled={() => {
            setInstalled((count) => count + 1);
            setPage('Engine');
          }}
          onQueued={() => {
            setQueued((count) => count + 1);
            setPage('Downloads');
          }}
        />
        <Maintenance page={page} repository={repository} />
        {page === 'Settings' && <SettingsServices {...shared} />}
      </main>
    </div>
  );
}
