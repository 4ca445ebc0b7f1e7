// Project package preparation: what a caller asks `project_packages` (below) to
// do with a project's plugin lock before its packages are restored into the store.
//
// - resolve: a new lock from the requirements against an authenticated repository,
//   preferring the previous lock's selections;
// - restore: the existing lock, unchanged, with its packages made present;
// - update: a new lock like resolve, without preferring earlier selections;
// - repair: the existing lock, with packages whose installed copy fails verification
//   fetched and installed again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "qel/core/project/error.hpp"
#include "qel/core/project_plugins/environment.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/trusted/trusted.hpp"

namespace qel::core {
class Application;
}

namespace qel::core::package_preparation {

enum class PackageOperation : std::uint8_t { Resolve, Restore, Update, Repair };

// Whether the operation resolves a new lock (and so needs a repository).
constexpr bool resolves(PackageOperation operation) {
  return operation == PackageOperation::Resolve || operation == PackageOperation::Update;
}

// Test hooks (`TestHook<>`), set only while no preparation runs:
// "package_preparation.recheck" is called once the packages are in the store and before
// the project's documents are read again to find them unchanged (a test edits a file
// then); "package_preparation.checked" once they were found unchanged and before the
// index and the lock are written (a test swaps a folder then).

// Makes the registered project `project_id` ready to launch with installation
// `installation`: the lock is resolved anew against `provider` ("resolve",
// "update") or kept ("restore", "repair"), its packages for the build are made
// present and verified in the package store, then the managed environment index is
// written and the lock too when its bytes changed. Without a provider (null) only
// packages already in the store can be used. Holds the project lease, then the
// store's shared operation lease, to its end. Blocks its caller while its file work
// runs on the application's blocking pool: call it from a thread outside the pool.
project::Result<project_plugins::ProjectPluginEnvironment> project_packages(
    const Application& app, std::string_view project_id, std::int64_t installation, PackageOperation operation,
    const distribution::TrustedProvider* provider);

}  // namespace qel::core::package_preparation

namespace qel::base::record {

template <>
struct Spellings<core::package_preparation::PackageOperation> {
  static constexpr std::array<std::string_view, 4> values{"resolve", "restore", "update", "repair"};
};

}  // namespace qel::base::record
