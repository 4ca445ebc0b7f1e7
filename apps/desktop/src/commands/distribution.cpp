// The distribution family: the saved repository, the channel catalog, the release
// preview with its profile offers, the installation plan, and the one signed engine
// installation with its cancellation.
//
// Every command here that names a repository opens it through `repository_provider`
// and drops it (releasing its trust state) before the answer is sent. The preview
// answers with the signed manifest's digest and one fingerprint per profile; the plan
// and the installation take the digest back and refuse a release whose signed
// manifest changed since, byte for byte.
//
// One installation runs at a time: it claims the install slot with a fresh cancel
// switch, and `distribution_cancel` (on the dispatching thread) sets that switch. The
// switch stops the opening of the repository wherever its metadata refresh waits. The
// installation itself is the core's engine installation road (engine_installation.hpp),
// which watches the switch during the profile stage and the downloads, where it stops
// a transfer mid-way (the cache keeps the partial file for a later resume), and checks
// it twice between them; once "publish" is sent nothing looks at it again.
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "family.hpp"
#include "install_progress.hpp"
#include "qel/core/app/engine_installation.hpp"
#include "qel/core/app/install.hpp"
#include "qel/core/app/install_cancel.hpp"
#include "qel/core/app/release_profiles.hpp"
#include "qel/core/app/repository_choice.hpp"
#include "qel/core/project/error.hpp"
#include "qel/desktop/notifications.hpp"
#include "repository.hpp"

namespace qel::desktop {

// What the preview of one release shows: the verified manifest, the digest of its
// signed document and the offer of each of its profiles, in the manifest's order.
struct ReleasePreview {
  qel::distribution::model::ReleaseManifest manifest;
  std::string sha256;
  std::vector<core::release_profiles::ProfileOffer> profiles;
};

}  // namespace qel::desktop

namespace qel::base::record {
template <>
struct Fields<desktop::ReleasePreview> {
  using R = desktop::ReleasePreview;
  static constexpr std::string_view name = "ReleasePreview";
  static constexpr bool write_only = true;
  static constexpr auto fields = std::tuple{required("manifest", &R::manifest), required("sha256", &R::sha256),
                                            required("profiles", &R::profiles)};
};
}  // namespace qel::base::record

namespace qel::desktop {

namespace {

using namespace commands;
namespace dist = qel::distribution;
namespace model = qel::distribution::model;
namespace prefs = core::repository_preferences;
namespace profiles = core::release_profiles;

constexpr std::string_view kIdentityChanged = "Release identity changed; reload the catalog";
constexpr std::string_view kOverBudget = "Installation exceeds the selected byte budget";
constexpr std::string_view kAlreadyActive = "An installation is already active";
constexpr std::string_view kCancelled = core::engine_installation::cancelled_text;

// The saved repository, or null for none.
Outcome<core::project::ProjectError> saved_result(core::project::Result<std::optional<prefs::SavedRepository>> saved) {
  if (!saved) return std::unexpected(std::move(saved).error());
  if (!*saved) return Reply::null();
  return Reply::record(**saved);
}

// The install slot claimed for one installation with a fresh cancel switch, unless
// another installation holds it.
std::expected<dist::download::CancelToken, CommandError> claim(InstallState& state) {
  auto slot = state.slot.lock();
  if (!slot) return std::unexpected(distribution_poisoned());
  if (**slot) return std::unexpected(distribution_error(std::string(kAlreadyActive)));
  dist::download::CancelToken cancel;
  **slot = cancel;
  return cancel;
}

// Holds the claimed install slot; empties it on every way out, unless the slot's lock
// was poisoned meanwhile.
class ActiveInstall {
 public:
  explicit ActiveInstall(InstallState& state) : state_(state) {}
  ActiveInstall(const ActiveInstall&) = delete;
  ActiveInstall& operator=(const ActiveInstall&) = delete;
  ~ActiveInstall() {
    if (auto slot = state_.slot.lock()) (**slot).reset();
  }

