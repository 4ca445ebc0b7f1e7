// The registry summary of the support report: seventeen counts over the database,
// read by one statement. Removal jobs that are "restored" or "purged" are not
// counted. Functions follow the store's contract (store.hpp).
#pragma once

#include <cstdint>

#include "qel/storage/store.hpp"

namespace qel::storage {

struct RegistrySummary {
  std::int64_t installations = 0;
  std::int64_t managed_installations = 0;
  std::int64_t projects = 0;
  std::int64_t pinned_projects = 0;
  std::int64_t pending_installations = 0;
  std::int64_t completed_installations = 0;
  std::int64_t interrupted_installations = 0;
  std::int64_t pending_removals = 0;
  std::int64_t quarantined_removals = 0;
  std::int64_t restoring_removals = 0;
  std::int64_t purging_removals = 0;
  std::int64_t queued_downloads = 0;
  std::int64_t running_downloads = 0;
  std::int64_t completed_downloads = 0;
  std::int64_t failed_downloads = 0;
  std::int64_t cancelled_downloads = 0;
  std::int64_t interrupted_downloads = 0;
  bool operator==(const RegistrySummary&) const = default;
};

}  // namespace qel::storage

namespace qel::storage::support {

Result<RegistrySummary> registry_summary(const Store& store);

}  // namespace qel::storage::support
