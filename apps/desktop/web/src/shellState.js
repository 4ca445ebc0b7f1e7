// The state the shell keeps for its pages, each part in the hook that holds it:
// the start-up snapshot's settings and diagnostics, the saved repository, the
// requests handed from one page (or an activation) to the Projects page, and the
// room the window's foot keeps for the dock.
import { useCallback, useEffect, useRef, useState } from 'react';
import { sessionStore } from './bridge.js';
import { commands } from './commands.js';
import { formatError } from './errors.js';

export const PAGES = ['Home', 'Projects', 'Engine', 'Plugins', 'Samples', 'Downloads', 'Settings'];

// The page shown, kept in the session's storage: a page loaded again (a reload, a
// web process that ended and was started anew) opens where the user was.
const PAGE_KEY = 'qel.page';

function storedPage() {
  const stored = sessionStore(globalThis)?.getItem(PAGE_KEY);
  return PAGES.includes(stored) ? stored : 'Home';
}

export function useCurrentPage() {
  const [page, setPage] = useState(storedPage);
  useEffect(() => {
    try {
      sessionStore(globalThis)?.setItem(PAGE_KEY, page);
    } catch {
      // A storage that refuses only loses the place for the next load.
    }
  }, [page]);
  return [page, setPage];
}

// What the dock covers at the window's foot is no place to bring anything into
// view: the window's scroll padding keeps its height free, and the page's end
// keeps room for the highest it has been on this page. Returns the function that
// takes the dock's height again (`reset`: a page opened, which starts over).
export function useDockRoom(dock) {
  const dockRoom = useRef(0);
  const keepDockRoom = useCallback(
    (reset) => {
      if (!dock) return;
      const root = document.documentElement;
      const height = Math.ceil(dock.getBoundingClientRect().height);
      dockRoom.current = reset ? height : Math.max(dockRoom.current, height);
      root.style.scrollPaddingBottom = `${height + 8}px`;
      root.style.setProperty('--dock-room', `${dockRoom.current}px`);
    },
    [dock],
  );
  useEffect(() => {
    if (!dock || typeof ResizeObserver !== 'function') return undefined;
    const observer = new ResizeObserver(() => keepDockRoom(false));
    observer.observe(dock);
    return () => observer.disconnect();
  }, [dock, keepDockRoom]);
  return keepDockRoom;
}

// The settings (theme) and diagnostics of the start-up snapshot, read once
// through the shell's `run`, with the theme the document is drawn in; `read` once
// the read has answered or failed (until then nothing is unavailable).
export function useStartupSnapshot(run) {
  const [settings, setSettings] = useState(null);
  const [diagnostics, setDiagnostics] = useState(null);
  const [read, setRead] = useState(false);

  useEffect(() => {
    run(async () => {
      try {
        const snapshot = await commands.startup_snapshot();
        setSettings(snapshot.settings);
        setDiagnostics(snapshot.diagnostics);
      } finally {
        setRead(true);
      }
    });
  }, [run]);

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
  return { settings, diagnostics, read, changeTheme };
}

// The saved signed repository (null when none): every online feature follows it.
// Read once; loaded either way, so that Settings can offer the form.
// `followRepository` takes a preference read again when a save ends that this
// page load did not see answered (one of a page load before a reload, or of a
// Settings page left meanwhile).
export function useSavedRepository(setError) {
  const [repository, setRepository] = useState(null);
  const [repositoryLoaded, setRepositoryLoaded] = useState(false);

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
  return { repository, repositoryLoaded, setRepository, followRepository };
}

// The requests the activation panel, Home and Plugins hand to the Projects page,
// each opening it (`setPage`); the Projects page takes them when it has acted.
export function useProjectRequests(setPage) {
  const [projectPathRequest, setProjectPathRequest] = useState(null);
  const [dependencyRequest, setDependencyRequest] = useState(null);
  const [proposedRequirement, setProposedRequirement] = useState(null);

  const reviewProject = useCallback(
    (id) => {
      setDependencyRequest(id);
      setPage('Projects');
    },
    [setPage],
  );
  // "Add to a project" on the Plugins page: the Projects page offers it for review.
  const proposeRequirement = useCallback(
    (requirement) => {
      setProposedRequirement(requirement);
      setPage('Projects');
    },
    [setPage],
  );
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
    [reviewProject, setPage],
  );

  const takeProjectPathRequest = useCallback(() => setProjectPathRequest(null), []);
  const takeDependencyRequest = useCallback(() => setDependencyRequest(null), []);
  const clearProposedRequirement = useCallback(() => setProposedRequirement(null), []);
  // What the Projects page is handed, as its props.
  const projects = {
    projectPathRequest,
    takeProjectPathRequest,
    dependencyRequest,
    takeDependencyRequest,
    proposedRequirement,
    clearProposedRequirement,
  };
  return { reviewProject, proposeRequirement, openActivation, projects };
}