 private:
  InstallState& state_;
};

// The engine installation road's refusals in this family's words; a failure of its
// steps classified, or "Download cancelled" when the switch stopped them.
CommandError road_failure(const core::engine_installation::Error& error, bool cancelled) {
  if (auto text = error.refusal({kIdentityChanged, kOverBudget}))
    return distribution_error(std::string(*text));
  return cancelled ? distribution_error(std::string(kCancelled))
                   : CommandError::classified(*error.failure());
}

// What an installation tells the page: "profile" before the profile stage, the
// downloads thinned, and "publish" before publication, from which on `publishing` is
// set and the installation goes to its end whatever is asked; then "publish" again
// with the bytes its staging has verified and written, which it thins itself.
core::engine_installation::Hooks install_hooks(const ProgressSink& progress,
                                               const std::optional<profiles::ApprovedProfile>& profile,
                                               const dist::download::CancelToken& cancel, bool& publishing) {
  const auto send = [progress](std::string record) {
    if (progress) progress(std::move(record));
  };
  auto throttle = std::make_shared<dist::download::ProgressThrottle>();
  core::engine_installation::Hooks hooks;
  hooks.profile_stage = [send, profile] { send(progress_record("profile", profile->id, 0, 0)); };
  hooks.progress = [send, throttle](const std::string& target, std::uint64_t received, std::uint64_t total) {
    if (throttle->admit(received, total)) send(progress_record("download", target, received, total));
  };
  hooks.cancel = cancel;
  hooks.ready = [send, &publishing]() -> core::maintenance::Result<void> {
    send(progress_record("publish", std::nullopt, 0, 0));
    publishing = true;
    return {};
  };
  hooks.publishing = [send](std::string_view target, std::uint64_t done, std::uint64_t total) {
    send(progress_record("publish", target, done, total));
  };
  return hooks;
}

}  // namespace

std::vector<Command> distribution_commands() {
  return {
      answers<std::optional<prefs::SavedRepository>>(task("set_repository_preferences", followed_only, args(arg::optional(arg::described<prefs::RepositoryPreferences>("preferences"))),
           [](const Application& app, const std::optional<prefs::RepositoryPreferences>& preferences) {
             return saved_result(pooled(
                 app.blocking(), [&] { return core::repository_choice::set_repository_preferences(app, preferences); }));
           })),
      answers<std::optional<prefs::SavedRepository>>(task("repository_preferences", no_activity, args(),
           [](const Application& app) {
             return saved_result(pooled(app.blocking(), [&app] { return app.repository_preferences(); }));
           })),
      answers<model::Catalog>(row("distribution_catalog", Mode::Task, no_activity,
          args(arg::described<prefs::RepositorySource>("repository"), arg::path("trustedRoot"),
               arg::described<model::Channel>("channel")),
          [](Call& call, const prefs::RepositorySource& source, const fs::path& root,
             model::Channel channel) -> CommandResult {
            const Application& app = application(call);
            auto provider = repository_provider(app, source, root);
            if (!provider) return std::unexpected(provider.error());
            auto catalog = classified_on_pool(app, [&] { return provider->catalog(channel); });
            if (!catalog) return std::unexpected(catalog.error());
            return Reply::record(*catalog).answer();
          })),
      answers<ReleasePreview>(row("distribution_release", Mode::Task, no_activity,
          args(arg::described<prefs::RepositorySource>("repository"), arg::path("trustedRoot"),
               arg::described<model::Channel>("channel"),
               arg::text("release")),
          [](Call& call, const prefs::RepositorySource& source, const fs::path& root, model::Channel channel,
             const std::string& release_id) -> CommandResult {
            const Application& app = application(call);
            auto provider = repository_provider(app, source, root);
            if (!provider) return std::unexpected(provider.error());
            auto release = classified_on_pool(app, [&] { return provider->verified_release(channel, release_id); });
            if (!release) return std::unexpected(release.error());
            auto offers = pooled(
                app.blocking(), [&] { return profiles::release_profiles(app, *provider, release->manifest); });
            if (!offers) return std::unexpected(CommandError::classified(offers.error()));
            return Reply::record(
                       ReleasePreview{std::move(release->manifest), std::move(release->target.sha256), std::move(*offers)})
                .answer();
          })),
      answers<model::InstallPlan>(row("distribution_plan", Mode::Task, no_activity,
          args(arg::described<prefs::RepositorySource>("repository"), arg::path("trustedRoot"),
               arg::described<model::Channel>("channel"),
               arg::text("release"), arg::text("expectedSha256"), arg::text_list("components")),
          [](Call& call, const prefs::RepositorySource& source, const fs::path& root, model::Channel channel,
             const std::string& release_id, const std::string& expected,
             const std::vector<std::string>& components) -> CommandResult {
            const Application& app = application(call);
            auto provider = repository_provider(app, source, root);
            if (!provider) return std::unexpected(provider.error());
            auto planned =
                core::engine_installation::plan_release(app, *provider, channel, release_id, expected, components);
            if (!planned) return std::unexpected(road_failure(planned.error(), false));
            return Reply::record(planned->plan).answer();
          })),
      answers<core::install::InstalledRelease>(row("distribution_install", Mode::Task, activity("Install engine"),
          args(arg::described<prefs::RepositorySource>("repository"), arg::path("trustedRoot"),
               arg::described<model::Channel>("channel"),
               arg::text("release"), arg::text("expectedSha256"), arg::text_list("components"),
               arg::optional(arg::described<profiles::ApprovedProfile>("profile")),
               arg::unsigned_integer("maximumInstalledBytes"), arg::channel("progress")),
          [](Call& call, const prefs::RepositorySource& source, const fs::path& root, model::Channel channel,
             const std::string& release_id, const std::string& expected, const std::vector<std::string>& components,
             const std::optional<profiles::ApprovedProfile>& profile, std::uint64_t budget,
             const ProgressSink& progress) -> CommandResult {
            const Application& app = application(call);
            SharedState& shared = call.state();
            const std::shared_ptr<InstallState> state = shared.install();
            auto cancel = claim(*state);
            if (!cancel) return std::unexpected(std::move(cancel.error()));
            const ActiveInstall active(*state);
            // A cancel while the repository's metadata is refreshed is the cancel,
            // whatever the stopped opening failed with.
            auto provider = repository_provider(app, source, root, *cancel);
            if (!provider)
              return std::unexpected(cancel->cancelled() ? distribution_error(std::string(kCancelled))
                                                         : std::move(provider.error()));

            bool publishing = false;
            auto installed = core::engine_installation::install_release(
                app, *provider, {channel, release_id, expected, components, profile, budget},
                install_hooks(progress, profile, *cancel, publishing));
            // Publication's outcome is told whatever the switch says; nothing before it is.
            if (!installed && !publishing)
              return std::unexpected(road_failure(installed.error(), cancel->cancelled()));
            const auto& told = installed ? notifications::installation_completed : notifications::installation_failed;
            shared.lifecycle().notify(shared.host(), told.title, told.body);
            if (!installed) return std::unexpected(road_failure(installed.error(), false));
            return Reply::record(*installed).answer();
          })),
      // Runs on the dispatching thread and never waits for the installation.
      answers<void>(row("distribution_cancel", Mode::Main, no_activity, args(), [](Call& call) -> CommandResult {
        const std::shared_ptr<InstallState> state = call.state().install();
        auto slot = state->slot.lock();
        if (!slot) return std::unexpected(distribution_poisoned());
        if (const auto& running = **slot) {
          running->cancel();
          call.state().lifecycle().mark_cancel_requested("distribution_install");
        }
        return null_result();
      })),
  };
}

}  // namespace qel::desktop
