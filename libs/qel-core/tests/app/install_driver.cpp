// The child of the installation crash tests: installs a release or recovers the
// journal of an application home, with the crash harness's step hook installed, and
// prints each result as one compact JSON line.
//
//   qel_core_install_driver install HOME SCENARIO COMPONENT...
//   qel_core_install_driver recover HOME
//
// Exit status 0 on success, 1 when the workflow failed (its text on standard error),
// 2 for a usage error.
#include <cstdio>
#include <string>
#include <vector>

#include "../support/crash_harness.hpp"
#include "install_fixture.hpp"
#include "qel/distribution/staging/staging.hpp"
#include "seams.hpp"

namespace {

using namespace qel::core;
using namespace qel::core::install_test;

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

int install_release(const Application& app, const fs::path& scenario, const std::vector<std::string>& selection) {
  auto provider = open_repository(app, scenario);
  if (!provider) return fail(provider.error().display());
  auto fetched = fetch_release(app, *provider, selection);
  if (!fetched) return fail(fetched.error().display());
  auto installed = install::install_verified(app, fetched->release, selection, fetched->archives, 1 << 30);
  if (!installed) return fail(installed.error().display());
  std::printf("%s\n", qel::base::record::compact(*installed).c_str());
  return 0;
}

int recover(const Application& app) {
  auto recovered = install::recover_installations(app);
  if (!recovered) return fail(recovered.error().display());
  for (const install::RecoveryResult& result : *recovered) std::printf("%s\n", qel::base::record::compact(result).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return 2;
  const auto hook = qel::core::testing::crash::hook_from_environment();
  ::qel::distribution::testing::hook<::qel::base::TestHook<std::string_view>>("install.step").set(hook);
  // Each extracted file is a step too, so that a kill can land in the middle of
  // publication, with the staging directory half full.
  if (hook) ::qel::distribution::testing::hook<::qel::base::TestHook<std::string_view>>("staging.file_written").set([hook](std::string_view) { hook("file extracted"); });
  auto app = open_home(args[1]);
  if (!app) return fail(app.error());
  if (args[0] == "install" && args.size() >= 4)
    return install_release(*app, args[2], std::vector<std::string>(args.begin() + 3, args.end()));
  if (args[0] == "recover" && args.size() == 2) return recover(*app);
  return 2;
}
