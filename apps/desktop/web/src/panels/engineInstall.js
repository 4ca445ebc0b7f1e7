// The decisions of the signed install flow that need no window: which catalog
// releases this machine can install, the forced and chosen components, when
// installing is allowed, what the progress panel says and how an install ended;
// and the tool names the Engine page shows.
import { TEXTS } from '../commands.js';
import { formatError } from '../errors.js';
import { budgetRefusal } from '../format.js';
import { CANCELLING } from './maintenance.js';

export const TOOL_NAMES = Object.freeze({
  editor: 'Editor',
  player: 'Player',
  inspector: 'Inspector',
  mcp: 'MCP Gateway',
  fileserve: 'FileServe',
});

export function toolName(tool) {
  return TOOL_NAMES[tool] ?? tool;
}

// The arguments that name the saved repository: its source record, root and channel.
export function repositoryArgs(saved) {
  return [saved.source, saved.trusted_root, saved.channel];
}

// The catalog's releases built for the platform and architecture of this machine.
export function compatibleReleases(catalog, diagnostics) {
  if (!catalog || !diagnostics) return [];
  return (catalog.releases ?? []).filter(
    (release) => release.platform === diagnostics.platform && release.architecture === diagnostics.architecture,
  );
}

// "runtime" and the components of the chosen profile offer.
export function forcedComponents(offer) {
  return ['runtime', ...(offer?.profile?.components ?? [])];
}

// The chosen components once a profile is picked: the manifest's defaults and the
// profile's components; without a profile, the defaults.
export function componentsForProfile(manifest, offer) {
  const chosen = [...(manifest?.default_components ?? [])];
  for (const id of offer?.profile?.components ?? []) if (!chosen.includes(id)) chosen.push(id);
  return chosen;
}

// Why a component's box is ticked and locked (`forced` and `chosen` as the form
// has them), or null when it is free: the runtime always comes, a profile's
// components come with the profile, and a dependency with what needs it.
export function lockedReason(manifest, offer, forced, chosen, id) {
  if (id === 'runtime') return 'Always installed: every installation needs it.';
  if ((offer?.profile?.components ?? []).includes(id))
    return `Required by the profile ${offer.profile.name ?? offer.profile.id}.`;
  if (forced.includes(id)) return 'Required by the release.';
  const ticked = new Set([...forced, ...chosen, ...broughtComponents(manifest, [...forced, ...chosen])]);
  const needing = (manifest?.components ?? [])
    .filter((component) => ticked.has(component.id) && component.dependencies.includes(id))
    .map((component) => component.id);
  return needing.length > 0 ? `Required by ${needing.join(', ')}.` : null;
}

// The components that `wanted` brings with it: the dependencies of each, and
// theirs, as the plan resolves them, so that the form shows them ticked.
export function broughtComponents(manifest, wanted) {
  const byId = new Map((manifest?.components ?? []).map((component) => [component.id, component]));
  const brought = new Set();
  const pending = [...wanted];
  while (pending.length > 0) {
    for (const dependency of byId.get(pending.pop())?.dependencies ?? []) {
      if (brought.has(dependency)) continue;
      brought.add(dependency);
      pending.push(dependency);
    }
  }
  return brought;
}

// What "Resolve installation plan" asks for: the forced and the chosen
// components together, each once, in the manifest's order.
export function planComponents(manifest, forced, chosen) {
  const wanted = new Set([...forced, ...chosen]);
  return (manifest?.components ?? []).map((component) => component.id).filter((id) => wanted.has(id));
}

// The plan's figure plus the chosen profile's.
export function totalBytes(plan, offer, key) {
  return (plan?.[key] ?? 0) + (offer?.[key] ?? 0);
}

// Why the budget stops the install of `plan` (shown beside its field), or null.
// `text`, when given, is the field's, which tells a number too large from none.
export function installBudgetRefusal(budget, plan, offer, text = null) {
  return budgetRefusal(budget, plan ? totalBytes(plan, offer, 'installed_bytes') : 0, text);
}

