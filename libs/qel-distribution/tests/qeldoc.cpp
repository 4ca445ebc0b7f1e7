// qeldoc: reads documents the way the library does and prints the result, so that
// golden files can check every byte of it.
//
//   qeldoc parse KIND FILE     exit 0 and the record in compact JSON (no newline),
//                              or exit 1 and the error's display text
//   qeldoc pretty KIND FILE    the same, with the record in pretty JSON
//   qeldoc match CATALOG PLATFORM ARCHITECTURE CONFIGURATION
//                              the matching release ids, one per line
//   qeldoc content-check CONTENT BUILD [COMPONENT...]
//                              "ok", or exit 1 and the error's display text
//   qeldoc plan RELEASE [COMPONENT...]
//                              the install plan in compact JSON, or the error
//   qeldoc install-check INSTALLATION RELEASE TARGET
//                              "ok", or the error; TARGET holds the compact Target
//                              under which the release document was verified
//
// Exit 2 for a usage error or an unreadable file. Each document kind is one line
// of the `kinds` table, each verb one line of the `verbs` table.
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/distribution/content.hpp"
#include "qel/distribution/decode.hpp"
#include "qel/distribution/model/build.hpp"
#include "qel/distribution/model/catalog.hpp"
#include "qel/distribution/model/installation.hpp"
#include "qel/distribution/model/release.hpp"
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
    {"build", parsed<validation::parse_build>},
    {"catalog", parsed<validation::parse_catalog>},
    {"content", parsed<content::parse_content_package>},
    {"release", parsed<validation::parse_release>},
    {"installation", parsed<validation::parse_installation>},
    {"plugin-environment",
     parsed<decoded<plugin::local::PluginEnvironmentIndex, decode::cap::plugin_environment>>},
    {"installed-object",
     parsed<decoded<plugin::store::InstalledObject, decode::cap::installed_object>>},
};

struct Usage {};
struct Unreadable {
  std::string path;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Unreadable{path};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class E>
E spelled(std::string_view text) {
  auto e = record::from_spelling<E>(text);
  if (!e) throw Usage{};
  return *e;
}

// Prints what a verb produced: 0 on success, 1 and the display text on failure.
int report(const Result<std::string>& result) {
  if (!result) {
    std::cout << result.error().display();
    return 1;
  }
  std::cout << *result;
  return 0;
}

int read_verb(std::span<char*> args, bool pretty) {
  if (args.size() != 2) throw Usage{};
  const Kind* kind = nullptr;
  for (const Kind& k : kinds)
    if (k.name == args[0]) kind = &k;
  if (!kind) throw Usage{};
  auto written = kind->read(slurp(args[1]));
  if (!written) return report(std::unexpected(std::move(written.error())));
  return report(pretty ? written->pretty : written->compact);
}

int match_verb(std::span<char*> args) {
  if (args.size() != 4) throw Usage{};
  const auto platform = spelled<model::Platform>(args[1]);
  const auto architecture = spelled<model::Architecture>(args[2]);
  const auto configuration = spelled<model::Configuration>(args[3]);
  auto catalog = validation::parse_catalog(slurp(args[0]));
  if (!catalog) return report(std::unexpected(std::move(catalog.error())));
  std::string lines;
  for (const model::CatalogEntry* entry : catalog->matching(platform, architecture, configuration))
    lines += entry->release_id + "\n";
  return report(lines);
}

int content_check_verb(std::span<char*> args) {
  if (args.size() < 2) throw Usage{};
  auto package = content::parse_content_package(slurp(args[0]));
  if (!package) return report(std::unexpected(std::move(package.error())));
  auto build = validation::parse_build(slurp(args[1]));
  if (!build) return report(std::unexpected(std::move(build.error())));
  const std::vector<std::string> components(args.begin() + 2, args.end());
  auto checked = package->check_build(*build, components);
  if (!checked) return report(std::unexpected(std::move(checked.error())));
  return report(std::string("ok"));
}

int plan_verb(std::span<char*> args) {
  if (args.empty()) throw Usage{};
  auto release = validation::parse_release(slurp(args[0]));
  if (!release) return report(std::unexpected(std::move(release.error())));
  const std::vector<std::string> selection(args.begin() + 1, args.end());
  auto plan = release->plan(selection);
  if (!plan) return report(std::unexpected(std::move(plan.error())));
  return report(record::compact(*plan));
}

int install_check_verb(std::span<char*> args) {
  if (args.size() != 3) throw Usage{};
  auto installation = validation::parse_installation(slurp(args[0]));
  if (!installation) return report(std::unexpected(std::move(installation.error())));
  auto release = validation::parse_release(slurp(args[1]));
  if (!release) return report(std::unexpected(std::move(release.error())));
  auto target = model::stored_target(slurp(args[2]));
  if (!target) return report(std::unexpected(std::move(target.error())));
  auto checked = installation->matches_release(*release, *target);
  if (!checked) return report(std::unexpected(std::move(checked.error())));
  return report(std::string("ok"));
}

struct Verb {
  std::string_view name;
  int (*run)(std::span<char*> args);
};

constexpr Verb verbs[] = {
    {"parse", [](std::span<char*> a) { return read_verb(a, false); }},
    {"pretty", [](std::span<char*> a) { return read_verb(a, true); }},
    {"match", match_verb},
    {"content-check", content_check_verb},
    {"plan", plan_verb},
    {"install-check", install_check_verb},
};

int usage() {
  std::cerr << "usage: qeldoc VERB ARGS...\nverbs:";
  for (const Verb& v : verbs) std::cerr << ' ' << v.name;
  std::cerr << "\nkinds:";
  for (const Kind& k : kinds) std::cerr << ' ' << k.name;
  std::cerr << '\n';
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::span<char*> args(argv + 2, static_cast<std::size_t>(argc - 2));
  try {
    for (const Verb& v : verbs)
      if (v.name == argv[1]) return v.run(args);
  } catch (const Usage&) {
  } catch (const Unreadable& u) {
    std::cerr << "qeldoc: cannot read " << u.path << '\n';
    return 2;
  }
  return usage();
}
