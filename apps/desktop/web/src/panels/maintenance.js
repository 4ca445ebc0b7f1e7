// What the maintenance panel derives from the snapshot: the repository
// argument of repair and upgrade, and the lines and buttons of jobs and removals. Pure functions of their inputs.
import { formatGiB, formatSize } from '../format.js';

// The `Source` argument {repository, trusted_root, channel} of the saved
// repository preference, or null when none is saved.
export function sourceRecord(preference) {
  if (!preference?.source) return null;
  return { repository: preference.source, trusted_root: preference.trusted_root, channel: preference.channel };
}

// The `Replacement` argument of an upgrade to a release of the update list.
export function upgradeReplacement(release) {
  return { kind: 'upgrade', release_id: release.release_id, expected_sha256: release.manifest?.sha256 };
}

export function managedEngines(snapshot) {
  return (snapshot?.engines ?? []).filter((engine) => engine.managed === true);
}

export function engineChoiceLabel(engine, withDefault = true) {
  const name = withDefault && engine.is_default ? `#${engine.id} · Default` : `#${engine.id}`;
  return `${name} · ${engine.binary_dir}`;
}

export function pinnedProjects(snapshot, installation) {
  return (snapshot?.projects ?? []).filter((project) => project.installation_id === installation);
}

// What a line says after its name while a cancel asked for is on its way.
export const CANCELLING = ' (cancelling)';

export function jobHeading(job) {
  const cancelling = job.cancel_requested && job.state === 'running' ? CANCELLING : '';
  return `${job.release_id} · ${job.state}${cancelling}`;
}

export function jobProgress(job) {
  return (
    `${job.completed_archives} / ${job.total_archives} verified archives · ` +
    `${formatGiB(job.completed_bytes)} / ${formatGiB(job.total_bytes)}`
  );
}

// The job the panel runs: the one asked for, or, for "Run next job", the oldest
// queued one (the snapshot lists the newest first).
export function jobToRun(jobs, id) {
  if (id !== null) return id;
  const queued = (jobs ?? []).filter((job) => job.state === 'queued');
  return queued.length > 0 ? queued[queued.length - 1].id : null;
}

// A job's row as its run and the last snapshot say together. The snapshot counts
// the verified archives only and is read now and then; the run's transfer is the
// archive on its way. `run` is {id, running, transfer} of the last run the panel
// followed (null for none): while it runs, its job is running whatever an older
// snapshot says. The archive on its way, or the partial that run left, counts in
// the row's bytes while the job may still resume from it (running, cancelled,
// interrupted, or queued again); a transfer of a whole archive adds nothing, as
// the snapshot counts it once verified. The row's bytes are the one source of its
// text and of its bar (`done` of `total`), so the two never tell apart.
export function followedJob(job, run) {
  const total = Math.max(job.total_bytes, job.completed_bytes);
  const row = (fields) => {
    const done = Math.min(fields.completed_bytes, total);
    return { ...job, ...fields, completed_bytes: done, bar: total > 0 ? { done, total } : archiveBar(job) };
  };
  if (!run || run.id !== job.id) return row({ completed_bytes: job.completed_bytes });
  const transfer = run.transfer;
  const partial = transfer && transfer.total > 0 && transfer.received < transfer.total ? transfer.received : 0;
  const resumable = run.running || ['queued', 'cancelled', 'interrupted'].includes(job.state);
  const state = run.running && job.state === 'queued' ? 'running' : job.state;
  return row({ state, completed_bytes: job.completed_bytes + (resumable ? partial : 0) });
}

// A job that does not know its size fills its bar by archives.
function archiveBar(job) {
  return { done: Math.min(job.completed_archives, job.total_archives), total: Math.max(1, job.total_archives) };
}

// Which of "Run", "Cancel" and "Requeue" a job shows, and whether Cancel is
// still open to it.
export function jobButtons(job) {
  return {
    run: job.state === 'queued',
    cancel: job.state === 'queued' || job.state === 'running',
    cancelDisabled: job.cancel_requested === true,
    requeue: ['failed', 'cancelled', 'interrupted'].includes(job.state),
  };
}

export function runStatus(job) {
  return job ? `Download ${job.state}: ${job.release_id}` : 'No queued job available.';
}

export function transferLine(transfer) {
  return `${transfer.target}: ${formatGiB(transfer.received)} / ${formatGiB(transfer.total)}`;
}

const CLOSE_DETAIL = 'Close all applications using this installation. Registry and inventory checks still apply.';
const PURGE_DETAIL =
  'Permanently delete this journaled quarantine. Untracked files block initial purge. This cannot be undone.';

// The actions a removal record's state allows, each with its confirmation.
export function removalActions(state) {
  const actions = [];
  if (state === 'pending') actions.push({ label: 'Resume quarantine', action: 'recover', detail: CLOSE_DETAIL });
  if (state === 'quarantined' || state === 'restoring')
    actions.push({ label: 'Restore', action: 'restore', detail: CLOSE_DETAIL });
  if (state === 'quarantined' || state === 'purging')
    actions.push({ label: 'Permanently purge', action: 'purge', detail: PURGE_DETAIL, permanent: true });
  return actions;
}

export function replacementStatus(result) {
  const line = `New managed engine #${result.registry_id} registered. Original retained.`;
  return result.abi_changed ? `${line} ABI changed; rebuild native project plugins as needed.` : line;
}

// The rows of the cache form, or null without cache information.
export function cacheRows(cache) {
  if (!cache) return null;
  return [
    ['Archives', `${formatGiB(cache.archive_bytes)} · ${cache.archive_count} files`],
    ['Partials', `${formatGiB(cache.partial_bytes)} · ${cache.partial_count} files`],
    ['Quota', cache.maximum_bytes === null || cache.maximum_bytes === undefined ? 'Unlimited' : formatGiB(cache.maximum_bytes)],
  ];
}

// "Cache trimmed." with what the trim freed: the cache's archives and partials
// before it (`before`, the freshest CacheInfo the panel had when the trim was
// sent, or null when unknown) less
// those it left (`after`, the CacheInfo the trim answers). What was freed may be
// far below a GiB: it is shown in the unit that tells it.
// A trim whose target (`target`, bytes) the cache is within already frees
// nothing, and says why.
export function trimStatus(before, after, target = null) {
  const held = (cache) => cache.archive_bytes + cache.partial_bytes;
  if (!before || !after) return 'Cache trimmed.';
  const freed = held(before) - held(after);
  if (freed > 0) return `Cache trimmed. ${formatSize(freed)} freed.`;
  if (target !== null && held(before) <= target)
    return `Cache trimmed. Nothing was freed: the cache holds ${formatSize(held(before))}, within the target of ${formatSize(target)}.`;
  return 'Cache trimmed. Nothing was freed.';
}

// What "Recover interrupted jobs" says: the native answer lists the jobs it
// reconciled, and none is a different outcome from some.
export function recoverStatus(reconciled) {
  return Array.isArray(reconciled) && reconciled.length === 0
    ? 'No interrupted download job was left to recover.'
    : 'Abandoned jobs reconciled.';
}

// What "Recover pending installations" says when it found nothing to recover;
// the results it found are listed instead.
const NOTHING_TO_RECOVER = 'No interrupted installation publication was pending.';

export function recoveryStatus(results) {
  return Array.isArray(results) && results.length === 0 ? NOTHING_TO_RECOVER : undefined;
}
