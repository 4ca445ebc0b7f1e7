// The exact JSON text of the results the interface reads as they stand: the start-up
// snapshot, a verification result and a dependency plan, key order, number forms,
// escapes and nulls included. The page and the stored copies compare these texts, so
// any byte of difference is a fault.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "qel/core/app/application.hpp"
#include "qel/core/app/dependency_changes.hpp"
#include "qel/core/app/maintenance.hpp"
#include "qel/base/decode.hpp"
#include "qel/base/record.hpp"

namespace qel::core {
namespace {

namespace plugin = distribution::plugin;

// Pins the serialised text of three kinds of result by building each value in memory and comparing
// its JSON with a literal. Values are picked to stress the writer: integers at the ends of their
// range, quotes, control characters, text outside ASCII, empty lists and unset optionals. This
// helper supplies fixed paths for the snapshot test and leaves the cache path open, so that one
// field can carry the awkward characters.
AppPaths paths(std::string cache) {
  return {"/home/u/.local/share/qellauncher", "/home/u/.config/qellauncher", std::move(cache),
          "/home/u/.local/share/qellauncher/logs", "/home/u/.local/share/qellauncher/launcher.sqlite3"};
}

TEST(ResultForms, StartupSnapshot) {
  const StartupSnapshot snapshot{storage::Settings{storage::Theme::Light},
                                 Diagnostics{"0.1.0", "linux", "x86_64", true, paths("/c/caf\xC3\xA9 \"q\"\\\x01")}};
  EXPECT_EQ(snapshot.to_json().value(),
            R"({"settings":{"theme":"light"},"diagnostics":{"version":"0.1.0","platform":"linux",)"
            R"("architecture":"x86_64","database_ready":true,"paths":{"data":"/home/u/.local/share/qellauncher",)"
            R"("config":"/home/u/.config/qellauncher","cache":"/c/café \"q\"\\\u0001",)"
            R"("logs":"/home/u/.local/share/qellauncher/logs",)"
            R"("database":"/home/u/.local/share/qellauncher/launcher.sqlite3"}}})");
  // The diagnostics must read the same on their own as inside the snapshot, so the nested text is
  // rebuilt from its own parts.
  EXPECT_EQ(snapshot.diagnostics.to_json().value(),
            R"({"version":"0.1.0","platform":"linux","architecture":"x86_64","database_ready":true,"paths":)" +
                snapshot.diagnostics.paths.to_json().value() + "}");

  // A path that is not UTF-8 cannot be written, at whatever depth it sits.
  const StartupSnapshot unwritable{storage::Settings{}, Diagnostics{"0.1.0", "linux", "x86_64", false, paths("/c/\xFF")}};
  // The byte FF cannot occur in UTF-8. The three calls start at the snapshot, the diagnostics and
  // the paths, so the error has to pass through two, one and no enclosing levels with its message
  // unchanged.
  for (const auto& failed : {unwritable.to_json(), unwritable.diagnostics.to_json(), unwritable.diagnostics.paths.to_json()}) {
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "path contains invalid UTF-8 characters");
  }
}