// The selection is installed once; another copy starts from selecting it again.
export const INSTALLED_ALREADY = 'Installed. Select the release again to install another copy.';

// While the install runs its card shows its progress, and no busy line says why
// the button waits.
export const INSTALL_RUNNING = 'The installation of this selection is running.';

// Why "Install selected components" stays disabled for `plan`, beside it: the
// install runs or has finished, or the budget stops it; null when nothing does
// (being busy otherwise says so itself in the busy line).
export function installRefusal({ installing = false, installed, budget, budgetText = null, plan, offer }) {
  if (!plan) return null;
  if (installing) return INSTALL_RUNNING;
  if (installed) return INSTALLED_ALREADY;
  return installBudgetRefusal(budget, plan, offer, budgetText);
}

export function canInstall({ busy, installed, budget, plan, offer }) {
  if (busy || !plan) return false;
  return installRefusal({ installed, budget, plan, offer }) === null;
}

// The profile argument of the installation: the chosen offer's id and fingerprint.
export function approvedProfile(offer) {
  return offer ? { id: offer.profile.id, fingerprint: offer.fingerprint } : null;
}

// The download job request of the saved repository for the plan's components.
export function downloadRequest(saved, release, plan) {
  const https = saved.source.kind === 'https';
  return {
    repository: https ? saved.source.url : saved.source.path,
    https,
    trusted_root: saved.trusted_root,
    channel: saved.channel,
    release,
    components: plan.components,
  };
}

// What a measured phase's figures count, and the name of its bar.
const DOWNLOAD_COUNTED = Object.freeze({ line: ' for this archive', bar: 'Current archive download' });
const PUBLISH_COUNTED = Object.freeze({ line: ' verified and written', bar: 'Publication progress' });

// The progress panel of a running installation; `cancelling` once its cancel was
// asked for, which the heading says as a job's line does, for as long as the
// install can still be cancelled.
export function progressView(progress, cancelling = false) {
  const phase = progress?.phase;
  const cancellable = phase !== 'publish';
  const stage =
    phase === 'publish'
      ? 'Verifying and publishing'
      : phase === 'profile'
        ? 'Preparing profile packages'
        : 'Downloading Engine archives';
  // Publication tells the bytes it has verified and written of all it has to (the
  // archives hashed again and their files); a download, those of its archive.
  const measured = (phase === 'download' || phase === 'publish') && progress.total > 0;
  return {
    heading: cancellable && cancelling ? stage + CANCELLING : stage,
    target: progress?.target ?? null,
    measured,
    received: measured ? progress.received : 0,
    total: measured ? progress.total : 0,
    counted: phase === 'publish' ? PUBLISH_COUNTED : DOWNLOAD_COUNTED,
    cancellable,
    cancelling: cancellable && cancelling,
  };
}

// The progress an install resumed after a cancel starts from: the archive the
// cancelled one was receiving, with what it had received, or null when it was
// not receiving one.
export function resumedFrom(progress) {
  if (progress?.phase !== 'download' || !(progress.total > 0) || progress.received >= progress.total) return null;
  return { phase: 'download', target: progress.target, received: progress.received, total: progress.total };
}

// The command's own text for an install the user cancelled.
export const CANCELLED = TEXTS.install_cancelled;

// What a cancel tells once bytes of an archive had arrived: they stay in the
// archive cache, and the next install of the release resumes from them.
export const PARTIAL_KEPT = 'The part already downloaded is kept; installing this release again resumes from it.';

// How an install that failed ended: {cancelled: its line, kept} when the user asked
// for the cancel and the install ended with the cancel's own refusal, `kept`
// whether the last `progress` it reported had bytes of an archive arrived; else
// {error: the failure's line}.
export function installOutcome(failure, cancelAsked, progress = null) {
  const cancelled = failure?.code === 'distribution' && failure?.message === CANCELLED;
  if (!cancelAsked || !cancelled) return { error: formatError(failure) };
  return { cancelled: CANCELLED, kept: progress?.phase === 'download' && progress.received > 0 };
}
