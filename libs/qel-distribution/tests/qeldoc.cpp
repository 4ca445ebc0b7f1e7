// qeldoc: reads one document the way the library does and prints the result, so
// that golden files can check every byte of it.
//
//   qeldoc parse KIND FILE    exit 0 and the record in compact JSON (no newline),
//                             or exit 1 and the error's display text
//   qeldoc pretty KIND FILE   the same, with the record in pretty JSON
//
// Exit 2 for a usage error or an unreadable file. Each document kind is one line
// of the table below.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "qel/distribution/decode.hpp"
#include "qel/distribution/plugin/environment_index.hpp"
#include "qel/distribution/plugin/installed_object.hpp"

namespace {

using namespace qel::distribution;

// The written forms of one successfully read document.
struct Written {
  std::string compact;
  std::string pretty;
};

using Reader = Result<Written> (*)(std::string_view bytes);

// A kind read by its parse operation `Parse` (bytes in, record or error out).
template <auto Parse>
Result<Written> parsed(std::string_view bytes) {
  auto r = Parse(bytes);
  if (!r) return std::unexpected(std::move(r.error()));
  return Written{record::compact(*r), record::pretty(*r)};
}

// A kind read straight through the strict reader under its cap.
template <class R, std::uint64_t Cap>
Result<R> decoded(std::string_view bytes) {
  return decode::decode<R>(bytes, Cap);
}

struct Kind {
  std::string_view name;
  Reader read;
};

constexpr Kind kinds[] = {
    {"plugin-environment",
     parsed<decoded<plugin::local::PluginEnvironmentIndex, decode::cap::plugin_environment>>},
    {"installed-object",
     parsed<decoded<plugin::store::InstalledObject, decode::cap::installed_object>>},
};

std::optional<std::string> slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int usage() {
  std::cerr << "usage: qeldoc parse|pretty KIND FILE\nkinds:";
  for (const Kind& k : kinds) std::cerr << ' ' << k.name;
  std::cerr << '\n';
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  const std::string_view verb = argv[1];
  if (verb != "parse" && verb != "pretty") return usage();
  const Kind* kind = nullptr;
  for (const Kind& k : kinds)
    if (k.name == argv[2]) kind = &k;
  if (!kind) return usage();
  const auto bytes = slurp(argv[3]);
  if (!bytes) {
    std::cerr << "qeldoc: cannot read " << argv[3] << '\n';
    return 2;
  }
  const auto result = kind->read(*bytes);
  if (!result) {
    std::cout << result.error().display();
    return 1;
  }
  std::cout << (verb == "parse" ? result->compact : result->pretty);
  return 0;
}
