// The Settings page's repository form as plain data: where it starts, how each
// edit changes it, when it may be saved and what is sent.
//
// The box that confirms the trust root's origin speaks for the location and the
// root the user looked at; so every change of the source, the location or the
// root (typed, chosen in a chooser or filled in by the official endpoint)
// unticks it. The channel says nothing about trust and leaves it as it is.
//
// Besides its fields the form knows what the user did to it: `edited` once a
// field differs from the preference it started from or was saved as (what a
// save said stands only until then), `rootTyped` while the trust root is the
// user's own rather than the saved preference's, and `justSaved` from a save
// until the next change (the box a save clears is no reason to give then).
import { TEXTS } from './commands.js';

// The maker's official distribution origin. No production trust anchor is
// provisioned in this build, so saving it is refused by the repository commands.
export const OFFICIAL_ORIGIN = 'https://distribution.qel-technologies.com/';

export const CHANNELS = [
  ['stable', 'Stable'],
  ['preview', 'Preview'],
  ['candidate', 'Release Candidate'],
  ['nightly', 'Nightly'],
];

export const SOURCES = [
  ['local', 'Local mirror'],
  ['https', 'HTTPS repository'],
];

// From a SavedRepository {source, trusted_root, channel, root_identity}, or null.
const UNTOUCHED = Object.freeze({ edited: false, rootTyped: false, justSaved: false });

export function initialRepositoryForm(saved) {
  if (!saved) return { kind: 'local', location: '', trustedRoot: '', channel: 'stable', confirmed: false, ...UNTOUCHED };
  const { source } = saved;
  return {
    kind: source.kind,
    location: (source.kind === 'local' ? source.path : source.url) ?? '',
    trustedRoot: saved.trusted_root ?? '',
    channel: saved.channel,
    confirmed: false,
    ...UNTOUCHED,
  };
}

// Whether the form holds something of the user's that a preference read again
// must not replace: a changed field or a ticked box.
export function formHoldsInput(form) {
  return form.edited || form.confirmed;
}

// One edit of the form: {type, value}.
export function editRepositoryForm(form, edit) {
  switch (edit.type) {
    case 'source':
      return { ...changed(form), kind: edit.value, location: '', confirmed: false };
    case 'location':
      return { ...changed(form), location: edit.value, confirmed: false };
    case 'trustedRoot':
      return { ...changed(form), trustedRoot: edit.value, confirmed: false, rootTyped: true };
    case 'channel':
      return { ...changed(form), channel: edit.value };
    case 'confirmed':
      return { ...form, confirmed: edit.value === true };
    // A trust root the user typed or chose is theirs to keep for the official
    // endpoint; the saved preference's belongs to the repository it replaces.
    case 'official':
      return {
        ...changed(form),
        kind: 'https',
        location: OFFICIAL_ORIGIN,
        trustedRoot: form.rootTyped ? form.trustedRoot : '',
        channel: 'stable',
        confirmed: false,
      };
    case 'saved':
      return { ...form, ...UNTOUCHED, confirmed: false, justSaved: true };
    // Another save replaced the preference the form started from.
    case 'replaced':
      return initialRepositoryForm(edit.value);
    default:
      return form;
  }
}

function changed(form) {
  return { ...form, edited: true, justSaved: false };
}

// A refusal of the repository commands, as a sentence beside the field.
const sentence = (text) => `${text[0].toUpperCase()}${text.slice(1)}.`;

// Why an HTTPS repository address (trimmed) would be refused when saved, or null;
// a blank one waits to be filled. The address is read as a URL by the same standard
// the repository commands read it by: an HTTPS base URL with a host, a path ending
// in "/", and no user name, password, query or fragment, not even empty ones.
export function repositoryUrlRefusal(text) {
  if (text === '') return null;
  let url;
  try {
    url = new URL(text);
  } catch {
    return sentence(TEXTS.repository_url_invalid);
  }
  // An empty query or fragment leaves its mark only in the serialized URL; the
  // path is percent-encoded there, so a "?" or "#" in it starts one of them.
  const fits =
    url.protocol === 'https:' &&
    url.host !== '' &&
    url.username === '' &&
    url.password === '' &&
    !url.href.includes('?') &&
    !url.href.includes('#') &&
    url.pathname.endsWith('/');
  return fits ? null : sentence(TEXTS.repository_url_shape);
}

export function canSaveRepository(form) {
  return form.confirmed && form.location.trim() !== '' && form.trustedRoot.trim() !== '';
}

// The `preferences` argument of set_repository_preferences (records keep
// their snake_case keys).
export function repositoryPreferences(form) {
  const location = form.location.trim();
  return {
    source: form.kind === 'local' ? { kind: 'local', path: location } : { kind: 'https', url: location },
    trusted_root: form.trustedRoot.trim(),
    channel: form.channel,
  };
}

// What the signed-install flow depends on: it starts afresh whenever this
// changes, that is when the saved root identity or channel changes or the
// repository is cleared.
export function installFlowKey(saved) {
  return saved ? `${saved.root_identity}:${saved.channel}` : 'none';
}

// What "Verify and save" and "Clear repository" say once they are done.
export const REPOSITORY_SAVED = 'Repository verified and saved.';
export const REPOSITORY_CLEARED = 'Repository preference cleared.';
