// Turns any failure a command call can end with into the one line the
// interface shows: a CommandError {code, message}, the shell's plain-text
// rejections, or anything else a peer might send.

// The interface's own advice per classified code. The core's classification
// carries its own guidance for support reports; a CommandError carries none,
// so these texts live here. Module codes ("lifecycle", "platform", …) have none.
export const GUIDANCE = Object.freeze({
  invalid_input: 'Review the input and operation requirements.',
  not_found: 'Check that the selected item still exists.',
  permission_denied: 'Check access permissions for the selected operation.',
  busy: 'Finish competing operations and retry.',
  cancelled: 'Review the operation state before retrying.',
  io: 'Check local storage, access and available space.',
  storage: 'Check the Launcher database and local storage.',
  metadata: 'Review the release or persisted metadata.',
  trust: 'Verify publisher trust and current signed metadata. Do not bypass verification.',
  integrity: 'Verify the selected files or obtain a clean authenticated copy.',
  recovery_required: 'Use installation recovery before retrying.',
  blocked: 'Resolve the reported constraint before retrying.',
  internal: 'Review local diagnostics if the failure persists.',
});

function asText(value) {
  if (typeof value === 'string') return value;
  if (value === undefined) return 'undefined';
  try {
    const json = JSON.stringify(value);
    return json === undefined ? String(value) : json;
  } catch {
    return String(value);
  }
}

export function formatError(value) {
  if (value === null || typeof value !== 'object' || !('message' in value)) return asText(value);
  const message = asText(value.message);
  const code = value.code;
  if (typeof code !== 'string') return message;
  const line = `[${code}] ${message}`;
  // Own keys only: a code such as "constructor" must not pick up a prototype member.
  return Object.hasOwn(GUIDANCE, code) ? `${line} ${GUIDANCE[code]}` : line;
}

// A line of `formatError` taken apart again where it was joined: the failure
// ("[code] message") and the guidance of its code after the blank, or null for a
// line without guidance. The line stays the one text; the parts let it be shown
// as a failure followed by the advice what to do, each in its own style, so that
// a message without a full stop does not run on into the guidance.
export function guidanceOf(line) {
  if (typeof line !== 'string') return { failure: line, guidance: null };
  const code = /^\[([a-z_]+)\] /.exec(line)?.[1];
  const guidance = code && Object.hasOwn(GUIDANCE, code) ? GUIDANCE[code] : null;
  if (guidance === null || !line.endsWith(` ${guidance}`) || line.length <= guidance.length + code.length + 4)
    return { failure: line, guidance: null };
  return { failure: line.slice(0, line.length - guidance.length - 1), guidance };
}

// Where a native refusal of a repository save is about what the user entered, the
// reason in words about that entry, for the field it concerns: {field: 'location'
// or 'trustedRoot', reason}; null when the line is about something else and stays
// where the action's failures show. `line` is the failure as `formatError` wrote
// it; `entered` the form's {location, trustedRoot} as sent.
const TOO_LONG = 'This path is too long: one of its names has more than 255 characters, or the whole more than 4096.';

// Where a native failure of making a new folder the user entered is about the path
// itself, the reason in words about it; else null. (A missing folder on the way is
// made, so "no such file" is no reason here.)
export function newFolderReason(failure) {
  return typeof failure?.message === 'string' && /File name too long/.test(failure.message) ? TOO_LONG : null;
}

export function repositoryReason(line, entered) {
  if (typeof line !== 'string') return null;
  const location = entered?.location ?? '';
  const isFile = { field: 'location', reason: `${location} is a file, not a repository folder.` };
  if (/File name too long/.test(line))
    return {
      field: line.includes(entered?.trustedRoot || '\0') ? 'trustedRoot' : 'location',
      reason: TOO_LONG,
    };
  if (/Not a directory: .*\/metadata\b/.test(line)) return isFile;
  if (/^\[not_found\] .*No such file or directory: .*\/metadata\b/.test(line))
    return {
      field: 'location',
      reason: `No signed repository at ${location}: it holds no "metadata" folder.`,
    };
  if (line.includes('trusted root must be provisioned outside the distribution repository'))
    return /\.json$/i.test(location.trim())
      ? isFile
      : { field: 'trustedRoot', reason: 'Keep the trust root outside the repository folder, where the repository cannot replace it.' };
  return null;
}

// Where a native failure of an action on a folder the user entered (`entered`, as
// sent) is about that folder, the reason in words about it; else null.
export function folderReason(line, entered) {
  if (typeof line !== 'string') return null;
  if (/File name too long/.test(line)) return TOO_LONG;
  if (/Not a directory|Select a QEL source root or binary directory/.test(line)) return `${entered} is not a folder.`;
  if (/No such file or directory/.test(line)) return `There is no folder at ${entered}.`;
  if (/Permission denied/.test(line)) return `${entered} cannot be read: permission denied.`;
  return null;
}
