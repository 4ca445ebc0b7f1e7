// Test helper: thousands of inventory paths that share all but their last bytes, and
// the faults written after them, for every document that carries a file inventory.
// Of several faults the one met first in document order must be reported, whatever
// order the paths sort in; each document writes its entries in its own form and
// words the faults its own way, so the cases come out with that document's messages.
#pragma once

#include <cctype>
#include <functional>
#include <string>
#include <vector>

namespace qel::distribution::test_support {

// How one document kind writes an inventory and words its faults.
struct InventoryForm {
  // The directory every long path lies in ("Assets").
  std::string directory;
  // One entry of `path` with `mode`, with the comma that goes before it.
  std::function<std::string(const std::string& path, int mode)> entry;
  // The failure of the entry of `path` that repeats an earlier path, in another case
  // or the same.
  std::function<std::string(const std::string& path)> repeated;
  // The failure of the entry of `path`, whose mode no inventory allows.
  std::function<std::string(const std::string& path)> bad_mode;
  // The failure of a directory that differs from another only in case.
  std::string case_colliding_directory;
  // The failure of a file whose path is a directory of other entries.
  std::string file_over_directory;
};

struct LongStartCase {
  std::string what;
  // The entries written after the long paths.
  std::string tail;
  // "ok", or the message of the failure.
  std::string expected;
};

struct LongStartPaths {
  // 4,000 entries whose paths share their first 200 bytes below the directory.
  std::string entries;
  std::vector<LongStartCase> cases;
};

inline LongStartPaths long_start_paths(const InventoryForm& form) {
  std::string upper = form.directory, lower = form.directory;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string start = form.directory + "/" + std::string(200, 'q');
  const std::string later = upper + "/" + std::string(200, 'Q') + "3000";
  auto entry = [&](const std::string& path, int mode = 420) { return form.entry(path, mode); };
  LongStartPaths paths;
  for (int i = 0; i < 4000; ++i) paths.entries += entry(start + std::to_string(i));
  paths.cases = {
      {"all distinct", "", "ok"},
      {"two repeats, the later in sorted order first", entry(later) + entry(start + "1"),
       form.repeated(later)},
      {"a bad mode before the repeat", entry("x", 511) + entry(start + "1"), form.bad_mode("x")},
      {"a directory in another case", entry(lower + "/x") + entry(start + "1"),
       form.case_colliding_directory},
      {"a file that is a directory of them", entry(form.directory), form.file_over_directory},
  };
  return paths;
}

}  // namespace qel::distribution::test_support
