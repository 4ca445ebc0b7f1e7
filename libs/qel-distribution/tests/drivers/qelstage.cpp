// qelstage: a test driver over extraction, installation and integrity inspection, so
// that whole runs can be checked from outside the process.
//
//   qelstage extract TARGET INVENTORY ARCHIVE DEST
//       TARGET holds a compact Target, INVENTORY a JSON array of file entries
//       ({path, size, sha256, mode}); DEST an existing empty directory. "ok".
//   qelstage install REPOSITORY ROOT STATE CACHE CHANNEL RELEASE_ID PARENT BUDGET UUID
//                    [COMPONENT...]
//       The verified release RELEASE_ID of CHANNEL's catalog, its archives for the
//       named components (none named: the release's defaults) fetched into the archive
//       cache CACHE, published into PARENT: "progress RECEIVED TOTAL" lines as
//       `qelrepo fetch` prints them, then "published ROOT". REPOSITORY is a directory,
//       or an HTTPS base URL whenever it contains "://".
//   qelstage verify PARENT UUID RELEASE_TARGET [COMPONENT...]
//       `recovery::verify_published`; RELEASE_TARGET holds the compact Target of the
//       release document. "ok".
//   qelstage inspect PARENT UUID RELEASE_TARGET [COMPONENT...]
//       `recovery::inspect_published`; the IntegrityReport as compact JSON.
//
// A failure prints the error's display text and exits with 1; a usage error or an
// unreadable argument file exits with 2. Nothing is followed by a line end.
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"

#include "driver.hpp"
#include "stored_targets.hpp"
#include "qel/base/decode.hpp"
#include "qel/distribution/documents/model/installation.hpp"
#include "qel/distribution/documents/model/target.hpp"
#include "qel/distribution/installation/publish.hpp"
#include "qel/distribution/recovery/inspect.hpp"
#include "qel/distribution/staging/staging.hpp"

namespace {

using namespace qel::distribution;

using driver::Output;
using driver::Problem;
using driver::slurp;
using driver::Run;
using driver::Verb;

std::expected<model::Target, Problem> target_file(const std::string& path) {
  auto text = slurp(path);
  if (!text) return std::unexpected(text.error());
  auto target = qel::distribution::testing::stored_target(*text);
  if (!target) return std::unexpected(Problem{path + ": " + target.error().display()});
  return *target;
}

Run extract_verb(std::span<char*> args) {
  if (args.size() != 4) return std::unexpected(Problem{});
  auto target = target_file(args[0]);
  if (!target) return std::unexpected(target.error());
  auto text = slurp(args[1]);
  if (!text) return std::unexpected(text.error());
  auto inventory = qel::base::decode::stored<std::vector<model::FileEntry>>(*text);
  if (!inventory)
    return std::unexpected(Problem{std::string(args[1]) + ": " + DistributionError(inventory.error()).display()});
  const Status done = staging::extract_archive(*target, *inventory, args[2], args[3]);
  if (!done) return Output(std::unexpected(done.error()));
  return Output("ok");
}

Run install_verb(std::span<char*> args) {
  if (args.size() < 9) return std::unexpected(Problem{});
  const auto channel = qel::base::record::from_spelling<model::Channel>(args[4]);
  if (!channel) return std::unexpected(Problem{"not a channel: " + std::string(args[4])});
  const auto budget = driver::bytes_argument(args[7]);
  if (!budget) return std::unexpected(Problem{"BUDGET must be a decimal byte count"});
  const auto uuid = model::read_uuid(args[8]);
  if (!uuid) return std::unexpected(Problem{"not a UUID: " + std::string(args[8])});

  auto provider = driver::open_repository(args[0], args[1], args[2]);
  if (!provider) return Output(std::unexpected(provider.error()));
  // The catalog is verified whole first: `verified_release` reads it again for the entry.
  if (auto catalog = provider->catalog(*channel); !catalog) return Output(std::unexpected(catalog.error()));
  auto release = provider->verified_release(*channel, args[5]);
  if (!release) return Output(std::unexpected(release.error()));
  std::vector<std::string> selection(args.begin() + 9, args.end());
  if (selection.empty()) selection = release->manifest.default_components;
  auto plan = release->manifest.plan(selection);
  if (!plan) return Output(std::unexpected(plan.error()));

  auto cache = DownloadCache::open(args[3]);
  if (!cache) return Output(std::unexpected(cache.error()));
  auto archives = driver::fetch_printing_progress(*cache, *provider, *plan);
  if (!archives) return Output(std::unexpected(archives.error()));
  auto published = installation::publish_verified_with_id(*release, selection, *archives, args[6],
                                                          *budget, *uuid);
  if (!published) return Output(std::unexpected(published.error()));
  return Output("published " + published->root);
}

// PARENT UUID RELEASE_TARGET [COMPONENT...], shared by verify and inspect.
struct Installed {
  std::string parent;
  model::Uuid uuid;
  model::Target release;
  std::vector<std::string> components;
};

std::expected<Installed, Problem> installed(std::span<char*> args) {
  if (args.size() < 3) return std::unexpected(Problem{});
  const auto uuid = model::read_uuid(args[1]);
  if (!uuid) return std::unexpected(Problem{"not a UUID: " + std::string(args[1])});
  auto release = target_file(args[2]);
  if (!release) return std::unexpected(release.error());
  return Installed{args[0], *uuid, *release,
                   std::vector<std::string>(args.begin() + 3, args.end())};
}

Run verify_verb(std::span<char*> args) {
  auto in = installed(args);
  if (!in) return std::unexpected(in.error());
  auto verified = recovery::verify_published(in->parent, in->uuid, in->release, in->components);
  if (!verified) return Output(std::unexpected(verified.error()));
  return Output("ok");
}

Run inspect_verb(std::span<char*> args) {
  auto in = installed(args);
  if (!in) return std::unexpected(in.error());
  auto inspection = recovery::inspect_published(in->parent, in->uuid, in->release, in->components);
  if (!inspection) return Output(std::unexpected(inspection.error()));
  return Output(qel::base::record::compact(inspection->report));
}

constexpr Verb verbs[] = {
    {"extract", extract_verb},
    {"install", install_verb},
    {"verify", verify_verb},
    {"inspect", inspect_verb},
};

int usage() {
  std::cerr << "usage: qelstage extract TARGET INVENTORY ARCHIVE DEST\n"
               "       qelstage install REPOSITORY ROOT STATE CACHE CHANNEL RELEASE_ID PARENT BUDGET UUID\n"
               "                        [COMPONENT...]\n"
               "       qelstage verify PARENT UUID RELEASE_TARGET [COMPONENT...]\n"
               "       qelstage inspect PARENT UUID RELEASE_TARGET [COMPONENT...]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  return driver::run("qelstage", verbs, usage, argc, argv);
}
