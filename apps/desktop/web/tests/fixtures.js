// Records the page reads, as the native side answers them, shared by the unit
// tests and the page tests: a download job, a release of a catalog and its preview.
const GIB = 1024 ** 3;

export const downloadJob = (fields = {}) => ({
  id: 'job-1',
  release_id: 'qel-5.4.0-linux',
  state: 'queued',
  cancel_requested: false,
  attempts: 0,
  completed_archives: 0,
  total_archives: 3,
  completed_bytes: 0,
  total_bytes: 3 * GIB,
  diagnostic: null,
  ...fields,
});

export const RELEASE = {
  release_id: 'qel-5.4.0-linux',
  version: '5.4.0',
  configuration: 'shipping',
  platform: 'linux',
  architecture: 'x86_64',
};

export const PREVIEW = {
  sha256: 'ab'.repeat(32),
  profiles: [],
  manifest: {
    release_id: 'qel-5.4.0-linux',
    default_components: [],
    components: [{ id: 'runtime', dependencies: [] }],
    requirements: { os_baseline: 'debian-12', system_dependencies: [] },
  },
};
