// What the package panels decide without the native side: which offers and
// stored objects are listed, how protections read, which engine is chosen and
// when a removal may be reviewed.

// The shown names of the reasons that protect a stored object; another reason
// is shown by its own name.
export const RETENTION_NAMES = Object.freeze({
  project_lock: 'Project lock',
  project_requirements: 'Project requirements',
  prepared_environment: 'Prepared environment',
  pin: 'Pinned',
  package_dependency: 'Installed dependency',
  active_host: 'Running Engine',
  legacy_object: 'Older package without a host lease',
});

export function retentionName(reason) {
  return Object.hasOwn(RETENTION_NAMES, reason) ? RETENTION_NAMES[reason] : reason;
}

// "Protected by …." for an object with reasons, else null.
export function protectionLine(reasons) {
  if (!reasons || reasons.length === 0) return null;
  return `Protected by ${reasons.map(retentionName).join(', ')}.`;
}

// The choice stays while it names an installation with a build; otherwise the
// default installation with a build, else the first with one, else none.
export function keepEngineChoice(installations, current) {
  const usable = (installations ?? []).filter((installation) => installation.build);
  if (current !== null && current !== undefined && usable.some((installation) => installation.id === current)) {
    return current;
  }
  const chosen = usable.find((installation) => installation.is_default) ?? usable[0];
  return chosen ? chosen.id : null;
}

// The distinct non-empty values of one manifest field, sorted.
export function distinctValues(offers, field) {
  const values = new Set();
  for (const offer of offers) {
    const value = offer.manifest?.[field];
    if (typeof value === 'string' && value !== '') values.add(value);
  }
  return [...values].sort();
}

// An offer is listed when it has the chosen category and publisher ('' for
// all) and its display name, id and description, joined by blanks, hold the
// trimmed search text without regard to case.
export function filterPluginOffers(offers, { search = '', category = '', publisher = '' } = {}) {
  const needle = search.trim().toLowerCase();
  return offers.filter((offer) => {
    const m = offer.manifest ?? {};
    if (category !== '' && m.category !== category) return false;
    if (publisher !== '' && m.publisher !== publisher) return false;
    const haystack = [m.display_name ?? '', m.id ?? '', m.description ?? ''].join(' ').toLowerCase();
    return haystack.includes(needle);
  });
}

// "Incompatible", "Installed" or "Available".
export function offerState(offer) {
  if (offer.incompatibility) return 'Incompatible';
  return offer.installed ? 'Installed' : 'Available';
}

// The stored objects of a form: plugin packages only, or every package.
export function objectsOfForm(objects, pluginsOnly) {
  return (objects ?? []).filter((object) => !pluginsOnly || object.kind === 'plugin');
}

// A package may be reviewed for removal only when no copy of it (no stored
// object with its digest) is protected.
export function canReviewRemoval(objects, digest) {
  return !(objects ?? []).some((object) => object.digest === digest && object.retained_by.length > 0);
}

export function objectOption(object) {
  return `${object.name} ${object.version}${object.current ? '' : ' · superseded copy'}`;
}

// Before a catalog is loaded, the reference list holds the current stored
// objects of the library's kind, as installed references without components,
// size or incompatibility.
export function storedReferences(objects, kind) {
  return (objects ?? [])
    .filter((object) => object.kind === kind && object.current)
    .map((object) => ({
      digest: object.digest,
      id: object.id,
      name: object.name,
      version: object.version,
      installed: true,
      incompatibility: null,
      required_components: [],
      archive_bytes: null,
    }));
}

// References whose name and id, joined by a blank, hold the trimmed search text
// without regard to case.
export function filterReferences(references, search = '') {
  const needle = search.trim().toLowerCase();
  return references.filter((reference) => `${reference.name} ${reference.id}`.toLowerCase().includes(needle));
}
