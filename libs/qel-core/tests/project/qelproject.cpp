// qelproject: reads, discovers and rewrites project manifests the way the library
// does and prints the result, so that tests can check every byte of it.
//
//   qelproject read PATH       the manifest of PATH (a qelProject file or its
//                              directory) in compact JSON
//   qelproject discover ROOT   the project manager's discovery of ROOT in compact
//                              JSON, with a fresh database in a temporary data
//                              directory
//   qelproject set-requirements PATH REFERENCE
//                              the text of the file at PATH, leading byte-order
//                              marks removed, pointed at REFERENCE, byte for byte
//
// Exit 0 with the result on stdout (no newline added); exit 1 with the error's
// display text on stdout; exit 2 for a usage error, an unreadable file or a result
// that cannot be written as JSON.
#include <spdlog/spdlog.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "qel/core/project/discovery.hpp"
#include "qel/core/project/manifest.hpp"
#include "qel/core/project/rewrite.hpp"
#include "qel/core/project_manager/manager.hpp"
#include "qel/storage/store.hpp"
#include "support.hpp"

namespace {

using namespace qel::core::project;

int usage() {
  std::cerr << "usage: qelproject read PATH | discover ROOT | set-requirements PATH REFERENCE\n";
  return 2;
}

template <class T>
int print(const Result<T>& result) {
  if (!result) {
    std::cout << result.error().display();
    return 1;
  }
  std::cout << qel::base::record::compact(*result);
  return 0;
}

int discover_with_fresh_registry(const char* root) {
  const qel::distribution::testing::TempDir data;
  std::filesystem::create_directories(data / "logs");
  auto store = qel::storage::Store::open(data / "launcher.sqlite3");
  if (!store) {
    std::cerr << "qelproject: " << store.error().display() << '\n';
    return 2;
  }
  const ProjectManager manager(qel::core::engine::EngineManager(*store, data / "logs", data.path()),
                               data.path(), *store);
  return print(manager.discover(root));
}

}  // namespace

int main(int argc, char** argv) {
  // Stdout carries the result only; the library's own log lines stay out of it.
  spdlog::set_level(spdlog::level::off);
  if (argc < 2) return usage();
  const std::string_view verb = argv[1];
  if (verb == "read" && argc == 3) return print(read(argv[2]));
  if (verb == "discover" && argc == 3) return discover_with_fresh_registry(argv[2]);
  if (verb == "set-requirements" && argc == 4) {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
      std::cerr << "qelproject: cannot read " << argv[2] << '\n';
      return 2;
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    auto migrated = migrate_manifest_text(strip_byte_order_marks(bytes), argv[2], argv[3]);
    if (!migrated) {
      std::cout << migrated.error().display();
      return 1;
    }
    std::cout.write(migrated->text.data(), static_cast<std::streamsize>(migrated->text.size()));
    return 0;
  }
  return usage();
}
