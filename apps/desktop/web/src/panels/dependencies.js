// The dependency panel's pure rules: the readiness labels, the change a
// requirement form asks for, the form an existing requirement fills, and what
// a new plan drops from the current lock.

const READINESS_LABELS = Object.freeze({
  ready: 'Local preflight ready',
  lock_required: 'Resolution required',
  stale_lock: 'Project lock is stale',
  engine_unavailable: 'Engine unavailable',
  migration_required: 'Migration required',
  restore_required: 'Dependencies require restoration',
  incompatible_engine: 'Incompatible Engine',
});

// A state this interface does not know is shown by its own name.
export function readinessLabel(state) {
  return Object.hasOwn(READINESS_LABELS, state) ? READINESS_LABELS[state] : String(state);
}

export const EMPTY_FORM = Object.freeze({
  plugin: '',
  kind: 'exact',
  exact: '',
  minimum: '',
  maximum: '',
  prerelease: false,
});

// The DependencyChange of a "set" from the form: an exact version, or an
// interval whose empty bounds are left out and whose pre-release flag is
// always sent.
export function setChange(form) {
  const plugin = form.plugin.trim();
  if (form.kind === 'exact') return { action: 'set', plugin, version: { exact: form.exact.trim() } };
  const version = {};
  const minimum = form.minimum.trim();
  const maximum = form.maximum.trim();
  if (minimum !== '') version.min_inclusive = minimum;
  if (maximum !== '') version.max_exclusive = maximum;
  version.allow_prerelease = form.prerelease === true;
  return { action: 'set', plugin, version };
}

export function removeChange(plugin) {
  return { action: 'remove', plugin };
}

// The plugin identifier rule, which the native side applies before anything else:
// at most 128 bytes, three or more labels joined by ".", each a lower-case letter
// followed by lower-case letters, digits and single "-", not ending in "-".
const LABEL = /^[a-z](?:-?[a-z0-9])*$/;
export function pluginIdValid(text) {
  if (new TextEncoder().encode(text).length > 128) return false;
  const labels = text.split('.');
  return labels.length >= 3 && labels.every((label) => LABEL.test(label));
}

// What a plugin ID must look like, beside the field while what is entered is not one.
export const PLUGIN_ID_FORM =
  'A plugin ID is three or more names joined by dots, such as com.example.tool: each starts with a lower-case ' +
  'letter and holds only lower-case letters, digits and single hyphens; 128 characters at most.';

// The note beside the plugin ID field for what is entered, or null.
export function pluginIdRefusal(text) {
  const id = text.trim();
  return id === '' || pluginIdValid(id) ? null : PLUGIN_ID_FORM;
}

// Whether "Preview requirement change" may run (an engine is needed besides).
export function formComplete(form) {
  if (form.plugin.trim() === '' || pluginIdRefusal(form.plugin) !== null) return false;
  return form.kind !== 'exact' || form.exact.trim() !== '';
}

// The form an existing PluginDependency fills for "Edit version constraint".
export function formFromRequirement(requirement) {
  const range = requirement.version ?? {};
  if (typeof range.exact === 'string' && range.exact !== '') {
    return { ...EMPTY_FORM, plugin: requirement.plugin, kind: 'exact', exact: range.exact };
  }
  return {
    ...EMPTY_FORM,
    plugin: requirement.plugin,
    kind: 'range',
    minimum: range.min_inclusive ?? '',
    maximum: range.max_exclusive ?? '',
    prerelease: range.allow_prerelease === true,
  };
}

// The form a proposed requirement {plugin, version} from the Plugins page fills.
export function formFromProposal(proposal) {
  return { ...EMPTY_FORM, plugin: proposal.plugin, kind: 'exact', exact: proposal.version };
}

// The plugins of `before` that the new plan no longer holds at the same version.
export function droppedPlugins(before, packages) {
  const kept = new Set((packages?.plugins ?? []).map((plugin) => `${plugin.id}@${plugin.version}`));
  return (before ?? []).filter((plugin) => !kept.has(`${plugin.id}@${plugin.version}`));
}

// The engine the panel works with: the chosen one, else the one readiness was
// judged for, else the project's pin, else none.
export function effectiveEngine(chosen, readiness, pinned) {
  if (chosen !== null && chosen !== undefined) return chosen;
  if (readiness?.installation_id !== null && readiness?.installation_id !== undefined) return readiness.installation_id;
  return pinned ?? null;
}

// Which preparation buttons the readiness offers.
export function preparationOffers(readiness, online) {
  const state = readiness?.state;
  const hasArtifacts = (readiness?.artifacts ?? []).length > 0;
  const restorable = (state === 'restore_required' || state === 'ready') && hasArtifacts;
  return {
    restore: restorable,
    repair: restorable && online,
    resolve: online && (state === 'stale_lock' || state === 'lock_required' || state === 'incompatible_engine'),
  };
}
