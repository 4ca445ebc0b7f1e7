// What a path field of the pages sends. The native side makes a relative path
// absolute against the launcher's working directory, which a window user cannot
// see, so a project would be created or registered in whatever folder the
// launcher was started from. A field therefore sends only a full path: one that
// starts with "/", or with "~" for the user's home directory, which the page
// expands as a shell would. Anything else is refused beside the field, before
// any command runs.

export const FULL_PATH_NEEDED = 'Enter a full path, starting with /.';
// The same, where the page knows the home directory that "~/" stands for.
export const FULL_PATH_OR_HOME = 'Enter a full path, starting with / or ~/.';
// A new project's folder must not exist with content in it, and the home always has some.
export const HOME_NOT_EMPTY = 'This is the home folder ("~" alone), which is not empty: enter a new folder inside it, such as ~/My Project.';

// The per-user base directories the application directories lie in when no
// XDG variable moves them, each below the home directory.
const UNDER_HOME = {
  data: '/.local/share/qellauncher',
  config: '/.config/qellauncher',
  cache: '/.cache/qellauncher',
};

// The home directory, as the application directories of the diagnostics (their
// "paths" record) tell it, or null when they do not: every base moved elsewhere,
// or bases that disagree about it.
export function homeDirectory(paths) {
  const found = new Set();
  for (const [name, suffix] of Object.entries(UNDER_HOME)) {
    const path = paths?.[name];
    if (typeof path === 'string' && path.startsWith('/') && path.endsWith(suffix))
      found.add(path.slice(0, -suffix.length) || '/');
  }
  return found.size === 1 ? [...found][0] : null;
}

// `text`, as the command would get it, made into the path it sends: {path,
// refusal}. A blank text gives neither, since the actions need a non-blank field
// anyway; "~" and "~/…" stand for `home` (null when unknown: refused then);
// "~name" and every relative path are refused.
export function fullPath(text, home) {
  if (typeof text !== 'string' || text.trim() === '') return { path: null, refusal: null };
  if (text.startsWith('/')) return { path: text, refusal: null };
  if (home && (text === '~' || text.startsWith('~/')))
    return { path: text === '~' ? home : home.replace(/\/$/, '') + text.slice(1), refusal: null };
  return { path: null, refusal: home ? FULL_PATH_OR_HOME : FULL_PATH_NEEDED };
}

const withoutTrailingSlashes = (path) => path.replace(/\/+$/, '') || '/';

// As `fullPath`, for a folder that is to be made: the home directory itself is
// refused, as it is never empty.
export function newFolderPath(text, home) {
  const made = fullPath(text, home);
  if (made.path !== null && home && withoutTrailingSlashes(made.path) === withoutTrailingSlashes(home))
    return { path: null, refusal: HOME_NOT_EMPTY };
  return made;
}
