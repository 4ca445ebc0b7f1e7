// JSON forms of the store's records, for the commands and reports that return them,
// described once for the record mechanism (qel/base/record.hpp): objects
// with snake_case keys in the records' field order, absent values as null, themes and
// job states as their lower-case texts. `DownloadJob` leaves out its `request_json`,
// so its description only writes.
#pragma once

#include <expected>
#include <string>

#include "qel/base/record.hpp"
#include "qel/storage/download_jobs.hpp"
#include "qel/storage/installations.hpp"
#include "qel/storage/projects.hpp"
#include "qel/storage/removal_jobs.hpp"
#include "qel/storage/settings.hpp"
#include "qel/storage/support.hpp"

namespace qel::base::record {

// The array names no enumerators, so a text belongs to a theme by its position; keep the order in
// step with the enum. DownloadState and InstallationState have their spellings beside their own
// declarations instead.
template <>
struct Spellings<storage::Theme> {
  static constexpr std::array<std::string_view, 3> values{"system", "light", "dark"};
};

// A single-key object whose value goes through the theme spellings above, for example
// {"theme":"dark"}.
template <>
struct Fields<storage::Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::tuple{required("theme", &storage::Settings::theme)};
};

// Says nothing about whether the launcher manages the build: that mark is not in the record, and
// list_with_ownership returns it as a separate bool.
template <>
struct Fields<storage::InstallationRecord> {
  using R = storage::InstallationRecord;
  static constexpr std::string_view name = "InstallationRecord";
  // The tuple's order is the key order of the object. sdk_root is a std::optional, so a build
  // registered without a source root still has the key, with null as its value.
  static constexpr auto fields = std::tuple{required("id", &R::id), required("binary_dir", &R::binary_dir),
                                            nullable("sdk_root", &R::sdk_root),
                                            required("is_default", &R::is_default)};
};

// Two keys can be null, installation_id and last_launched; a consumer has to accept null there but
// not in the other five.
template <>
struct Fields<storage::ProjectRecord> {
  using R = storage::ProjectRecord;
  static constexpr std::string_view name = "ProjectRecord";
  static constexpr auto fields =
      std::tuple{required("id", &R::id),
                 required("manifest_path", &R::manifest_path),
                 required("name", &R::name),
                 required("engine_version", &R::engine_version),
                 nullable("installation_id", &R::installation_id),
                 required("favorite", &R::favorite),
                 nullable("last_launched", &R::last_launched)};
};

// No key here is nullable, so a removal job is written with all seven values present.
template <>
struct Fields<storage::RemovalJob> {
  using R = storage::RemovalJob;
  static constexpr std::string_view name = "RemovalJob";
  static constexpr auto fields =
      std::tuple{required("id", &R::id),           required("registry_id", &R::registry_id),
                 required("root_path", &R::root_path), required("release_id", &R::release_id),
                 required("state", &R::state),     required("created_at", &R::created_at),
                 required("updated_at", &R::updated_at)};
};

// Key and member are paired by hand. completed_bytes and total_bytes, like the two archive
// counters, share a type, so swapping their pointers would still compile and report wrong
// progress. A member added to DownloadJob likewise stays out of the JSON until it is listed here.
template <>
struct Fields<storage::DownloadJob> {
  using R = storage::DownloadJob;
  static constexpr std::string_view name = "DownloadJob";
  // attempts grows on a claim and is kept by a retry, so a job claimed, failed, retried and
  // claimed again shows 2, while its progress counters restart at the second claim. diagnostic is
  // null rather than "" after finish_download is given an empty text, because that is stored as
  // NULL.
  static constexpr auto fields =
      std::tuple{required("id", &R::id),
                 required("release_id", &R::release_id),
                 required("state", &R::state),
                 required("cancel_requested", &R::cancel_requested),
                 required("attempts", &R::attempts),
                 required("completed_archives", &R::completed_archives),
                 required("total_archives", &R::total_archives),
                 required("completed_bytes", &R::completed_bytes),
                 required("total_bytes", &R::total_bytes),
                 nullable("diagnostic", &R::diagnostic),
                 required("created_at", &R::created_at),
                 required("updated_at", &R::updated_at)};
};

// A flat object of counts: registry rows first, then installation, removal and download jobs split
// by state.
template <>
struct Fields<storage::RegistrySummary> {
  using R = storage::RegistrySummary;
  static constexpr std::string_view name = "RegistrySummary";
  // The three installation-job keys and the six download keys match the states of
  // InstallationState and DownloadState one for one, in the same order. A new state in either enum
  // therefore needs its own summary member and an entry here, or jobs in that state would have no
  // key in the summary.
  static constexpr auto fields = std::tuple{required("installations", &R::installations),
                                            required("managed_installations", &R::managed_installations),
                                            required("projects", &R::projects),
                                            required("pinned_projects", &R::pinned_projects),
                                            required("pending_installations", &R::pending_installations),
                                            required("completed_installations", &R::completed_installations),
                                            required("interrupted_installations", &R::interrupted_installations),
                                            required("pending_removals", &R::pending_removals),
                                            required("quarantined_removals", &R::quarantined_removals),
                                            required("restoring_removals", &R::restoring_removals),
                                            required("purging_removals", &R::purging_removals),
                                            required("queued_downloads", &R::queued_downloads),
                                            required("running_downloads", &R::running_downloads),
                                            required("completed_downloads", &R::completed_downloads),
                                            required("failed_downloads", &R::failed_downloads),
                                            required("cancelled_downloads", &R::cancelled_downloads),
                                            required("interrupted_downloads", &R::interrupted_downloads)};
};

}  // namespace qel::base::record
