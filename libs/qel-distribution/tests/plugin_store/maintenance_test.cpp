// Pins and maintenance of a real store holding two plugins (render depends on core)
// and a sample, installed from a signed repository.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include "qel/base/record.hpp"
#include "qel/distribution/error.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "child.hpp"
#include "qel/distribution/plugin_store/store.hpp"
#include "store_fixture.hpp"

namespace qel::distribution {
namespace {

namespace stdfs = std::filesystem;
using plugin::store::PackageMaintenanceReport;
using plugin::store::PackageReferences;
using testing::write_file;
using testing::store::build;
using testing::store::Child;
using testing::store::Data;
using testing::store::fetch;

using testing::store::display;

// Every path below `root` with its size and modification time (of a link itself).
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> snapshot(const stdfs::path& root) {
  std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    // lstat describes a link itself, so a link that loops, as one test plants in "pins", still
    // gets an entry instead of failing the walk.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // Only regular files carry a size; directories and links record 0 and are compared by time
    // alone. Adding, renaming or deleting an entry updates the modification time of the directory
    // around it, so equal snapshots also speak against something having been created and removed
    // again in between.
    out[e.path().lexically_relative(root)] = {stdfs::is_regular_file(e.symlink_status()) ? e.file_size() : 0,
                                              st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  // Keys are relative to `root`, so two snapshots of one tree compare directly with ==.
  return out;
}

// The report with its entries by object name.
struct PackageReportView {
  PackageMaintenanceReport report;
  // Tests read this with operator[], which gives an empty list for a name that was never reported.
  // An expected `Reasons{}` therefore does not prove that the object was listed; `names` is there
  // for that.
  std::map<std::string, std::vector<std::string>> reasons;
  // Kept in the order of the report, which the sorted map above would hide.
  std::vector<std::string> names;
};

// The base is constructed first, so `core` and `render` exist when the digests are read from their
// selections. The constructor body then installs both plugins and the sample, so each test starts
// with three current objects. The names are those of the object directories, while the digests are
// those of the signed manifests: a repair gives a new name for the same digest.
struct Store : testing::store::Opened {
  std::string core_digest = core.selection().manifest.sha256;
  std::string render_digest = render.selection().manifest.sha256;
  std::string core_name, render_name, sample_name, sample_digest;
  // Empty by default, so no project keeps anything. A test fills it before calling maintain(),
  // which hands the store a copy through the callback.
  PackageReferences references;

  Store() {
    core_name = install(core).filename();
    render_name = install(render).filename();
    const VerifiedContentPackage sample =
        provider.verified_content_package(content::ContentKind::Sample, "com.example.store", "1.0.0").value();
    sample_digest = sample.target.sha256;
    // install_content() returns a path one level below the object directory, hence parent_path();
    // install() returns the object directory itself.
    sample_name = store.install_content(sample, provider, cache).value().parent_path().filename();
  }

  // With `repair`, an object whose files were altered is replaced by a new one under another name,
  // and the old one stays behind as superseded. With `leases` false the build has no object
  // leases, and the object gets no lease file.
  stdfs::path install(const plugin::VerifiedPluginArtifact& c, bool repair = false, bool leases = true) {
    return store.install(c, fetch(cache, provider, c.artifact.archive.target), build(leases), repair).value();
  }

  Result<PackageReportView> maintain(std::optional<std::string_view> digest, bool apply, std::uint32_t limit);
};

Result<PackageReportView> Store::maintain(std::optional<std::string_view> digest, bool apply, std::uint32_t limit) {
  // The references go in as a callback because the store asks for them itself, after it has
  // checked the arguments; RefusedRuns depends on that order.
  auto report = store.maintain(digest, apply, limit, [this] { return Result<PackageReferences>(references); });
  if (!report) return std::unexpected(std::move(report).error());
  PackageReportView view{std::move(*report), {}, {}};
  // The loop must read `view.report`: the entries were moved out of `report` just above.
  for (const auto& e : view.report.objects) {
    view.reasons[e.object] = e.retained_by;
    view.names.push_back(e.object);
  }
  return view;
}

using Reasons = std::vector<std::string>;

// The base case: nothing is pinned, locked or in use, so only the installed render keeps core.
// Render and the sample have no reason to stay, yet with `apply` false they are merely counted.
TEST(PackageMaintenance, AReportOnlyRunExplainsEveryObjectAndChangesNothing) {
  Store s;
  const auto before = snapshot(s.store.root());
  auto view = s.maintain(std::nullopt, false, 256);
  ASSERT_TRUE(view) << display(view);
  EXPECT_EQ(snapshot(s.store.root()), before);
  std::vector<std::string> sorted{s.core_name, s.render_name, s.sample_name};
  std::ranges::sort(sorted);
  // Comparing the whole list shows that each object is reported once and in name order, whatever
  // order the packages were installed in.
  EXPECT_EQ(view->names, sorted);
  // Render is itself removable here, but as long as it is installed it still retains what it
  // depends on. That is why core's bytes are missing from the reclaimable total below.
  EXPECT_EQ(view->reasons[s.core_name], Reasons{"package_dependency"});
  EXPECT_EQ(view->reasons[s.render_name], Reasons{});
  EXPECT_EQ(view->reasons[s.sample_name], Reasons{});
  EXPECT_TRUE(view->report.removed.empty());
  // render's three files (34 + 29 + 64 bytes) and the sample's two (11 + 8).
  EXPECT_EQ(view->report.reclaimable_bytes, 127u + 19u);

  const auto& sample = *std::ranges::find(view->report.objects, s.sample_name, &plugin::store::PackageMaintenanceEntry::object);
  // Compares the whole record, so a renamed, added or reordered field shows up here. The 19 bytes
  // are the sample's two files, 11 + 8.
  EXPECT_EQ(base::record::compact(sample),
            "{\"object\":\"" + s.sample_name +
                "\",\"name\":\"Store sample\",\"id\":\"com.example.store\",\"version\":\"1.0.0\","
                "\"kind\":\"sample\",\"current\":true,\"digest\":\"" +
                s.sample_digest + "\",\"bytes\":19,\"retained_by\":[]}");
  const std::string json = plugin::store::to_json(view->report);
  EXPECT_EQ(json.substr(0, 12), "{\"objects\":[");
  // 146 is 127 for render plus 19 for the sample. The match runs to the closing brace, so it also
  // fixes the order of the last two fields.
  EXPECT_NE(json.find("],\"removed\":[],\"reclaimable_bytes\":146}"), std::string::npos) << json;
}

// Each source of retention is set up at once, in a different order from the one expected, so the
// lists below show the order of the report and not that of the set-up.
TEST(PackageMaintenance, RetentionReasonsComeInTheirFixedOrder) {
  Store s;
  ASSERT_TRUE(s.store.pin(s.core_digest, true));
  s.references.lock_digests = {s.core_digest, s.render_digest};
  // Environments refer to an object by its directory name, whereas locks and pins refer to a
  // digest. Only this very object is kept by it.
  s.references.environment_roots = {s.sample_name};
  plugin::ProjectPluginRequirements needs;
  needs.plugins.push_back({plugin::PluginId::parse("acme.store.render").value(),
                           {std::nullopt, plugin::Version::parse("1.0.0").value(), std::nullopt, std::nullopt},
                           plugin::DependencyMode::Required,
                           std::nullopt});
  // The plugin entry above names render alone; core is named by this capability, and both end up
  // with "project_requirements".
  needs.required_capabilities = {"acme.store.core"};
  s.references.requirements = {needs};
  // A superseded core object: not current, so neither the lock nor the dependency
  // keeps it, but the pin of its digest does.
  write_file(s.store.root() / "objects" / s.core_name / "share" / "readme.txt", "altered\n");
  // `core_name` keeps pointing to the altered object, while `repaired` is the new current one.
  // They share one digest, so the pin made earlier applies to both.
  const std::string repaired = s.install(s.core, true).filename();

  auto view = s.maintain(std::nullopt, false, 256);
  ASSERT_TRUE(view) << display(view);
  EXPECT_EQ(view->reasons[repaired], (Reasons{"project_lock", "project_requirements", "pin", "package_dependency"}));
  EXPECT_EQ(view->reasons[s.core_name], Reasons{"pin"});
  EXPECT_EQ(view->reasons[s.render_name], (Reasons{"project_lock", "project_requirements"}));
  EXPECT_EQ(view->reasons[s.sample_name], Reasons{"prepared_environment"});
  // Each of the four objects has at least one reason, so nothing counts as reclaimable.
  EXPECT_EQ(view->report.reclaimable_bytes, 0u);
}

// Four objects, of which one may go: the current render has no lease file, the sample's lease is
// held by another process, core is needed by render, and the first render is superseded with
// nothing to keep it.
TEST(PackageMaintenance, ObjectsWithoutALeaseFileOrWithAnActiveHostStay) {
  Store s;
  // An object installed for a build without object leases.
  write_file(s.store.root() / "objects" / s.render_name / "share" / "readme.txt", "altered\n");
  // `render_name` still names the altered object, which was installed with a lease file, so the
  // two renders differ in whether use by a host can be determined.
  const std::string legacy = s.install(s.render, true, false).filename();
  Child host({"hold", (s.store.root() / "leases" / s.sample_name).string(), "shared"});
  // Waiting for this line matters: without it the run could look at the lease before the child
  // holds it, and the sample would be removed.
  ASSERT_EQ(host.line(), "ready");

  auto view = s.maintain(std::nullopt, true, 256);
  ASSERT_TRUE(view) << display(view);
  EXPECT_EQ(view->reasons[legacy], Reasons{"legacy_object"});
  EXPECT_EQ(view->reasons[s.sample_name], Reasons{"active_host"});
  EXPECT_EQ(view->reasons[s.core_name], Reasons{"package_dependency"});
  EXPECT_EQ(view->report.removed, std::vector<std::string>{s.render_name}) << "only the superseded render";
  EXPECT_TRUE(stdfs::exists(s.store.root() / "objects" / legacy));
  EXPECT_TRUE(stdfs::exists(s.store.root() / "objects" / s.sample_name));
  EXPECT_FALSE(stdfs::exists(s.store.root() / "objects" / s.render_name));
  // The lease file goes together with its object.
  EXPECT_FALSE(stdfs::exists(s.store.root() / "leases" / s.render_name));
  // Both render objects have the same digest and so share one record. It belongs to the current
  // object, and deleting the superseded one must leave it alone.
  EXPECT_TRUE(s.store.inventory_record(s.render_digest).value()) << "the current render's record stays";

  // The child has to end before the next run, since its hold on the lease is all that retained the
  // sample.
  EXPECT_EQ(host.finish(), 0);
  view = s.maintain(std::nullopt, false, 256);
  ASSERT_TRUE(view) << display(view);
  EXPECT_EQ(view->reasons[s.sample_name], Reasons{});
}

// The limit bounds what one run deletes, not what it reports. With a limit of 1 and three
// removable objects, one is deleted, but the bytes of all three are counted: 123 for the old core
// with its shortened readme, 127 for render and 19 for the sample.
TEST(PackageMaintenance, ApplyRemovesUpToTheLimitInNameOrderAndCountsEveryRemovable) {
  Store s;
  write_file(s.store.root() / "objects" / s.core_name / "share" / "readme.txt", "altered\n");
  const std::string old_core = s.core_name;
  s.install(s.core, true);
  // Removable: the old core, render and the sample.
  std::vector<std::string> removable{old_core, s.render_name, s.sample_name};
  // Which of the three goes first depends on their digests, so the expected order is computed by
  // sorting.
  std::ranges::sort(removable);
  auto view = s.maintain(std::nullopt, true, 1);
  ASSERT_TRUE(view) << display(view);
  EXPECT_EQ(view->report.removed, std::vector<std::string>{removable[0]});
  EXPECT_EQ(view->report.reclaimable_bytes, 123u + 127u + 19u);
  EXPECT_FALSE(stdfs::exists(s.store.root() / "objects" / removable[0]));
  EXPECT_TRUE(stdfs::exists(s.store.root() / "objects" / removable[1]));
  // A removed object passes through "trash" on its way out; an empty folder shows that the
  // deletion was carried to its end.
  EXPECT_TRUE(stdfs::is_empty(s.store.root() / "trash"));
  // The four are the old core, the repaired core, render and the sample.
  EXPECT_EQ(view->names.size(), 4u) << "removed objects are listed too";

  // Removing the current render or sample deletes its record.
  view = s.maintain(std::nullopt, true, 256);
  ASSERT_TRUE(view) << display(view);
  EXPECT_EQ(s.store.inventory_record(s.render_digest).value(), std::nullopt);
  EXPECT_EQ(s.store.inventory_record(s.sample_digest).value(), std::nullopt);
  // Reasons are settled once per run, so core becomes removable only in a later one. The check
  // also relies on render outliving the run with limit 1: if its name sorted first among the
  // three, core would have lost its dependent before this run.
  EXPECT_TRUE(s.store.inventory_record(s.core_digest).value()) << "render still needed core when the run began";
}

TEST(PackageMaintenance, ATrashLeftoverIsDeletedFirstButNotByARunForOneDigest) {
  Store s;
  // Puts the store in the state of a removal that stopped halfway: the object is already in
  // "trash", and its lease file is still in "leases".
  stdfs::rename(s.store.root() / "objects" / s.sample_name, s.store.root() / "trash" / s.sample_name);
  // A leftover without its lease file is never deleted, nor a stray name.
  stdfs::create_directory(s.store.root() / "trash" / (std::string(64, 'f') + "-0b7c5c3e-4f2a-4d0b-9c1e-2f3a4b5c6d7e"));

  // The limit of 2 leaves room for the leftover as well, so it is the digest, not the limit, that
  // keeps this run from touching it.
  auto one = s.maintain(s.render_digest, true, 2);
  ASSERT_TRUE(one) << display(one);
  EXPECT_EQ(one->report.removed, std::vector<std::string>{s.render_name});
  EXPECT_TRUE(stdfs::exists(s.store.root() / "trash" / s.sample_name));

  auto all = s.maintain(std::nullopt, true, 2);
  ASSERT_TRUE(all) << display(all);
  EXPECT_EQ(all->report.removed[0], s.sample_name);
  // Leftovers count against the same limit. With render gone core is removable too, so the sample
  // and core together just fit.
  EXPECT_LE(all->report.removed.size(), 2u);
  EXPECT_FALSE(stdfs::exists(s.store.root() / "trash" / s.sample_name));
  EXPECT_FALSE(stdfs::exists(s.store.root() / "leases" / s.sample_name));
  EXPECT_TRUE(stdfs::exists(s.store.root() / "trash" / (std::string(64, 'f') + "-0b7c5c3e-4f2a-4d0b-9c1e-2f3a4b5c6d7e")));
}

// Each refusal is paired with its exact message. The store is built up step by step, so later
// checks see what earlier ones left, such as the pin on render.
TEST(PackageMaintenance, RefusedRuns) {
  Store s;
  bool asked = false;
  auto references = [&] {
    asked = true;
    return Result<PackageReferences>(PackageReferences{});
  };
  const std::string arguments = "invalid distribution metadata: expected a package digest and maintenance limit from 1 to 256";
  // 0 and 257 lie directly outside the accepted range of 1 to 256.
  EXPECT_EQ(display(s.store.maintain(std::nullopt, false, 0, references)), arguments);
  EXPECT_EQ(display(s.store.maintain(std::nullopt, false, 257, references)), arguments);
  EXPECT_EQ(display(s.store.maintain(std::string_view("ABC"), false, 1, references)), arguments);
  EXPECT_FALSE(asked) << "arguments are checked before the project list is read";
  EXPECT_EQ(display(s.store.maintain(std::nullopt, false, 1,
                                     [] { return Result<PackageReferences>(std::unexpected(invalid("cannot inspect project registry: gone"))); })),
            "invalid distribution metadata: cannot inspect project registry: gone");

  ASSERT_TRUE(s.store.pin(s.render_digest, true));
  const auto before = snapshot(s.store.root());
  EXPECT_EQ(display(s.maintain(s.render_digest, true, 5)),
            "invalid distribution metadata: package is missing or retained; inspect the removal plan for details");
  // A digest that no installed package has gets the same answer as a retained one.
  EXPECT_EQ(display(s.maintain(std::string(64, '0'), true, 5)),
            "invalid distribution metadata: package is missing or retained; inspect the removal plan for details");
  EXPECT_EQ(snapshot(s.store.root()), before);

  {
    // A shared lease is enough to block even a report-only run, so maintenance needs the store to
    // itself. The block ends the lease before the next checks, which would otherwise fail with
    // this message.
    auto shared = s.store.operation_lease(false);
    EXPECT_EQ(display(s.maintain(std::nullopt, false, 1)),
              "distribution I/O: Resource temporarily unavailable (held by another package store operation)");
  }

  // A staging directory is skipped; a stray file named like an object is not.
  stdfs::create_directory(s.store.root() / "objects" / ".qel-plugin-stage-abc123");
  EXPECT_TRUE(s.maintain(std::nullopt, false, 1));
  // 64 hex digits, a dash and a UUID form the name of an object, so the entry is taken for one and
  // must be a directory.
  const stdfs::path stray = s.store.root() / "objects" / (std::string(64, 'e') + "-0b7c5c3e-4f2a-4d0b-9c1e-2f3a4b5c6d7e");
  write_file(stray, "");
  EXPECT_EQ(display(s.maintain(std::nullopt, false, 1)),
            "invalid distribution metadata: unexpected local plugin path type: " + stray.string());
  stdfs::remove(stray);

  // A descriptor edited in place fails the run.
  const stdfs::path descriptor = s.store.root() / "objects" / s.core_name / "qelPluginArtifact.json";
  // One added space leaves the JSON equivalent but changes its bytes, and with them the digest.
  // The run below asks about render only, yet core's descriptor is verified as well.
  write_file(descriptor, testing::read_file(descriptor) + " ");
  EXPECT_EQ(display(s.maintain(s.render_digest, false, 1)), "target integrity check failed: " + s.core_digest);
}

// A pin that cannot be looked at may be there: the run stops with the failure and its
// path before anything is moved or removed, a trash leftover included. Root reads
// every folder, so the denied look is made by an unprivileged user in a child process;
// a link that loops fails the look for root too.
TEST(PackageMaintenance, APinThatCannotBeLookedAtStopsTheRunWithNothingRemoved) {
  struct Case {
    std::string name;
    bool unprivileged;
  };
  for (const Case& c : {Case{"pins folder the user cannot read", true}, Case{"pin that is a loop of links", false}}) {
    SCOPED_TRACE(c.name);
    Store s;
    // Render and the sample are otherwise removable; the sample waits in "trash".
    stdfs::rename(s.store.root() / "objects" / s.sample_name, s.store.root() / "trash" / s.sample_name);
    const stdfs::path pins = s.store.root() / "pins";
    stdfs::path looked = pins / s.render_digest;
    std::string why;
    if (c.unprivileged) {
      // Objects are examined in name order, so the first pin looked for is that of the lower name.
      // The sample is in "trash" and does not take part. The first 64 characters of an object name
      // are its digest, which is also the name of its pin.
      const std::string first = std::min(s.core_name, s.render_name);
      looked = pins / first.substr(0, 64);
      why = "Permission denied";
      // The whole tree changes owner first, so that the unprivileged child can work in the store
      // and the closed "pins" folder is the one thing that stops it.
      testing::give_to_unprivileged(s.data.dir.path());
      stdfs::permissions(pins, stdfs::perms::none);
    } else {
      // A link to itself cannot be resolved by any user, so this case needs no change of user.
      stdfs::create_symlink(looked, looked);
      why = "Too many levels of symbolic links";
    }
    // Taken after the set-up, so that only changes made by the run itself can make the comparison
    // fail.
    const auto before = snapshot(s.store.root());
    const std::string result = testing::in_child([&] { return display(s.maintain(std::nullopt, true, 256)); },
                                                 {.soft_descriptors = std::nullopt, .unprivileged = c.unprivileged});
    EXPECT_EQ(result, "distribution I/O: " + why + ": " + looked.string());
    EXPECT_EQ(snapshot(s.store.root()), before);
  }
}

// A user's folder mounted inside an unretained object, or a file system of its own
// inside a leftover in "trash": the run refuses with the mount's path before it moves
// or deletes anything, the record of the object included, and the mounted content stays.
TEST(PackageMaintenance, AMountInsideAnObjectStopsTheRunWithNothingRemoved) {
  struct Case {
    std::string name;
    bool leftover;  // the object waits in "trash"
  };
  // The two cases cover both places a run deletes from. The mounts differ too: a bind mount may
  // share the device of the store, while a tmpfs has a device of its own.
  for (const Case& c :
       {Case{"bind mount in an object", false}, Case{"tmpfs in a leftover", true}}) {
    SCOPED_TRACE(c.name);
    Store s;
    const stdfs::path root = s.store.root();
    const stdfs::path user = s.data.dir / "user";
    stdfs::create_directories(user / "projects");
    write_file(user / "projects" / "game", "work");
    stdfs::path at = root / "objects" / s.render_name / "share" / "user";
    if (c.leftover) {
      stdfs::rename(root / "objects" / s.sample_name, root / "trash" / s.sample_name);
      at = root / "trash" / s.sample_name / "scratch";
    }
    stdfs::create_directories(at);
    // The mount is made in the child's private mount namespace, so it is visible there only and
    // goes away with the child. For that reason the snapshots and the look at the record are made
    // inside the child too, and what they find is appended to the returned text.
    const std::string result = testing::in_child(
        [&]() -> std::string {
          const int mounted = c.leftover
                                  ? ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m")
                                  : ::mount(user.c_str(), at.c_str(), nullptr, MS_BIND, nullptr);
          // Returned as the result, so a system that does not permit the mount fails the
          // comparison below with its own reason.
          if (mounted != 0) return std::string("cannot mount: ") + std::strerror(errno);
          if (c.leftover) write_file(at / "held", "tmp");
          const auto before = snapshot(root);
          const auto users = snapshot(user);
          // Only a run without a digest looks at leftovers, so the tmpfs case passes none; the
          // other case asks for exactly the object that holds the mount.
          std::string out = display(s.maintain(
              c.leftover ? std::nullopt : std::optional<std::string_view>(s.render_digest), true,
              256));
          if (snapshot(root) != before) out += " (the store changed)";
          if (snapshot(user) != users) out += " (the user's folder changed)";
          if (!s.store.inventory_record(s.render_digest).value()) out += " (the record went)";
          return out;
        },
        {.soft_descriptors = std::nullopt, .unprivileged = false, .private_mounts = true});
    EXPECT_EQ(result, "invalid distribution metadata: mount point inside the tree to remove: " +
                          at.string());
    // Read by the parent through the folder's own path, outside the mount.
    EXPECT_EQ(testing::read_file(user / "projects" / "game"), "work");
  }
}

// A lease file that cannot be opened says nothing of a host using the object: the run
// stops with the failure and the lease file's path, and the object stays.
TEST(PackageMaintenance, ALeaseFileThatIsALoopOfLinksStopsTheRun) {
  Store s;
  const stdfs::path lease = s.store.root() / "leases" / s.render_name;
  stdfs::remove(lease);
  stdfs::create_symlink(lease, lease);
  EXPECT_EQ(display(s.maintain(s.render_digest, true, 256)),
            "distribution I/O: Too many levels of symbolic links: " + lease.string());
  EXPECT_TRUE(stdfs::is_directory(s.store.root() / "objects" / s.render_name));
}

TEST(PackageMaintenance, AtMostTenThousandEntriesOfObjectsAreInspected) {
  Data data;
  const PluginPackageStore store = data.store();
  auto run = [&] { return store.maintain(std::nullopt, false, 1, [] { return Result<PackageReferences>(); }); };
  // Entries with a staging name are skipped as objects but still count towards the inspection
  // limit, which makes them a cheap way to reach it: 10,000 are accepted, and the one added below
  // is refused.
  for (int i = 0; i < 10'000; ++i) write_file(store.root() / "objects" / (".qel-content-stage-" + std::to_string(i)), "");
  EXPECT_TRUE(run()) << display(run());
  write_file(store.root() / "objects" / "one-more", "");
  EXPECT_EQ(display(run()), "invalid distribution metadata: package store exceeds the maintenance inspection limit");
}

TEST(PackagePins, PinningAndUnpinning) {
  Store s;
  const stdfs::path pin = s.store.root() / "pins" / s.core_digest;
  ASSERT_TRUE(s.store.pin(s.core_digest, true));
  // Pinning twice and unpinning twice both succeed, so a caller need not look at the present state
  // first.
  ASSERT_TRUE(s.store.pin(s.core_digest, true));
  EXPECT_TRUE(stdfs::is_regular_file(pin));
  // The name of the file carries the digest; its content is empty.
  EXPECT_EQ(stdfs::file_size(pin), 0u);
  ASSERT_TRUE(s.store.pin(s.core_digest, false));
  ASSERT_TRUE(s.store.pin(s.core_digest, false));
  EXPECT_FALSE(stdfs::exists(pin));

  // Well-formed but not installed, unlike "9" below, which is refused for its shape before any
  // record matters.
  const std::string unknown(64, '9');
  EXPECT_TRUE(s.store.pin(unknown, false)) << "unpinning needs no record";
  EXPECT_EQ(display(s.store.pin(unknown, true)), "invalid distribution metadata: only installed packages can be pinned.");
  EXPECT_EQ(display(s.store.pin("9", true)), "invalid distribution metadata: invalid package digest");
  {
    auto shared = s.store.operation_lease(false);
    EXPECT_EQ(display(s.store.pin(s.core_digest, true)),
              "distribution I/O: Resource temporarily unavailable (held by another package store operation)");
  }

  // A pin that is a link still retains (maintenance follows it) but cannot be removed.
  write_file(s.data.dir / "pin-target", "");
  // The link leads to an existing file, so following it succeeds; a link that cannot be followed
  // stops the run instead, as tested above.
  stdfs::create_symlink(s.data.dir / "pin-target", s.store.root() / "pins" / s.sample_digest);
  auto view = s.maintain(std::nullopt, false, 1);
  ASSERT_TRUE(view) << display(view);
  EXPECT_EQ(view->reasons[s.sample_name], Reasons{"pin"});
  EXPECT_EQ(display(s.store.pin(s.sample_digest, false)),
            "invalid distribution metadata: unexpected local plugin path type: " +
                (s.store.root() / "pins" / s.sample_digest).string());
}

}  // namespace
}  // namespace qel::distribution
