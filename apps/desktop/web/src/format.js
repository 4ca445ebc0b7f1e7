// Display texts shared by the pages: sizes, version requirements, engine names;
// and the GiB fields the pages read back as byte counts.

const KIB = 1024;
const MIB = KIB * 1024;
export const GIB = MIB * 1024;

function gibField(text, minimum) {
  if (typeof text !== 'string' || text.trim() === '') return null;
  const value = Number(text);
  if (!Number.isFinite(value)) return null;
  const bytes = Math.floor(value * GIB);
  return Number.isSafeInteger(bytes) && bytes >= minimum ? bytes : null;
}

// A byte budget field in GiB (install, repair, upgrade), rounded down: null
// unless a positive safe integer.
export function budgetBytes(text) {
  return gibField(text, 1);
}

// Why a byte budget stops what needs it, for the line beside its field: not a
// budget at all, or less than the `needed` bytes; null when it does not.
export function budgetRefusal(bytes, needed = 0) {
  if (bytes === null) return 'Enter a positive number of GiB.';
  if (bytes < needed) return `Smaller than the plan's installed size of ${formatGiB(needed)}.`;
  return null;
}

// The storage target of the cache form: null unless a safe integer of at least 0.
export function storageTargetBytes(text) {
  return gibField(text, 0);
}

// Why the storage target stops "Set quota" and "Trim cache", for the line beside
// its field; null when it does not.
export function storageTargetRefusal(bytes) {
  return bytes === null ? 'Enter a number of GiB, 0 or more.' : null;
}

export function formatSize(bytes) {
  if (bytes < KIB) return `${bytes} B`;
  if (bytes < MIB) return `${(bytes / KIB).toFixed(1)} KiB`;
  if (bytes < GIB) return `${(bytes / MIB).toFixed(1)} MiB`;
  return `${(bytes / GIB).toFixed(2)} GiB`;
}

// Engine archives and byte budgets are always given in GiB.
export function formatGiB(bytes) {
  return `${(bytes / GIB).toFixed(2)} GiB`;
}

function present(text) {
  return typeof text === 'string' && text !== '';
}

// A VersionRange {exact, min_inclusive, max_exclusive, allow_prerelease}.
export function formatVersionRequirement(range) {
  if (!range) return 'Any stable version';
  if (present(range.exact)) return range.exact;
  const parts = [];
  if (present(range.min_inclusive)) parts.push(`≥ ${range.min_inclusive}`);
  if (present(range.max_exclusive)) parts.push(`< ${range.max_exclusive}`);
  if (range.allow_prerelease === true) parts.push('prereleases allowed');
  return parts.length === 0 ? 'Any stable version' : parts.join(', ');
}

// One registered installation as the Home page lists it.
export function installationLine(installation) {
  const version = installation.build?.source_version;
  const name = present(version) ? `QEL ${version}` : `Engine #${installation.id}`;
  return installation.is_default ? `${name} · Default` : name;
}

// One option of the engine selector; only installations with a build are offered.
export function engineOptionLabel(installation) {
  const version = installation.build?.source_version;
  const name = present(version) ? `QEL ${version}` : 'Version unknown';
  const label = `${name} · #${installation.id}`;
  return installation.is_default ? `${label} · Default` : label;
}

// The installation a page starts with: the default one with a build, else the
// first with a build, else none.
export function preselectedEngine(installations) {
  const usable = (installations ?? []).filter((installation) => installation.build);
  const chosen = usable.find((installation) => installation.is_default) ?? usable[0];
  return chosen ? chosen.id : null;
}

// The running activities of a LifecycleStatus, as the banner lists them.
export function activityLine(active) {
  return active
    .map((activity) => (activity.count > 1 ? `${activity.label} (${activity.count})` : activity.label))
    .join(' · ');
}

// Launch times are Unix seconds; the user sees the local date.
export function formatLocalDate(seconds) {
  return new Date(seconds * 1000).toLocaleDateString();
}

// A project's shown name: the manifest's when it could be read, else the registry's.
export function projectName(entry) {
  return entry.manifest?.name ?? entry.name;
}
