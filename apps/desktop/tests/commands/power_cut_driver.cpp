// The program of the power-cut test: runs one command through the dispatcher on an
// application home, as the program would, and ends without flushing anything, so that
// what its answer reported is on disk only if the command put it there.
//
//   qel_desktop_power_cut_driver HOME engine               registers an engine build
//                                                          with a script for its archive
//                                                          tool below HOME; prints its id
//   qel_desktop_power_cut_driver HOME COMMAND ARGS_JSON    prints "ok <json>" or
//                                                          "rejected <json>"
//
// Exit status 0 when the command answered (whatever the answer), 1 when the home
// could not be opened or the build not registered, 2 for a usage error.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "content_fixture.hpp"
#include "install_fixture.hpp"
#include "qel/base/record.hpp"
#include "qel/desktop/command_families.hpp"
#include "qel/storage/installations.hpp"
#include "shell_fixture.hpp"

namespace {

using namespace qel;

[[noreturn]] void end(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

int register_engine(const core::Application& app, const std::filesystem::path& home) {
  const std::filesystem::path binary_dir = home / "engine" / "bin";
  std::filesystem::create_directories(binary_dir / "tools");
  distribution::testing::write_file(binary_dir / "qelBuildManifest.json",
                                    base::record::pretty(core::testing::build_manifest()));
  distribution::testing::write_file(binary_dir / "tools" / "qelArchiveTool", core::testing::kArchiveTool);
  ::chmod((binary_dir / "tools" / "qelArchiveTool").c_str(), 0755);
  auto row = storage::installations::register_installation(app.store(), binary_dir.string(), std::nullopt);
  if (!row) return std::fprintf(stderr, "%s\n", row.error().display().c_str()), 1;
  std::printf("%lld\n", static_cast<long long>(row->id));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) end(2);
  auto app = core::install_test::open_home(args[0]);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    end(1);
  }
  if (args[1] == "engine") end(args.size() == 2 ? register_engine(*app, args[0]) : 2);
  if (args.size() != 3) end(2);

  desktop::testing::Shell shell;
  shell.state->set_application(std::make_shared<core::Application>(std::move(*app)));
  desktop::Dispatcher dispatcher(
      shell.state, {desktop::shell_commands(), desktop::engine_commands(), desktop::project_commands(),
                    desktop::distribution_commands(), desktop::package_commands()});
  desktop::testing::Pending pending;
  desktop::Invoke invoke = desktop::testing::make_invoke(args[1], nlohmann::json::parse(args[2]), pending);
  invoke.open_channel = [](std::uint64_t) -> desktop::ProgressSink { return [](std::string) {}; };
  if (!dispatcher.dispatch(invoke)) end(2);
  const desktop::Answer answer = pending.get();
  std::printf("%s %s\n", answer.ok ? "ok" : "rejected", answer.json.c_str());
  end(0);
}
