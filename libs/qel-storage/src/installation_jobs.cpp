/*
 * Journals the installing of managed installations: a job is written as pending, then becomes
 * completed, with the registry id it received, or interrupted. Completion hands two steps to the
 * shared registration routine, one that checks the job and one that links it to the new registry
 * row. The row reader sits in the detail namespace because other journal code returns the same
 * record.
 */
#include "qel/storage/installation_jobs.hpp"

#include "registry.hpp"

namespace qel::storage::detail {

// Reads by position, so it must follow the order of `kInstallationJobColumns`. The registry id is
// optional because a job has none before completion.
InstallationJob read_installation_job(const Row& r) {
  return {r.text(0), r.text(1),           r.text(2),  r.text(3),
          state_column<InstallationState>(r, 4), r.optional_int64(5), r.int64(6), r.int64(7)};
}

}  // namespace qel::storage::detail

namespace qel::storage::installation_jobs {

using namespace detail;

namespace {

// A JSON array of strings. Component identifiers are plain text; quotes, backslashes
// and control characters are escaped so that any text gives valid JSON.
std::string json_array(std::span<const std::string> items) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "[";
  for (const std::string& item : items) {
    // Longer than the opening bracket means an item came before. Even an empty item adds its two
    // quotes, so the test holds for it too; no items give [].
    if (out.size() > 1) out += ',';
    out += '"';
    // Unsigned matters: where char is signed, UTF-8 bytes from 0x80 up would be negative, pass the
    // control-character test and index `hex` out of range.
    for (unsigned char c : item) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        out += "\\u00";
        // The two halves of the byte, high first: a newline, 0x0a, ends in 000a.
        out += hex[c >> 4];
        out += hex[c & 0xf];
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
  }
  return out + ']';
}

const std::string kList = "SELECT " + std::string(kInstallationJobColumns) +
                          " FROM installation_jobs j ORDER BY j.created_at DESC, j.id";
// The job must agree with the registration on UUID, registry id, release and digest; a difference
// in any of them yields no row.
const std::string kManagedJob = "SELECT " + std::string(kInstallationJobColumns) +
                                " FROM managed_installations m JOIN installation_jobs j"
                                " ON j.id = m.installation_uuid AND j.registry_id = m.registry_id"
                                " AND j.release_id = m.release_id"
                                " WHERE m.registry_id = ?1 AND j.state = 'completed'"
                                " AND " QEL_JOB_DIGEST("j") " = m.release_sha256";

}  // namespace

Result<void> begin_installation(const Store& store, std::string_view installation_uuid,
                                std::string_view release_id, std::string_view target_json,
                                std::span<const std::string> components) {
  // Built before a connection is taken, so the pool slot is held for the insert alone.
  const std::string components_json = json_array(components);
  return with_connection(store, [&](Connection& c) {
    return execute_one(
        c,
        "INSERT INTO installation_jobs (id, release_id, target_json, components_json, state)"
        " VALUES (?1, ?2, ?3, ?4, 'pending')",
        installation_uuid, release_id, target_json, components_json);
  });
}

Result<InstallationRecord> complete_installation(
    const Store& store, std::string_view installation_uuid, std::string_view release_id,
    std::string_view release_sha256, std::string_view binary_dir, std::string_view root_path) {
  // The braces order the values differently from this function's parameters, and all five are
  // string views, so a swapped pair would still compile.
  return register_journaled(
      store, {binary_dir, root_path, installation_uuid, release_id, release_sha256},
      [&](Connection& c) {
        // Only the time changes; the point is the row count. Unless exactly one pending job has
        // this id and release, the step fails and the registration with it.
        return execute_one(c,
                           "UPDATE installation_jobs SET updated_at = unixepoch()"
                           " WHERE id = ?1 AND release_id = ?2 AND state = 'pending'",
                           installation_uuid, release_id);
      },
      [&](Connection& c, std::int64_t registry_id) {
        // The registry id exists only once the installation row is inserted, hence a second step.
        // The id alone is enough here because the first step has checked state and release.
        return execute_any(c,
                           "UPDATE installation_jobs SET state = 'completed', registry_id = ?2,"
                           " updated_at = unixepoch() WHERE id = ?1",
                           installation_uuid, registry_id);
      });
}

Result<void> interrupt_installation(const Store& store, std::string_view installation_uuid) {
  return with_connection(store, [&](Connection& c) {
    // Matching no row is accepted, so a job that is already completed stays completed and the call
    // still succeeds.
    return execute_any(
        c,
        "UPDATE installation_jobs SET state = 'interrupted', updated_at = unixepoch()"
        " WHERE id = ?1 AND state = 'pending'",
        installation_uuid);
  });
}

Result<std::vector<InstallationJob>> list(const Store& store) {
  return with_connection(store,
                         [](Connection& c) { return fetch_all(c, kList, read_installation_job); });
}

Result<std::optional<InstallationJob>> managed_installation_job(const Store& store,
                                                                std::int64_t registry_id) {
  return with_connection(store, [&](Connection& c) {
    return fetch_optional(c, kManagedJob, read_installation_job, registry_id);
  });
}

}  // namespace qel::storage::installation_jobs
