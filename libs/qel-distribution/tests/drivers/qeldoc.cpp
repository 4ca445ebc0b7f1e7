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
//   qeldoc plugin-check MANIFEST BUILD
//                              "ok", or exit 1 and the error's display text
//   qeldoc lock-check LOCK REQUIREMENTS
//                              "ok", or exit 1 and the error's display text
//   qeldoc plan RELEASE [COMPONENT...]
//                              the install plan in compact JSON, or the error
//   qeldoc install-check INSTALLATION RELEASE TARGET
//                              "ok", or the error; TARGET holds the compact Target
//                              under which the release document was verified
//
// `pretty lock` prints the lock's written bytes (`PluginLock::to_json`).
//
// Exit 2 for a usage error or an unreadable file. Each document kind is one line
// of the `kinds` table, each verb one line of the `verbs` table.
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "qel/base/record.hpp"
#include "qel/distribution/documents/caps.hpp"
#include "qel/distribution/error.hpp"

#include "driver.hpp"
#include "stored_targets.hpp"
#include "qel/base/decode.hpp"
#include "qel/distribution/documents/content.hpp"
#include "qel/distribution/documents/model/build.hpp"
#include "qel/distribution/documents/model/catalog.hpp"
#include "qel/distribution/documents/model/installation.hpp"
#include "qel/distribution/documents/model/release.hpp"
#include "qel/distribution/plugin/artifact.hpp"
#include "qel/distribution/plugin/environment_index.hpp"
#include "qel/distribution/plugin/installed_object.hpp"
#include "qel/distribution/plugin/lock.hpp"
#include "qel/distribution/plugin/manifest.hpp"
#include "qel/distribution/plugin/requirements.hpp"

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
  return Written{qel::base::record::compact(*r), qel::base::record::pretty(*r)};
}

// A kind read straight through the strict reader under its cap.
template <class R, std::uint64_t Cap>
Result<R> decoded(std::string_view bytes) {
  return qel::base::decode::decode<R>(bytes, Cap);
}

// A lock, whose pretty form is the bytes its writer produces.
Result<Written> lock_kind(std::string_view bytes) {
  auto lock = plugin::parse_plugin_lock(bytes);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto written = lock->to_json();
  if (!written) return std::unexpected(std::move(written.error()));
  return Written{qel::base::record::compact(*lock), std::move(*written)};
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
     parsed<decoded<plugin::local::PluginEnvironmentIndex, cap::plugin_environment>>},
    {"installed-object",
     parsed<decoded<plugin::store::InstalledObject, cap::installed_object>>},
    {"plugin-manifest", parsed<plugin::parse_plugin_manifest>},
    {"plugin-artifact", parsed<plugin::parse_plugin_artifact>},
    {"requirements", parsed<plugin::parse_plugin_requirements>},
    {"lock", lock_kind},
};

using driver::Output;
using driver::Problem;
using driver::slurp;
using driver::Run;
using driver::Verb;

Problem usage_problem() {
  return {};
}

Output failed(DistributionError error) {
  return std::unexpected(std::move(error));
}

Run read_verb(std::span<char*> args, bool pretty) {
  if (args.size() != 2) return std::unexpected(usage_problem());
  const Kind* kind = nullptr;
  for (const Kind& k : kinds)
    if (k.name == args[0]) kind = &k;
  if (!kind) return std::unexpected(usage_problem());
  auto bytes = slurp(args[1]);
  if (!bytes) return std::unexpected(bytes.error());
  auto written = kind->read(*bytes);
  if (!written) return failed(std::move(written.error()));
  return pretty ? written->pretty : written->compact;
}

Run match_verb(std::span<char*> args) {
  if (args.size() != 4) return std::unexpected(usage_problem());
  const auto platform = qel::base::record::from_spelling<model::Platform>(args[1]);
  const auto architecture = qel::base::record::from_spelling<model::Architecture>(args[2]);
  const auto configuration = qel::base::record::from_spelling<model::Configuration>(args[3]);
  if (!platform || !architecture || !configuration) return std::unexpected(usage_problem());
  auto bytes = slurp(args[0]);
  if (!bytes) return std::unexpected(bytes.error());
  auto catalog = validation::parse_catalog(*bytes);
  if (!catalog) return failed(std::move(catalog.error()));
  std::string lines;
  for (const model::CatalogEntry* entry :
       catalog->matching(*platform, *architecture, *configuration))
    lines += entry->release_id + "\n";
  return lines;
}

