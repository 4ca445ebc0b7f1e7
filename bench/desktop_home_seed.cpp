// Fills an application home for the desktop Home benchmark, through the core the
// program itself opens:
//
//     desktop_home_seed ENGINES PROJECTS WORK
//
// The home is the one the environment names (HOME and the XDG variables), as for the
// program. Under WORK it makes ENGINES fake engine builds (a source root with
// "version.txt" and "Data", a build directory with an Editor script), registered by
// the engine manager, and PROJECTS project folders with a `qelProject` manifest each,
// read by the manifest reader and stored by the registry's import statement. (The
// project manager's import compares against every stored row, which would make a
// ten-thousand-project seed quadratic; the rows are the same.)
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qel/core/app/application.hpp"
#include "qel/core/engine/manager.hpp"
#include "qel/core/project/manifest.hpp"
#include "qel/storage/projects.hpp"

namespace {

namespace fs = std::filesystem;

int fail(const std::string& what) {
  std::fprintf(stderr, "desktop_home_seed: %s\n", what.c_str());
  return 1;
}

bool write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out.flush());
}

std::string project_id(unsigned index) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", index, index * 7919u);
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: desktop_home_seed ENGINES PROJECTS WORK");
  const unsigned engines = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  const unsigned projects = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const fs::path work = fs::absolute(argv[3]);
  const auto started = std::chrono::steady_clock::now();

  auto paths = qel::core::AppPaths::resolve();
  if (!paths) return fail(paths.error().display());
  if (auto prepared = paths->prepare(); !prepared) return fail(prepared.error().display());
  auto app = qel::core::Application::open(*paths);
  if (!app) return fail(app.error().display());

  std::error_code ec;
  for (unsigned i = 0; i < engines; ++i) {
    const fs::path sdk = work / "engines" / ("QEL-" + std::to_string(i));
    const fs::path bin = sdk / "Output" / "Bin" / "Linux";
    fs::create_directories(bin, ec);
    fs::create_directories(sdk / "Data", ec);
    if (ec) return fail(ec.message());
    if (!write(sdk / "version.txt", "1." + std::to_string(i % 10) + "." + std::to_string(i) + "\n") ||
        !write(bin / "qelEditor", "#!/bin/sh\nexit 0\n"))
      return fail("cannot write the engine build " + sdk.string());
    ::chmod((bin / "qelEditor").c_str(), 0755);
    if (auto registered = app->engines()->register_build(bin); !registered)
      return fail(registered.error().display());
  }

  for (unsigned i = 0; i < projects; ++i) {
    const fs::path dir = work / "projects" / ("Project-" + std::to_string(i));
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    if (!write(dir / "qelProject", "Project {\n unsigned_int32 %FormatVersion{1}\n string %ID{\"" +
                                       project_id(i) + "\"}\n string %Name{\"Project " + std::to_string(i) +
                                       "\"}\n unsigned_int32 %EngineVersion{1, " + std::to_string(i % 10) +
                                       ", 0}\n}\n"))
      return fail("cannot write the manifest in " + dir.string());
    auto manifest = qel::core::project::read(dir);
    if (!manifest) return fail(manifest.error().display());
    if (auto row = qel::storage::projects::import_project(app->store(), manifest->id, manifest->manifest_path,
                                                          manifest->name, manifest->engine_version);
        !row)
      return fail(row.error().display());
  }

  std::printf("seeded %u engines and %u projects in %.1f s\n", engines, projects,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return 0;
}
