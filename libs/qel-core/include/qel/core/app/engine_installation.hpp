// The one road of a managed engine installation from a trusted repository, taken by a
// fresh installation, a repair and an upgrade alike: the release resolved and checked
// against what the caller expects, planned and held to its budget, the managed root
// checked, the approved installation profile prepared (fresh installations only),
// every archive of the plan fetched into the archive cache, the caller's last check,
// and the release published and registered by `install::install_verified`.
//
// The caller keeps the repository open until a call returns. Before publication only
// the package store (the profile's packages) and the archive cache are written; a
// failure before it leaves the installations, the journals and the projects as they
// were, and the archives fetched stay verified in the cache for a later attempt. The
// profile's lease and the archives' cache leases are released when the call returns.
//
// Errors are `maintenance::MaintenanceError`: its wrapping variants keep the inner
// error's display text and code, so a fresh installation reports the lower layers'
// failures exactly as they are. The road's own two refusals (`ReleaseChanged`,
// `OverBudget`) carry no text: each caller words them, and gives them its code.
//
// Blocks the caller; the resolution, the profile stage and the transfers run on the
// application's blocking pool (a task there that ends by an exception is the
// installation worker's failure) and publication as `install::install_verified`
// says. Any thread that is not itself a pool task may call it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/base/module_error.hpp"
#include "qel/core/app/install.hpp"
#include "qel/core/app/maintenance.hpp"
#include "qel/core/app/release_profiles.hpp"
#include "qel/distribution/documents/model/release.hpp"
#include "qel/distribution/download/cache.hpp"
#include "qel/distribution/trusted/trusted.hpp"

namespace qel::core {
class Application;
}

namespace qel::core::engine_installation {

// What the caller is told on the road, how it stops it and its last word before
// publication; every member may be left empty.
struct Hooks {
  // Told once, just before the profile stage.
  std::function<void()> profile_stage;
  // Every report of every archive of the plan; must not block.
  distribution::PlanProgressCallback progress;
  // Stops the profile stage, and a transfer mid-way (the cache keeps its partial
  // file); also looked at before and after the transfers. A stop is the cache's
  // cancelled error. Never looked at once `ready` has run.
  distribution::download::CancelToken cancel;
  // Runs once every archive is cached, just before publication; its refusal ends the
  // installation unpublished. None: publication follows at once.
  std::function<maintenance::Result<void>()> ready;
  // How far publication's staging is, after `ready`: the archives verified again and
  // their files written (staging.hpp, `StageProgress`).
  distribution::staging::StageProgress publishing;
};

// What the road refuses before anything is fetched or written, and its failures.
enum class ErrorKind : std::uint8_t {
  Changed,     // the repository's release is not the one the caller expects
  OverBudget,  // its plan installs more bytes than the budget
  Failed,      // a step failed: the maintenance error says how
};

// The road's own refusals; no text of their own.
struct ReleaseChanged {
  bool operator==(const ReleaseChanged&) const = default;
};
struct OverBudget {
  bool operator==(const OverBudget&) const = default;
};

// How a caller words the road's own refusals.
struct Refusals {
  std::string_view changed;
  std::string_view over_budget;
};

class Error : public base::ModuleError<base::Of<ErrorKind::Changed, ReleaseChanged>,
                                       base::Of<ErrorKind::OverBudget, OverBudget>,
                                       base::Of<ErrorKind::Failed, maintenance::MaintenanceError>> {
 public:
  using Kind = ErrorKind;
  using ModuleError::ModuleError;

  // The text `texts` gives the road's own refusal, or none for a failed step.
  std::optional<std::string_view> refusal(const Refusals& texts) const;
  // The failure of `Failed`, else null.
  const maintenance::MaintenanceError* failure() const {
    return get<maintenance::MaintenanceError>();
  }
};
template <class T>
using Result = std::expected<T, Error>;

// What the signed release manifest must still be: the digest the caller was shown,
// compared as text (same length, same characters, no case folding), or the whole
// signed target (path, size and digest).
using Expected = std::variant<std::string, distribution::model::Target>;

// One installation as the caller asks for it.
struct Request {
  distribution::model::Channel channel = distribution::model::Channel::Stable;
  std::string release_id;
  Expected expected;
  // Planned, and installed as the selection.
  std::vector<std::string> components;
  // The profile the user approved in the release preview; none: no profile stage.
  std::optional<release_profiles::ApprovedProfile> profile;
  // For everything the call installs: the plan's bytes, and the profile's within
  // what the plan leaves.
  std::uint64_t budget = 0;
};

// A release verified in the channel's signed catalog and planned.
struct Planned {
  distribution::VerifiedRelease release;
  distribution::model::InstallPlan plan;
};

// `release_id` verified in `channel` of `repository`, whose signed manifest must be
// `expected` (else `ReleaseChanged`), planned for `components`.
Result<Planned> plan_release(const Application& app, const distribution::TrustedProvider& repository,
                             distribution::model::Channel channel, const std::string& release_id,
                             const Expected& expected, std::span<const std::string> components);

// Installs the verified `release` with `selection`, planned as `plan`, from
// `repository`, in this order: the budget (`OverBudget` when the plan's installed
// bytes exceed `budget`, before anything is fetched or written; equal passes, and the
// profile gets what the plan leaves), `install::check_managed_root` (before anything
// is fetched or written), the profile stage, the archive cache opened at
// `Application::archive_cache_directory` (its readiness probe first), the transfers
// of `plan` in plan order, `hooks.ready`, then `install::install_verified`.
Result<install::InstalledRelease> install_release(
    const Application& app, const distribution::TrustedProvider& repository,
    const distribution::VerifiedRelease& release, std::span<const std::string> selection,
    const distribution::model::InstallPlan& plan, std::uint64_t budget, const Hooks& hooks,
    const std::optional<release_profiles::ApprovedProfile>& profile = std::nullopt);

// The whole road for `request`: `plan_release`, then the installation above with
// the request's components as the selection.
Result<install::InstalledRelease> install_release(const Application& app,
                                                  const distribution::TrustedProvider& repository,
                                                  const Request& request, const Hooks& hooks);

}  // namespace qel::core::engine_installation
