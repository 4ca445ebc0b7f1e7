// The child of the removal crash tests: installs a release into an application home
// or runs one removal workflow on it, with the crash harness's step hook installed.
//
//   qel_core_removal_driver install HOME           prints "<registry id> <uuid>"
//   qel_core_removal_driver uninstall HOME REGISTRY_ID
//   qel_core_removal_driver recover|restore|purge HOME UUID
//
// Exit status 0 on success, 1 when the workflow failed (its text on standard error),
// 2 for a usage error.
#include <cstdio>
#include <string>
#include <vector>

#include "../support/crash_harness.hpp"
#include "removal_fixture.hpp"
#include "seams.hpp"

namespace {

using namespace qel::core;

int outcome(const removal::Result<void>& result) {
  if (result) return 0;
  std::fprintf(stderr, "%s\n", result.error().display().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return 2;
  ::qel::distribution::testing::hook<::qel::base::TestHook<std::string_view>>("install.step").set(qel::core::testing::crash::hook_from_environment());
  auto app = removal_test::open_home(args[1]);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  const std::string& verb = args[0];
  if (verb == "install" && args.size() == 2) {
    auto installed = removal_test::install_release(*app);
    if (!installed) {
      std::fprintf(stderr, "%s\n", installed.error().c_str());
      return 1;
    }
    std::printf("%lld %s\n", static_cast<long long>(installed->registry_id), installed->id.c_str());
    return 0;
  }
  if (args.size() != 3) return 2;
  if (verb == "uninstall") return outcome(removal::uninstall_managed(*app, std::stoll(args[2])));
  if (verb == "recover") return outcome(removal::recover_removal(*app, args[2]));
  if (verb == "restore") return outcome(removal::restore_removed(*app, args[2]));
  if (verb == "purge") return outcome(removal::purge_removed(*app, args[2]));
  return 2;
}
