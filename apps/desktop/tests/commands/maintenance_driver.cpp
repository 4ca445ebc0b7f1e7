// The child of the maintenance crash tests: runs one maintenance command through the
// dispatcher on an application home, with the crash harness's step hook installed,
// as the program would in a process of its own.
//
//   qel_desktop_maintenance_driver HOME install            prints "<registry id> <uuid>"
//   qel_desktop_maintenance_driver HOME COMMAND ARGS_JSON  prints "ok <json>" or
//                                                          "rejected <json>"
//
// Exit status 0 when the command answered (whatever the answer), 1 when the home
// could not be opened or the install failed, 2 for a usage error.
#include <cstdio>
#include <string>
#include <vector>

#include "../../../../libs/qel-core/tests/support/crash_harness.hpp"
#include "install_fixture.hpp"
#include "qel/desktop/command_families.hpp"
#include "shell_fixture.hpp"
#include "tuf_fixtures.hpp"
#include "seams.hpp"

namespace {

using namespace qel;

int install(const core::Application& app) {
  const auto scenario = distribution::testing::scenario("maintenance-releases");
  auto provider = core::install_test::open_repository(app, scenario);
  if (!provider) return std::fprintf(stderr, "%s\n", provider.error().display().c_str()), 1;
  const std::vector<std::string> selection{"editor"};
  auto fetched = core::install_test::fetch_release(app, *provider, selection, "qel-1.4.2-linux");
  if (!fetched) return std::fprintf(stderr, "%s\n", fetched.error().display().c_str()), 1;
  auto installed = core::install::install_verified(app, fetched->release, selection, fetched->archives, 1 << 30);
  if (!installed) return std::fprintf(stderr, "%s\n", installed.error().display().c_str()), 1;
  std::printf("%lld %s\n", static_cast<long long>(installed->registry.id),
              installed->installation.manifest.installation_id.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return 2;
  ::qel::distribution::testing::hook<::qel::base::TestHook<std::string_view>>("install.step").set(core::testing::crash::hook_from_environment());
  auto app = core::install_test::open_home(args[0]);
  if (!app) return std::fprintf(stderr, "%s\n", app.error().c_str()), 1;
  if (args[1] == "install") return args.size() == 2 ? install(*app) : 2;
  if (args.size() != 3) return 2;

  desktop::testing::Shell shell;
  shell.state->set_application(std::make_shared<core::Application>(std::move(*app)));
  desktop::Dispatcher dispatcher(shell.state, {desktop::maintenance_commands()});
  desktop::testing::Pending pending;
  desktop::Invoke invoke = desktop::testing::make_invoke(args[1], nlohmann::json::parse(args[2]), pending);
  invoke.open_channel = [](std::uint64_t) -> desktop::ProgressSink { return [](std::string) {}; };
  if (!dispatcher.dispatch(invoke)) return 2;
  const desktop::Answer answer = pending.get();
  std::printf("%s %s\n", answer.ok ? "ok" : "rejected", answer.json.c_str());
  return 0;
}
