// What the document drivers share: a verb's outcome and the one way a verb's outcome
// becomes output and an exit status (0 with its output, 1 with the error's display
// text, 2 with a usage or file problem on stderr).
#pragma once

#include <expected>
#include <iostream>
#include <span>
#include <string>
#include <string_view>

#include "qel/distribution/base/result.hpp"

namespace qel::distribution::driver {

// Why a verb could not run at all (exit 2): an unreadable file, or with no text a
// usage error.
struct Problem {
  std::string text;
};
// What a verb printed on success, or the document error it reports (exit 1).
using Output = Result<std::string>;
using Run = std::expected<Output, Problem>;

struct Verb {
  std::string_view name;
  Run (*run)(std::span<char*> args);
};

// Runs the verb named by argv[1]; `usage` prints the usage text and returns 2.
inline int run(std::string_view program, std::span<const Verb> verbs, int (*usage)(), int argc,
               char** argv) {
  if (argc < 2) return usage();
  const Verb* verb = nullptr;
  for (const Verb& v : verbs)
    if (v.name == argv[1]) verb = &v;
  if (!verb) return usage();
  const auto run = verb->run(std::span<char*>(argv + 2, static_cast<std::size_t>(argc - 2)));
  if (!run) {
    if (run.error().text.empty()) return usage();
    std::cerr << program << ": " << run.error().text << '\n';
    return 2;
  }
  if (!*run) {
    std::cout << run->error().display();
    return 1;
  }
  std::cout << **run;
  return 0;
}

}  // namespace qel::distribution::driver
