// A second process of the system for the download tests: opens the application of the
// given home directory and runs the given queued job, which the test kills mid-way.
// Usage: qel_download_worker HOME JOB-ID
#include <cstdio>
#include <string>

#include "qel/core/app/application.hpp"
#include "qel/core/app/downloads.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string home = argv[1];
  auto paths = qel::core::AppPaths::resolve(
      [&home](std::string_view name) -> std::optional<std::string> {
        if (name == "HOME") return home;
        if (name == "XDG_DATA_HOME") return home + "/data";
        if (name == "XDG_CONFIG_HOME") return home + "/config";
        if (name == "XDG_CACHE_HOME") return home + "/cache";
        return std::nullopt;
      },
      [] { return std::nullopt; });
  if (!paths) return 1;
  auto app = qel::core::Application::open(*paths);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().display().c_str());
    return 1;
  }
  auto ran = qel::core::downloads::run_download(*app, std::string(argv[2]), {});
  return ran ? 0 : 1;
}