TEST(ResultForms, VerificationResult) {
  maintenance::VerificationResult clean;
  // The largest signed value here and the largest unsigned one in the report must come out digit
  // for digit. Passing through a double would round both.
  clean.registry_id = std::numeric_limits<std::int64_t>::max();
  clean.installation_uuid = "0b5b0a3e-2c4f-4d6e-9f1a-7c8d9e0f1a2b";
  clean.release_id = "qel-5.4.0-linux";
  clean.clean = true;
  // The manifest's text is taken from the serialiser itself in the expectation, so this test fixes
  // its place in the record and not its contents.
  clean.manifest = distribution::model::InstallationManifest{};
  clean.report = distribution::recovery::IntegrityReport{std::numeric_limits<std::uint64_t>::max(), 0, {}};
  EXPECT_EQ(base::record::compact(clean),
            R"({"registry_id":9223372036854775807,"installation_uuid":"0b5b0a3e-2c4f-4d6e-9f1a-7c8d9e0f1a2b",)"
            R"("release_id":"qel-5.4.0-linux","clean":true,"manifest":)" +
                base::record::compact(*clean.manifest) +
                R"(,"report":{"checked_files":18446744073709551615,"issue_count":0,"issues":[]},"error":null})");

  // Starts from the clean result, so the manifest stays present and only the fields assigned below
  // differ.
  maintenance::VerificationResult changed = clean;
  changed.registry_id = -3;
  changed.clean = false;
  changed.report = distribution::recovery::IntegrityReport{2, 1, {{"Bin/qel\"Editor\"", "caf\xC3\xA9\t\x7F"}}};
  // The tab is written as the escape \t, but the byte 7F is written raw. It needs an ordinary
  // string literal in the middle of the expectation, because a raw literal would keep \x7F as four
  // characters.
  EXPECT_TRUE(base::record::compact(changed).ends_with(
      R"(,"report":{"checked_files":2,"issue_count":1,"issues":[{"path":"Bin/qel\"Editor\"","detail":"café\t)"
      "\x7F"
      R"("}]},"error":null})"))
      << base::record::compact(changed);
  // The beginning is checked separately because the comparison above covers only the end of the
  // text. It shows that a negative number keeps its sign.
  EXPECT_TRUE(base::record::compact(changed).starts_with(R"({"registry_id":-3,)")) << base::record::compact(changed);

  // The manifest, the report and the clean flag are left untouched, so they show their defaults:
  // null, null and false. Unset fields keep their keys.
  maintenance::VerificationResult failed;
  failed.registry_id = 0;
  failed.installation_uuid = "";
  failed.release_id = "r";
  // The trailing line break must appear in the JSON as the two characters \n, and the quotes
  // around the path must be escaped.
  failed.error = "No such file or directory: \"/d/engines/x\"\n";
  EXPECT_EQ(base::record::compact(failed),
            R"({"registry_id":0,"installation_uuid":"","release_id":"r","clean":false,"manifest":null,)"
            R"("report":null,"error":"No such file or directory: \"/d/engines/x\"\n"})");
}

TEST(ResultForms, DependencyPlan) {
  project_dependencies::DependencyPlan plan;
  plan.approval = std::string(64, 'a');
  // The parts are decoded from stored text, so the expected output below also shows that they
  // survive a round trip, including the pre-release and build parts of the version.
  auto before = base::decode::stored<std::vector<plugin::LockedPlugin>>(
      R"([{"id":"acme.store.core","version":"1.2.3-rc.1+b5","requires":["acme.store.base"]}])");
  ASSERT_TRUE(before) << before.error().display();
  // Covers both forms of a version requirement, a range with two bounds and an exact version, as
  // well as both modes.
  auto requirements = base::decode::stored<std::vector<plugin::PluginDependency>>(
      R"([{"plugin":"acme.store.core","version":{"min_inclusive":"1.0.0","max_exclusive":"2.0.0"},)"
      R"("mode":"required"},{"plugin":"acme.store.base","version":{"exact":"0.1.0"},"mode":"optional"}])");
  ASSERT_TRUE(requirements) << requirements.error().display();
  plan.before = std::move(*before);
  plan.requirements = std::move(*requirements);
  plan.packages.fingerprint = std::string(64, 'f');
  // This is a copy, so clearing plan.before further down leaves the packages as they are.
  plan.packages.plugins = plan.before;
  plan.packages.download_bytes = 9007199254740991;
  plan.packages.installed_bytes = 0;
  // The text stops right after the index key, so each check can add its own ending.
  const std::string body =
      R"({"approval":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
      R"("before":[{"id":"acme.store.core","version":"1.2.3-rc.1+b5","requires":["acme.store.base"]}],)"
      R"("requirements":[{"plugin":"acme.store.core","version":{"min_inclusive":"1.0.0","max_exclusive":"2.0.0"},)"
      R"("mode":"required"},{"plugin":"acme.store.base","version":{"exact":"0.1.0"},"mode":"optional"}],)"
      R"("packages":{"fingerprint":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
      R"("plugins":[{"id":"acme.store.core","version":"1.2.3-rc.1+b5","requires":["acme.store.base"]}],)"
      R"("download_bytes":9007199254740991,"installed_bytes":0},"index":)";
  // An unset index is written as null and its key is kept.
  EXPECT_EQ(project_dependencies::to_json(plan), body + "null}");

  plan.before.clear();
  plan.index = "/d/plugin-environments/p/caf\xC3\xA9 \"1\".json";
  // An empty list is written as [] and not left out. The rest of the expectation reuses body from
  // the requirements key onwards, where the packages still list their plugin. The approval is
  // unchanged too: writing the plan does not recompute it from the contents.
  EXPECT_EQ(project_dependencies::to_json(plan),
            R"({"approval":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","before":[],)" +
                body.substr(body.find(R"("requirements")")) + R"("/d/plugin-environments/p/café \"1\".json"})");
}

}  // namespace
}  // namespace qel::core
