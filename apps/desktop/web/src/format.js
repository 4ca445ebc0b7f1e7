// Display texts shared by the pages: sizes, version requirements, engine names;
// and the GiB fields the pages read back as byte counts.

const KIB = 1024;
const MIB = KIB * 1024;
export const GIB = MIB * 1024;

// Sizes are counted in bytes, and summed with a check at 2^53 - 1: the largest
// whole number of GiB a field takes within it.
export const LARGEST_GIB = Math.floor(Number.MAX_SAFE_INTEGER / GIB);
export const TOO_LARGE = `Too large: the largest size allowed is ${LARGEST_GIB} GiB.`;

// A GiB field's text as bytes, rounded down: {bytes, refusal}, `bytes` null and
// `refusal` the reason when the text is no number of at least `minimum` bytes or
// more than the largest size (`below` is the reason of a number too small).
function gibReading(text, minimum, below) {
  if (typeof text !== 'string' || text.trim() === '') return { bytes: null, refusal: below };
  const value = Number(text);
  if (Number.isNaN(value)) return { bytes: null, refusal: below };
  if (value > LARGEST_GIB + 1) return { bytes: null, refusal: TOO_LARGE };
  const bytes = Math.floor(value * GIB);
  if (!Number.isSafeInteger(bytes) && bytes > 0) return { bytes: null, refusal: TOO_LARGE };
  return bytes >= minimum && Number.isSafeInteger(bytes) ? { bytes, refusal: null } : { bytes: null, refusal: below };
}

const NOT_A_BUDGET = 'Enter a positive number of GiB.';
const NOT_A_TARGET = 'Enter a number of GiB, 0 or more.';

// A byte budget field in GiB (install, repair, upgrade), rounded down: null
// unless a positive safe integer.
export function budgetBytes(text) {
  return gibReading(text, 1, NOT_A_BUDGET).bytes;
}

// Why a byte budget stops what needs it, for the line beside its field: not a
// budget at all (`text`, when given, tells a number too large from none), or less
// than the `needed` bytes; null when it does not.
export function budgetRefusal(bytes, needed = 0, text = null) {
  if (bytes === null) return text === null ? NOT_A_BUDGET : gibReading(text, 1, NOT_A_BUDGET).refusal;
  if (bytes < needed) return `Smaller than the plan's installed size of ${formatGiB(needed)}.`;
  return null;
}

// The storage target of the cache form: null unless a safe integer of at least 0.
export function storageTargetBytes(text) {
  return gibReading(text, 0, NOT_A_TARGET).bytes;
}

// Why the storage target stops "Set quota" and "Trim cache", for the line beside
// its field (`text`, when given, tells a number too large from none); null when it
// does not.
export function storageTargetRefusal(bytes, text = null) {
  if (bytes !== null) return null;
  return text === null ? NOT_A_TARGET : gibReading(text, 0, NOT_A_TARGET).refusal;
}

// What a quota of 0 does: the cache admits no archive, so the next download is
// refused until the quota is raised or cleared.
export const ZERO_QUOTA = 'A quota of 0 GiB admits no archive: the next download is refused until the quota is raised or cleared.';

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

// The ids of the installations whose Home line reads like another's (the same
// release installed twice, the default mark aside): those lines need more to be
// told apart.
export function alikeInstallations(installations) {
  const named = (installation) => installationLine({ ...installation, is_default: false });
  const counts = new Map();
  for (const installation of installations) counts.set(named(installation), (counts.get(named(installation)) ?? 0) + 1);
  return new Set(installations.filter((installation) => counts.get(named(installation)) > 1).map((i) => i.id));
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
