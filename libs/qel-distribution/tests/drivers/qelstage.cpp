// qelstage: a test driver over extraction and integrity inspection, so that whole
// runs can be checked from outside the process.
//
//   qelstage extract TARGET INVENTORY ARCHIVE DEST
//       TARGET holds a compact Target, INVENTORY a JSON array of file entries
//       ({path, size, sha256, mode}); DEST an existing empty directory. "ok".
//   qelstage verify PARENT UUID RELEASE_TARGET [COMPONENT...]
//       `recovery::verify_published`; RELEASE_TARGET holds the compact Target of the
//       release document. "ok".
//   qelstage inspect PARENT UUID RELEASE_TARGET [COMPONENT...]
//       `recovery::inspect_published`; the IntegrityReport as compact JSON.
//
// A failure prints the error's display text and exits with 1; a usage error or an
// unreadable argument file exits with 2. Nothing is followed by a line end.
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver.hpp"
#include "qel/distribution/base/decode.hpp"
#include "qel/distribution/documents/model/installation.hpp"
#include "qel/distribution/documents/model/target.hpp"
#include "qel/distribution/recovery/inspect.hpp"
#include "qel/distribution/staging/staging.hpp"

namespace {

using namespace qel::distribution;

using driver::Output;
using driver::Problem;
using driver::Run;
using driver::Verb;

std::expected<std::string, Problem> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Problem{"cannot read " + path});
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::expected<model::Target, Problem> target_file(const std::string& path) {
  auto text = slurp(path);
  if (!text) return std::unexpected(text.error());
  auto target = model::stored_target(*text);
  if (!target) return std::unexpected(Problem{path + ": " + target.error().display()});
  return *target;
}

Run extract_verb(std::span<char*> args) {
  if (args.size() != 4) return std::unexpected(Problem{});
  auto target = target_file(args[0]);
  if (!target) return std::unexpected(target.error());
  auto text = slurp(args[1]);
  if (!text) return std::unexpected(text.error());
  auto inventory = decode::stored<std::vector<model::FileEntry>>(*text);
  if (!inventory)
    return std::unexpected(Problem{std::string(args[1]) + ": " + inventory.error().display()});
  const Status done = staging::extract_archive(*target, *inventory, args[2], args[3]);
  if (!done) return Output(std::unexpected(done.error()));
  return Output("ok");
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
  return Output(record::compact(inspection->report));
}

constexpr Verb verbs[] = {
    {"extract", extract_verb},
    {"verify", verify_verb},
    {"inspect", inspect_verb},
};

int usage() {
  std::cerr << "usage: qelstage extract TARGET INVENTORY ARCHIVE DEST\n"
               "       qelstage verify PARENT UUID RELEASE_TARGET [COMPONENT...]\n"
               "       qelstage inspect PARENT UUID RELEASE_TARGET [COMPONENT...]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  return driver::run("qelstage", verbs, usage, argc, argv);
}