Run content_check_verb(std::span<char*> args) {
  if (args.size() < 2) return std::unexpected(usage_problem());
  auto package_bytes = slurp(args[0]);
  if (!package_bytes) return std::unexpected(package_bytes.error());
  auto build_bytes = slurp(args[1]);
  if (!build_bytes) return std::unexpected(build_bytes.error());
  auto package = content::parse_content_package(*package_bytes);
  if (!package) return failed(std::move(package.error()));
  auto build = validation::parse_build(*build_bytes);
  if (!build) return failed(std::move(build.error()));
  const std::vector<std::string> components(args.begin() + 2, args.end());
  auto checked = package->check_build(*build, components);
  if (!checked) return failed(std::move(checked.error()));
  return std::string("ok");
}

// The other document of a check taken as it is, byte for byte.
Result<std::string_view> raw(std::string_view bytes) {
  return bytes;
}

// "ok" when the first document, read by `ParseFirst`, passes `Check` against the
// second, read by `ParseSecond`.
template <auto ParseFirst, auto ParseSecond, auto Check>
Run check_verb(std::span<char*> args) {
  if (args.size() != 2) return std::unexpected(usage_problem());
  auto first_bytes = slurp(args[0]);
  if (!first_bytes) return std::unexpected(first_bytes.error());
  auto second_bytes = slurp(args[1]);
  if (!second_bytes) return std::unexpected(second_bytes.error());
  auto first = ParseFirst(*first_bytes);
  if (!first) return failed(std::move(first.error()));
  auto second = ParseSecond(*second_bytes);
  if (!second) return failed(std::move(second.error()));
  auto checked = ((*first).*Check)(*second);
  if (!checked) return failed(std::move(checked.error()));
  return std::string("ok");
}

Run plan_verb(std::span<char*> args) {
  if (args.empty()) return std::unexpected(usage_problem());
  auto bytes = slurp(args[0]);
  if (!bytes) return std::unexpected(bytes.error());
  auto release = validation::parse_release(*bytes);
  if (!release) return failed(std::move(release.error()));
  const std::vector<std::string> selection(args.begin() + 1, args.end());
  auto plan = release->plan(selection);
  if (!plan) return failed(std::move(plan.error()));
  return qel::base::record::compact(*plan);
}

Run install_check_verb(std::span<char*> args) {
  if (args.size() != 3) return std::unexpected(usage_problem());
  std::string bytes[3];
  for (std::size_t i = 0; i < 3; ++i) {
    auto read = slurp(args[i]);
    if (!read) return std::unexpected(read.error());
    bytes[i] = std::move(*read);
  }
  auto installation = validation::parse_installation(bytes[0]);
  if (!installation) return failed(std::move(installation.error()));
  auto release = validation::parse_release(bytes[1]);
  if (!release) return failed(std::move(release.error()));
  auto target = qel::distribution::testing::stored_target(bytes[2]);
  if (!target) return failed(std::move(target.error()));
  auto checked = installation->matches_release(*release, *target);
  if (!checked) return failed(std::move(checked.error()));
  return std::string("ok");
}

constexpr Verb verbs[] = {
    {"parse", [](std::span<char*> a) { return read_verb(a, false); }},
    {"pretty", [](std::span<char*> a) { return read_verb(a, true); }},
    {"match", match_verb},
    {"content-check", content_check_verb},
    {"plugin-check", check_verb<plugin::parse_plugin_manifest, validation::parse_build,
                                &plugin::PluginManifest::check_build>},
    {"lock-check",
     check_verb<plugin::parse_plugin_lock, raw, &plugin::PluginLock::check_requirements>},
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
  return driver::run("qeldoc", verbs, usage, argc, argv);
}
