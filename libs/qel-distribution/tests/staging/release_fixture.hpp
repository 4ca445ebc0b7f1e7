// Test support: a small engine release made for real, its component archives
// written by Python's zipfile from files on disk, the release document signed only
// in the sense that its `Target` is its exact size and SHA-256.
//
// Components: "runtime" (build manifest, player, version.txt, Data/Base), "tools"
// and "editor" (depends on "tools"). The knobs change what goes into the archives
// or the release before it is written.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "file_checks.hpp"
#include "qel/base/digest.hpp"
#include "qel/base/record.hpp"
#include "qel/distribution/documents/model/release.hpp"
#include "qel/distribution/staging/staging.hpp"
#include "qel/distribution/trusted/trusted.hpp"
#include "support.hpp"

namespace qel::distribution::testing {

struct ReleaseFiles {
  std::string path;
  std::string bytes;
  std::uint32_t mode = 0644;
};

struct Knobs {
  std::string version_txt = "5.4.0\n";
  // Applied to the build manifest written into the runtime archive only.
  std::function<void(model::BuildManifest&)> staged_build = nullptr;
  // Applied to the release before its archives' targets are filled in.
  std::function<void(model::ReleaseManifest&)> release = nullptr;
  // Files per component, changed before the archives are made.
  std::function<void(std::map<std::string, std::vector<ReleaseFiles>>&)> files = nullptr;
  // Appended to the release document's bytes (white space the reader skips).
  std::string document_tail = "\n";
};

inline model::BuildManifest fixture_build() {
  model::BuildManifest b = testing::build_manifest("qel-5.4.0");
  b.revision = std::string(40, 'b');
  b.compiler = {model::CompilerId::Gcc, "12.2"};
  b.abi = {"linux-x86_64", 23, model::StandardLibrary::Libstdcxx, "glibc"};
  b.entry_points = {{"editor", {"qelEditor", "editor"}}, {"player", {"qelPlayer", "runtime"}}};
  return b;
}

struct MadeRelease {
  VerifiedRelease verified;
  std::vector<staging::ArchiveFile> archives;
};

// Writes the archives below `dir` and returns the release with them.
inline MadeRelease make_release(const std::filesystem::path& dir, const Knobs& knobs = {}) {
  namespace fs = std::filesystem;
  model::ReleaseManifest r;
  r.schema_version = 1;
  r.release_id = "qel-5.4.0";
  r.build = fixture_build();
  r.binary_directory = "bin";
  r.requirements = {"glibc 2.36", {"libvulkan1"}};
  r.default_components = {"editor"};

  model::BuildManifest staged = r.build;
  if (knobs.staged_build) knobs.staged_build(staged);
  std::map<std::string, std::vector<ReleaseFiles>> files{
      {"runtime",
       {{"bin/qelBuildManifest.json", base::record::pretty(staged)},
        {"bin/qelPlayer", std::string(300, 'p'), 0755},
        {"version.txt", knobs.version_txt},
        {"Data/Base/base.pak", std::string(1000, 'd')}}},
      {"tools", {{"Tools/pack.py", "print('pack')\n"}}},
      {"editor", {{"bin/qelEditor", std::string(2000, 'e'), 0755}}},
  };
  if (knobs.files) knobs.files(files);
  for (const char* id : {"runtime", "tools", "editor"}) {
    model::Component c;
    c.id = id;
    if (c.id == "editor") c.dependencies = {"tools"};
    c.archive.target.path = std::string("archives/") + id + ".zip";
    for (const ReleaseFiles& f : files[id])
      c.files.push_back({f.path, f.bytes.size(), base::sha256_hex(f.bytes), f.mode});
    r.components.push_back(std::move(c));
  }
  if (knobs.release) knobs.release(r);

  // One Python process writes every archive: "OUT ROOT NAME... --" per archive.
  std::vector<std::string> argv{QEL_PYTHON, "-c",
                                "import sys, zipfile, os\n"
                                "args = sys.argv[1:]\n"
                                "while args:\n"
                                "    end = args.index('--')\n"
                                "    out, root, *names = args[:end]\n"
                                "    args = args[end + 1:]\n"
                                "    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                "        for n in names: z.write(os.path.join(root, n), n)\n"};
  for (const model::Component& c : r.components) {
    const fs::path tree = dir / ("tree-" + c.id);
    argv.push_back((dir / (c.id + ".zip")).string());
    argv.push_back(tree.string());
    for (const ReleaseFiles& f : files[c.id]) {
      fs::create_directories((tree / f.path).parent_path());
      write_file(tree / f.path, f.bytes);
      fs::permissions(tree / f.path, static_cast<fs::perms>(f.mode));
      argv.push_back(f.path);
    }
    argv.push_back("--");
  }
  const Run zipped = run(argv);
  EXPECT_EQ(zipped.status, 0) << zipped.err;
  MadeRelease made;
  for (model::Component& c : r.components) {
    const std::string bytes = read_file(dir / (c.id + ".zip"));
    c.archive.target.size = bytes.size();
    c.archive.target.sha256 = base::sha256_hex(bytes);
    made.archives.push_back({c.archive.target, dir / (c.id + ".zip")});
  }
  made.verified.bytes = base::record::pretty(r) + knobs.document_tail;
  made.verified.target = {"releases/qel-5.4.0.json", made.verified.bytes.size(),
                          base::sha256_hex(made.verified.bytes)};
  made.verified.manifest = std::move(r);
  return made;
}

}  // namespace qel::distribution::testing
