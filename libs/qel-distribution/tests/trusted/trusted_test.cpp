// Trusted roots, trust state and the local trusted provider.
#include "qel/distribution/trusted/trusted.hpp"
#include "qel/distribution/error.hpp"
#include "tuf/client.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tuf_fixtures.hpp"

namespace qel::distribution {
namespace {

using testing::display;
using testing::read_file;
using testing::scenario;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The whole refusal when a trust state's lock is already held. Its middle part is the system's own
// text for EAGAIN, so the comparison depends on the wording of the C library. The same text is
// expected from this process and from the command-line driver.
constexpr const char* kInUse =
    "invalid distribution metadata: trusted provider state is in use: Resource temporarily "
    "unavailable (held by another operation on this repository)";

// A root file provisioned outside the repository, and a trust base.
struct Local {
  // Declared first so that it exists before the paths derived from it. Tests declare the Local
  // before the provider they open, so the provider is destroyed while this directory still stands.
  TempDir dir;
  // Points into the scenario itself, not at a copy. A test that adds or removes repository files
  // has to copy the tree first.
  fs::path repository;
  // A private copy, so a test can overwrite it without touching the scenario.
  fs::path root;
  // Not created here: opening a provider makes the missing levels, and a test that needs the
  // directory earlier creates it.
  fs::path base;

  // The scenario must hold "repo-1" with "root.json" beside it rather than inside it, since a root
  // within the repository is refused. A failed copy throws and ends the test.
  explicit Local(const char* name = "consistent-ed25519") {
    repository = scenario(name) / "repo-1";
    root = dir / "root.json";
    fs::copy_file(scenario(name) / "root.json", root);
    base = dir / "data" / "distribution-trust";
  }
  // Uses the same three paths on every call, so calls compete for one trust state: while a
  // returned provider lives, the next call fails with kInUse.
  std::expected<TrustedProvider, DistributionError> open() const {
    return TrustedProvider::open(repository, root, base);
  }
};

// Both ends of the size range are tried: 1,048,576 bytes is accepted and one byte more is refused,
// as is an empty file. What is not a regular file gets another message, whatever its size.
TEST(TrustedRoot, ReadsRegularFilesOfOneToOneMebibyte) {
  TempDir dir;
  write_file(dir / "exact", std::string(1'048'576, 'r'));
  write_file(dir / "over", std::string(1'048'577, 'r'));
  write_file(dir / "empty", "");
  fs::create_directory(dir / "directory");
  // Links are judged by what they lead to: "link" reads like "exact", while "link-to-directory"
  // and "dangling" are refused like a directory and a missing file.
  fs::create_symlink(dir / "exact", dir / "link");
  fs::create_symlink(dir / "directory", dir / "link-to-directory");
  fs::create_symlink(dir / "gone", dir / "dangling");
  // A plain open of a FIFO for reading waits until a writer appears, and none ever does here. If
  // the reader waited on it, this test would hang instead of failing.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(testing::value_of(trusted::read_root(dir / "exact")).size(), 1'048'576u);
  EXPECT_EQ(testing::value_of(trusted::read_root(dir / "link")).size(), 1'048'576u);
  for (const char* name : {"over", "empty"}) {
    EXPECT_EQ(display(trusted::read_root(dir / name)),
              "invalid distribution metadata: invalid trusted root size");
  }
  for (const char* name : {"directory", "link-to-directory", "dangling", "missing", "fifo"}) {
    EXPECT_EQ(display(trusted::read_root(dir / name)),
              "invalid distribution metadata: trusted root must be a regular file")
        << name;
  }
  // Done after the reads above, since "exact" is also what "link" leads to.
  fs::permissions(dir / "exact", fs::perms::none);
  // As a user (root reads every file).
  ::chmod(dir.path().c_str(), 0755);
  const std::string unreadable = testing::in_child(
      [&] {
        // Only a string comes back from the child, so the outcome is reduced to one there: "Io"
        // for the expected kind, and otherwise a text that explains the mismatch.
        auto read = trusted::read_root(dir / "exact");
        if (read) return std::string("read");
        return read.error().kind() == DistributionError::Kind::Io ? std::string("Io") : read.error().display();
      },
      {.soft_descriptors = std::nullopt, .unprivileged = true});
  EXPECT_EQ(unreadable, "Io");
}

// The user chose the root file, so what is wrong with it names it: a file that
// cannot be read (as a user: root reads every file), and one that is not a root.
TEST(TrustedRoot, ReadAndParseFailuresNameTheFile) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path unreadable = dir / "unreadable.json";
  // The bytes are a valid root, so the missing permission is the only thing that can make the read
  // fail.
  write_file(unreadable, read_file(scenario("consistent-ed25519") / "root.json"));
  ::chmod(unreadable.c_str(), 0);
  const std::string read = testing::in_child(
      [&] { return display(trusted::read_root(unreadable)); },
      {.soft_descriptors = std::nullopt, .unprivileged = true});
  EXPECT_EQ(read, "distribution I/O: Permission denied: " + unreadable.string());

  // The failure text is appended to the root's path. In "this is not json" the "t" could begin the
  // word true, and the "h" at column 2 rules that out, hence the position reported.
  struct Case {
    const char* bytes;
    const char* failure;
  } cases[] = {
      {"this is not json", ": not valid JSON: expected ident at line 1 column 2"},
      {"{\"signed\": {}, \"signatures\": []}", ": field \"_type\" is missing"},
  };
  for (const auto& c : cases) {
    // A fresh Local for each row gives it a root copy to overwrite and a trust base that no
    // earlier row has used.
    Local s;
    write_file(s.root, c.bytes);
    auto provider = s.open();
    ASSERT_FALSE(provider) << c.bytes;
    EXPECT_EQ(provider.error().display(),
              "TUF verification failed: trusted root " + s.root.string() + c.failure);
  }
}

// The digest of "abc" is the published SHA-256 test vector, so the expected value is independent
// of the code under test. It also fixes the form: 64 lower-case hexadecimal digits, which later
// serve as a directory name.
TEST(TrustedRoot, IdentityIsTheSha256OfTheBytes) {
  EXPECT_EQ(trusted::root_identity("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The rows fix the order of the checks. The host is compared after parsing, so capitals and ":443"
// still mean the official origin. A different port, an added path or a trailing dot on the host is
// refused next, even with no anchor present. Only then does the anchor count: absent, different
// from the root's digest, or equal to it. Other hosts, including a subdomain, pass without an
// anchor.
TEST(TrustedRoot, OfficialOriginIsRefused) {
  const std::string official(trusted::kOfficialOrigin);
  const std::string host(trusted::kOfficialHost);
  const std::string root = "root bytes";
  // Computed from the same bytes that are passed as the root, so exactly one row has a matching
  // anchor.
  const std::string anchor = trusted::root_identity(root);
  const char* no_anchor =
      "invalid distribution metadata: this Launcher build has no provisioned production trust "
      "anchor";
  const char* alternate =
      "invalid distribution metadata: use the official QEL distribution origin without an "
      "alternate port or path";
  struct Case {
    std::string url;
    std::optional<std::string> anchor;
    const char* display;
  } cases[] = {
      {official, std::nullopt, no_anchor},
      {"https://DISTRIBUTION.QEL-Technologies.com/", std::nullopt, no_anchor},
      {"https://" + host + ":443/", std::nullopt, no_anchor},
      {"https://" + host + "./", std::nullopt, alternate},
      {"https://" + host + ":8443/", std::nullopt, alternate},
      {official + "repo/", std::nullopt, alternate},
      {official, std::string(64, '0'),
       "invalid distribution metadata: the supplied root does not match the QEL production trust "
       "anchor"},
      {official, anchor, "(success)"},
      {"https://mirror.example:8443/any/path/", std::nullopt, "(success)"},
      {"https://sub." + host + "/", std::nullopt, "(success)"},
      {"file:///srv/repo/", std::nullopt, "(success)"},
  };
  for (const auto& c : cases) {
    auto url = url::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    // The optional string becomes an optional view into the row, which outlives the call. An empty
    // optional stands for a build with no anchor, which differs from an anchor that does not
    // match.
    auto result = trusted::verify_official_root(
        *url, root, c.anchor ? std::optional<std::string_view>(*c.anchor) : std::nullopt);
    EXPECT_EQ(display(result), c.display) << c.url;
  }

  // The same refusal through the public entry point. The root file is present and valid, so the
  // official origin is the only reason left to refuse.
  TempDir dir;
  fs::copy_file(scenario("consistent-ed25519") / "root.json", dir / "root.json");
  EXPECT_EQ(display(TrustedProvider::open_https(official, dir / "root.json", dir / "trust")),
            no_anchor);
  EXPECT_FALSE(fs::exists(dir / "trust")) << "refused before any trust state exists";
  // Both the missing slash and the missing root file are wrong here, and the URL is what gets
  // reported, so it is checked first. With the slash added below, the same missing file is
  // reported instead.
  EXPECT_EQ(
      display(TrustedProvider::open_https("https://h/repo", dir / "missing.json", dir / "trust")),
      "invalid distribution metadata: repository URL must be HTTPS with a trailing slash and "
      "no credentials, query, or fragment");
  EXPECT_EQ(
      display(TrustedProvider::open_https("https://h/repo/", dir / "missing.json", dir / "trust")),
      "invalid distribution metadata: trusted root must be a regular file");
}

// The directory is reached through a link, and the URL names the place it resolves to: "link/c"
// becomes "a%20b/c/", with the space escaped and a closing slash added. The expected text uses the
// temporary path as it stands, so that path must already be canonical and need no escaping.
TEST(TrustedRoot, DirectoryUrlOfTheCanonicalDirectory) {
  TempDir dir;
  fs::create_directories(dir / "a b" / "c");
  fs::create_symlink(dir / "a b", dir / "link");
  EXPECT_EQ(*trusted::directory_url(dir / "link" / "c"),
            "file://" + dir.path().string() + "/a%20b/c/");
  write_file(dir / "file", "x");
  // A file resolves without trouble and is refused for not being a directory. A missing path
  // already fails while being resolved, so it carries the system's message and the path.
  EXPECT_EQ(display(trusted::directory_url(dir / "file")),
            "invalid distribution metadata: TUF repository directory does not exist");
  EXPECT_EQ(display(trusted::directory_url(dir / "missing")),
            "distribution I/O: No such file or directory: " + (dir / "missing").string());
}

// Fixes the layout of the trust state: a directory named after the root's digest, with the lock
// file and the "metadata" datastore inside. State therefore belongs to the root's bytes, not to
// the repository's location.
TEST(TrustedProvider, OpensALocalRepositoryIntoItsTrustState) {
  Local s;
  auto provider = s.open();
  ASSERT_TRUE(provider) << provider.error().display();
  const std::string identity = trusted::root_identity(read_file(s.root));
  EXPECT_EQ(provider->root_identity(), identity);
  const fs::path state = s.base / identity;
  EXPECT_TRUE(fs::is_regular_file(state / "provider.lock"));
  EXPECT_TRUE(fs::is_regular_file(state / "metadata" / "timestamp.json"));
  EXPECT_EQ(provider->targets(), *trusted::directory_url(s.repository / "targets"));
  // The closing slash matters because target names are resolved against this URL; without it the
  // "targets" segment itself would be replaced.
  EXPECT_TRUE(provider->targets().starts_with("file:///") &&
              provider->targets().ends_with("/targets/"));
  EXPECT_TRUE(provider->consistent_snapshot());
}

// The client asks for a target by its plain consistent-snapshot name (the digest in
// front of the whole name); only the repository transport, once the provider has set
// its flag from the loaded root, turns that into the stored name. If the flag were
// never set, no target of a consistent repository could be read.
TEST(TrustedProvider, ReadsConsistentSnapshotTargetsFromTheirStoredFiles) {
  Local s;
  auto provider = s.open();
  ASSERT_TRUE(provider) << provider.error().display();
  ASSERT_TRUE(provider->consistent_snapshot());
  auto target = provider->signed_target("catalog/stable.json");
  ASSERT_TRUE(target) << target.error().display();
  const fs::path targets = s.repository / "targets";
  EXPECT_FALSE(fs::exists(targets / "catalog" / "stable.json"));
  // With digest D in front of the whole name, the request is "D.catalog/stable.json", which would
  // need a directory "D.catalog". Its absence, and that of the plain name above, means the read
  // below can succeed only through the rewritten name "catalog/D.stable.json".
  EXPECT_FALSE(fs::exists(targets / (target->sha256 + ".catalog")));
  EXPECT_TRUE(fs::exists(targets / "catalog" / (target->sha256 + ".stable.json")));
  auto bytes = provider->read_target(*target, 1 << 20);
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(*bytes, read_file(targets / "catalog" / (target->sha256 + ".stable.json")));
}

// The first provider stays alive through the refusals that follow, and its lifetime is what holds
// the lock.
TEST(TrustedProvider, OneOpenProviderPerRootEvenInOneProcess) {
  Local s;
  auto first = s.open();
  ASSERT_TRUE(first) << first.error().display();
  // The same bytes from another path are the same root.
  fs::copy_file(s.root, s.dir / "copy.json");
  // The root's path differs but its digest does not, so this call arrives at the same state
  // directory and finds the lock taken.
  auto busy = TrustedProvider::open(s.repository, s.dir / "copy.json", s.base);
  EXPECT_EQ(display(busy), kInUse);
  // Another process fails the same way, at once.
  auto child = testing::run(
      {QEL_QELREPO, "targets", s.repository.string(), s.root.string(), s.base.string()});
  EXPECT_EQ(child.status, 1);
  // The driver's "targets" command reports its failure on standard output, while its "read"
  // command uses standard error.
  EXPECT_EQ(child.out, std::string(kInUse) + "\n");
  // A different root has its own state.
  Local other("plain-ed25519");
  // Opens under the same base while the first lock is held, since the digest selects another
  // directory. The provider is a temporary, so its lock goes at the end of the statement.
  EXPECT_TRUE(TrustedProvider::open(other.repository, other.root, s.base));

  *first = std::move(*first);  // moving keeps the lock
  // The line above moves the provider onto itself, which must neither release the lock nor lose
  // track of it.
  EXPECT_EQ(display(s.open()), kInUse);
  // Assigning an error destroys the provider held in the expected, and that releases the lock. The
  // error's text plays no part.
  first = std::unexpected(invalid("dropped"));
  auto again = s.open();
  EXPECT_TRUE(again) << again.error().display();
  EXPECT_TRUE(fs::exists(s.base / trusted::root_identity(read_file(s.root)) / "provider.lock"));
}

TEST(TrustedProvider, RefusesAStateDirectoryThatLeadsElsewhere) {
  Local s;
  const std::string identity = trusted::root_identity(read_file(s.root));
  fs::create_directories(s.base);
  fs::create_directories(s.dir / "elsewhere");
  // The link sits exactly where the state directory for this root belongs and leads to a real
  // directory, so following it would work. The open has to refuse because it is a link.
  fs::create_directory_symlink(s.dir / "elsewhere", s.base / identity);
  EXPECT_EQ(display(s.open()), "invalid distribution metadata: invalid trusted state directory");
  // No lock file was created through the link, so the refusal came before the first write.
  EXPECT_FALSE(fs::exists(s.dir / "elsewhere" / "provider.lock"));
}

// Each repository lacks something different: "plain" has a file in place of its targets directory,
// "no-targets" lacks that directory, and "empty" lacks both parts. "empty" is reported by its
// metadata path, so metadata is looked at before targets.
TEST(TrustedProvider, RefusesRepositoryLayoutsBeforeTouchingTrustState) {
  TempDir dir;
  const fs::path root = dir / "root.json";
  fs::copy_file(scenario("consistent-ed25519") / "root.json", root);
  const fs::path base = dir / "trust";
  fs::create_directories(dir / "plain" / "metadata");
  write_file(dir / "plain" / "targets", "a file");
  fs::create_directories(dir / "no-targets" / "metadata");
  fs::create_directories(dir / "empty");
  // A missing part is named by its path, as the repository resolves it.
  const fs::path real = fs::canonical(dir.path());
  const std::string gone = "distribution I/O: No such file or directory: ";
  // Paths inside an existing repository appear in resolved form, under "real". The "missing" row
  // keeps the path as given, because a path that does not exist cannot be resolved.
  struct Case {
    const char* repository;
    std::string display;
  } cases[] = {
      {"plain", "invalid distribution metadata: TUF repository directory does not exist"},
      {"no-targets", gone + (real / "no-targets" / "targets").string()},
      {"empty", gone + (real / "empty" / "metadata").string()},
      {"missing", gone + (dir / "missing").string()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display(TrustedProvider::open(dir / c.repository, root, base)), c.display);
    // Checked after each row, so the row that first creates the trust base is the one named.
    EXPECT_FALSE(fs::exists(base)) << c.repository;
  }
  // The layout is bad and the root file is missing; the root is what gets reported, so it is read
  // before the layout is checked.
  EXPECT_EQ(display(TrustedProvider::open(dir / "plain", dir / "missing.json", base)),
            "invalid distribution metadata: trusted root must be a regular file");
}

// A root or trust state inside the repository could be replaced along with it, so both must lie
// outside. The tree is copied because this test puts a file into it.
TEST(TrustedProvider, KeepsRootAndStateOutsideTheRepository) {
  TempDir dir;
  testing::copy_tree(scenario("consistent-ed25519") / "repo-1", dir / "repo");
  fs::copy_file(scenario("consistent-ed25519") / "root.json", dir / "repo" / "root.json");
  fs::create_symlink(dir / "repo" / "root.json", dir / "link.json");
  const char* inside =
      "invalid distribution metadata: trusted root must be provisioned outside the distribution "
      "repository";
  EXPECT_EQ(display(TrustedProvider::open(dir / "repo", dir / "repo" / "root.json", dir / "trust")),
            inside);
  // The link itself lies outside the repository but leads to the file inside, so the resolved
  // location is what decides.
  EXPECT_EQ(display(TrustedProvider::open(dir / "repo", dir / "link.json", dir / "trust")), inside);
  fs::copy_file(dir / "repo" / "root.json", dir / "root.json");
  // The root is now acceptable, which leaves the state's place as the only reason to refuse. This
  // test has not created that directory, so the check has to work on a path that need not exist
  // yet.
  EXPECT_EQ(
      display(
          TrustedProvider::open(dir / "repo", dir / "root.json", dir / "repo" / "data" / "trust")),
      "invalid distribution metadata: trusted state must be outside the distribution repository");
  // The same repository and root open once the state lies beside the repository, so the refusals
  // above came from the locations alone.
  EXPECT_TRUE(TrustedProvider::open(dir / "repo", dir / "root.json", dir / "trust"));
}

TEST(TrustedProvider, ClientFailuresAreTrustFailures) {
  Local s("expired-timestamp");
  auto provider = s.open();
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().kind(), DistributionError::Kind::Trust);
  // Only the start is compared, because the expiry time that follows belongs to the fixture.
  EXPECT_TRUE(provider.error().display().starts_with(
      "TUF verification failed: timestamp.json: timestamp metadata version 1 expired at "))
      << provider.error().display();
  // The lock was released with the failure.
  EXPECT_FALSE(s.open().error().display().starts_with(kInUse));
}

// A verified copy the datastore cannot store (a full disk, on a small file system of
// its own in a private mount namespace) is still told as the client tells it, a trust
// failure with its text, and keeps the system's failure as itself for its cause.
TEST(TrustedProvider, AStoreThatFailsKeepsTheSystemsFailure) {
  Local s;
  // The mount point has to exist before the child mounts over it.
  fs::create_directories(s.base);
  // The mount is made in the child's private namespace, so the parent never sees the small file
  // system. The child returns a sentence for each way the check can go wrong, and the provider's
  // own message only when every check passed.
  const std::string result = testing::in_child(
      [&]() -> std::string {
        if (::mount("tmpfs", s.base.c_str(), "tmpfs", 0, "size=256k") != 0)
          return std::string("cannot mount: ") + std::strerror(errno);
        {
          // The inner scope closes the file before the provider is opened, so the space is taken
          // by then. 256 KiB holds at most 64 blocks of 4096 bytes, and the loop ends when a write
          // fails.
          std::ofstream filler(s.base / "filler", std::ios::binary);
          const std::string block(4096, 'f');
          while (filler.write(block.data(), block.size())) {
          }
        }
        auto provider = s.open();
        if (provider) return "opened on a full disk";
        const auto* trust = provider.error().get<TrustFailure>();
        if (!trust) return "not a trust failure: " + provider.error().display();
        if (!trust->cause) return "no cause: " + provider.error().display();
        // The cause must still carry the number ENOSPC, not just a text that mentions it, so
        // callers can tell a full disk from other failures.
        if (trust->cause->errno_value() != ENOSPC) return "another cause: " + trust->cause->display();
        if (provider.error().source() != trust->cause->display()) return "another source";
        return provider.error().display();
      },
      {.soft_descriptors = std::nullopt, .unprivileged = false, .private_mounts = true});
  // The child's diagnostic sentences do not begin with this prefix, so any of them fails here and
  // is printed.
  EXPECT_TRUE(result.starts_with("TUF verification failed: ")) << result;
  // Shows that the open got past its lock and its fetch and failed at storing the copy.
  EXPECT_NE(result.find("cannot be stored in the datastore"), std::string::npos) << result;
  EXPECT_NE(result.find(std::strerror(ENOSPC)), std::string::npos) << result;
}

TEST(SignedTargets, TargetsOfTheTopLevelMetadata) {
  Local s;
  auto provider = s.open();
  ASSERT_TRUE(provider) << provider.error().display();
  const std::string catalog = "{\"channel\":\"stable\",\"releases\":[]}\n";
  auto target = provider->signed_target("catalog/stable.json");
  ASSERT_TRUE(target);
  // The expected size and digest are computed from the literal above: 35 bytes and their SHA-256.
  // root_identity serves here as a plain digest function.
  EXPECT_EQ(*target, (model::Target{"catalog/stable.json", catalog.size(),
                                    trusted::root_identity(catalog)}));
  EXPECT_EQ(
      display(provider->signed_target("nope.txt")),
      "invalid distribution metadata: target is absent from top-level signed metadata: nope.txt");
  // Delegated names are never looked for.
  EXPECT_EQ(display(provider->signed_target("projects/a.txt")),
            "invalid distribution metadata: target is absent from top-level signed metadata: "
            "projects/a.txt");
  // The name is refused for its form before it is looked up, so the answer is not that the target
  // is absent.
  EXPECT_EQ(display(provider->signed_target("../catalog/stable.json")),
            "invalid distribution metadata: unsafe relative path: ../catalog/stable.json");

  EXPECT_TRUE(provider->require_signed_target(*target));
  // One field is changed at a time, the size by one byte and then the digest, so each comparison
  // is shown to matter by itself.
  for (auto changed : {model::Target{target->path, target->size + 1, target->sha256},
                       model::Target{target->path, target->size, std::string(64, 'a')}}) {
    EXPECT_EQ(display(provider->require_signed_target(changed)),
              "target integrity check failed: catalog/stable.json");
  }
}

// Unusable entries do not stop the repository from opening. They are refused when asked for, and
// "good.bin" from the same metadata still resolves.
TEST(SignedTargets, RefusesSignedEntriesNoTargetCanHold) {
  Local s("bad-targets");
  auto provider = s.open();
  ASSERT_TRUE(provider) << provider.error().display();
  EXPECT_TRUE(provider->signed_target("good.bin"));
  for (const char* name : {"short-digest.bin", "huge.bin"}) {
    EXPECT_EQ(display(provider->signed_target(name)),
              "invalid distribution metadata: invalid target size or SHA-256")
        << name;
  }
}

TEST(SignedTargets, SelectionsAreSortedAndBounded) {
  Local s("many-targets");
  auto provider = s.open();
  ASSERT_TRUE(provider) << provider.error().display();
  // Artifacts 1, 51, 101, ... live under build-1: 300 of them.
  auto all = provider->signed_targets("plugins/artifacts/build-1/", "/payload.zip", 300);
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 300u);
  // Paths are ordered as text, not by number. "/" sorts before "0", so "artifact-1/" comes first,
  // and "artifact-10001" follows it ahead of "artifact-101" and "artifact-51".
  EXPECT_EQ((*all)[0].path, "plugins/artifacts/build-1/artifact-1/payload.zip");
  EXPECT_EQ((*all)[1].path, "plugins/artifacts/build-1/artifact-10001/payload.zip");
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
  // The limit is inclusive: 300 matches pass at 300, and at 299 the call fails instead of
  // returning a shortened list.
  EXPECT_EQ(display(provider->signed_targets("plugins/artifacts/build-1/", "/payload.zip", 299)),
            "invalid distribution metadata: signed target selection exceeds its count limit");
  // No match is an empty success, even with a limit of zero.
  EXPECT_TRUE(testing::value_of(provider->signed_targets("nothing/", "", 0)).empty());
}

TEST(SignedTargets, ReadsDocumentsUnderACap) {
  Local s;
  auto provider = s.open();
  ASSERT_TRUE(provider) << provider.error().display();
  auto target = *provider->signed_target("catalog/stable.json");
  // The cap is inclusive as well: a document of exactly that size is read, and a cap one byte
  // lower refuses it. An empty target can be read under a cap of zero.
  EXPECT_EQ(*provider->read_target(target, target.size),
            "{\"channel\":\"stable\",\"releases\":[]}\n");
  EXPECT_EQ(display(provider->read_target(target, target.size - 1)),
            "invalid distribution metadata: signed target exceeds metadata size limit");
  EXPECT_EQ(*provider->read_target(*provider->signed_target("empty.bin"), 0), "");
  // The caller's target is compared with the signed entry, so a descriptor with another digest is
  // refused although the stored file is intact.
  EXPECT_EQ(
      display(provider->read_target({target.path, target.size, std::string(64, '0')}, 1 << 20)),
      "target integrity check failed: catalog/stable.json");

  Local bad("bad-targets");
  auto tampered = bad.open();
  ASSERT_TRUE(tampered) << tampered.error().display();
  // The stored bytes have the signed length, so a size check cannot notice the change and only the
  // hash can.
  auto same = *tampered->signed_target("same-length.bin");
  auto result = tampered->read_target(same, 1 << 20);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), DistributionError::Kind::Trust);
  // The bytes arrived and failed the signed hash: the client refused them.
  EXPECT_TRUE(result.error().display().ends_with(
      "/targets/same-length.bin: target same-length.bin: sha256 hash of the received bytes does "
      "not match targets.json"))
      << result.error().display();
  // A failure leaves the provider usable.
  EXPECT_TRUE(tampered->read_target(*tampered->signed_target("good.bin"), 100));
}

TEST(SignedTargets, RefusesOversizedDocumentsBeforeFetching) {
  TempDir dir;
  testing::copy_tree(scenario("consistent-ed25519") / "repo-1", dir / "repo");
  fs::copy_file(scenario("consistent-ed25519") / "root.json", dir / "root.json");
  // With the file gone, any attempt to fetch it fails. This lets the next two reads tell a refusal
  // by size from a failed fetch.
  fs::remove_all(dir / "repo" / "targets" / "archives");
  auto provider = TrustedProvider::open(dir / "repo", dir / "root.json", dir / "trust");
  ASSERT_TRUE(provider) << provider.error().display();
  auto archive = *provider->signed_target("archives/engine.zip");
  // The size message appears although the file is missing, so the decision rests on the signed
  // size and is made before the fetch. With a cap that fits, the missing file is what fails.
  EXPECT_EQ(display(provider->read_target(archive, archive.size - 1)),
            "invalid distribution metadata: signed target exceeds metadata size limit");
  auto missing = provider->read_target(archive, archive.size);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DistributionError::Kind::Trust);
  // Nothing arrived at all: a fetch failure, not a refusal of bytes.
  EXPECT_EQ(missing.error().display().find("hash of the received bytes"), std::string::npos)
      << missing.error().display();
}

TEST(Qelrepo, ListsAndReadsTargets) {
  Local s;
  // The driver runs as a child and has exited when this returns, so its lock is free for the
  // provider opened below.
  auto listed = testing::run(
      {QEL_QELREPO, "targets", s.repository.string(), s.root.string(), s.base.string()});
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  const std::string catalog = "{\"channel\":\"stable\",\"releases\":[]}\n";
  std::string expected;
  {
    // Kept in its own scope because the provider holds the state's lock; the "read" command
    // further down uses the same state and would be refused while it lived.
    auto provider = s.open();
    ASSERT_TRUE(provider);
    // The expected listing follows the iteration order of the loaded metadata, so the order of the
    // driver's lines is checked along with their contents.
    for (const auto& [name, entry] : provider->repository().targets()) {
      expected +=
          name + " " + std::to_string(entry.length) + " " + entry.hashes.at("sha256") + "\n";
    }
  }
  EXPECT_EQ(listed.out, expected);
  // Checks one line against values worked out from the literal, so the listing is not compared
  // only with what the library itself reports.
  EXPECT_NE(listed.out.find("catalog/stable.json " + std::to_string(catalog.size()) + " " +
                            trusted::root_identity(catalog) + "\n"),
            std::string::npos);
  EXPECT_TRUE(listed.out.starts_with("archives/engine.zip 300000 "));

  auto read = testing::run({QEL_QELREPO, "read", s.repository.string(), s.root.string(),
                            s.base.string(), "catalog/stable.json"});
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.out, catalog);

  Local bad("bad-targets");
  auto failed = testing::run({QEL_QELREPO, "read", bad.repository.string(), bad.root.string(),
                              bad.base.string(), "longer.bin"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.starts_with("TUF verification failed: file://")) << failed.err;
  // The signed length is 7, and the failure is reported as soon as more than that has arrived, not
  // as a hash mismatch.
  EXPECT_TRUE(failed.err.ends_with(
      "target longer.bin: more bytes arrived than the 7 that targets.json signs\n"));
  // Only verified bytes reach standard output: a target whose bytes fail their check
  // after some of them arrived prints nothing.
  for (const char* name : {"same-length.bin", "shorter.bin", "longer.bin"}) {
    auto tampered = testing::run({QEL_QELREPO, "read", bad.repository.string(), bad.root.string(),
                                  bad.base.string(), name});
    EXPECT_EQ(tampered.status, 1) << name;
    EXPECT_EQ(tampered.out, "") << name;
    EXPECT_TRUE(tampered.err.starts_with("TUF verification failed: ")) << name << tampered.err;
  }
  auto absent = testing::run({QEL_QELREPO, "read", bad.repository.string(), bad.root.string(),
                              bad.base.string(), "absent.bin"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.err,
            "invalid distribution metadata: target is absent from top-level signed metadata: "
            "absent.bin\n");
  // Targets metadata that has expired stops the listing itself, and the message names the
  // versioned file "1.targets.json".
  Local expired("expired-targets");
  auto refused = testing::run({QEL_QELREPO, "targets", expired.repository.string(),
                               expired.root.string(), expired.base.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.starts_with(
      "TUF verification failed: 1.targets.json: targets metadata version 1 expired at "))
      << refused.out;
}

// Reading a catalog also compares each manifest it names with the signed targets, so one bad entry
// fails the whole catalog. The channels each show a different outcome: Stable is consistent,
// Preview's document names another channel, Nightly has a wrong digest, and Candidate is not
// signed at all.
TEST(VerifiedDocuments, CatalogsAreReadAndTheirManifestsChecked) {
  Local s("documents");
  auto provider = s.open();
  ASSERT_TRUE(provider) << provider.error().display();
  auto stable = provider->catalog(model::Channel::Stable);
  ASSERT_TRUE(stable) << stable.error().display();
  ASSERT_EQ(stable->releases.size(), 2u);
  EXPECT_EQ(stable->releases[0].release_id, "r-1");
  // The catalog entry and the signed metadata must describe the same target, with path, size and
  // digest all equal.
  EXPECT_EQ(*provider->signed_target("releases/r-1.json"), stable->releases[0].manifest);
  EXPECT_EQ(display(provider->catalog(model::Channel::Preview)),
            "invalid distribution metadata: catalog channel mismatch");
  // The entry with another digest fails even though another entry is fine.
  EXPECT_EQ(display(provider->catalog(model::Channel::Nightly)),
            "target integrity check failed: releases/r-1.json");
  EXPECT_EQ(display(provider->catalog(model::Channel::Candidate)),
            "invalid distribution metadata: target is absent from top-level signed metadata: "
            "catalog/candidate.json");
}

// The manifest's path is built from the request as "content/{kind}/{id}/{version}/manifest.json".
// What the signed manifest says of itself must then agree with that request, because a valid
// signature alone does not show that it lies under the right name.
TEST(VerifiedDocuments, ContentPackagesMustNameTheirRequest) {
  Local s("documents");
  auto provider = s.open();
  ASSERT_TRUE(provider) << provider.error().display();
  using content::ContentKind;
  auto package =
      provider->verified_content_package(ContentKind::Sample, "com.example.sample", "1.0.0");
  ASSERT_TRUE(package) << package.error().display();
  EXPECT_EQ(package->target.path, "content/sample/com.example.sample/1.0.0/manifest.json");
  // The returned bytes are the stored document itself, found under its digest-prefixed name, and
  // not a new serialization of the parsed package.
  EXPECT_EQ(package->bytes,
            read_file(s.repository / "targets" / "content" / "sample" / "com.example.sample" /
                      "1.0.0" / (package->target.sha256 + ".manifest.json")));
  EXPECT_EQ(package->repository, provider->root_identity());
  EXPECT_EQ(package->package.archive.target.path,
            "content/sample/com.example.sample/1.0.0/payload.zip");

  const char* mismatch =
      "invalid distribution metadata: signed content does not match the requested identity";
  EXPECT_EQ(display(provider->verified_content_package(ContentKind::Sample, "com.example.other",
                                                       "1.0.0")),
            mismatch);
  EXPECT_EQ(display(provider->verified_content_package(ContentKind::Template, "com.example.tpl",
                                                       "2.0.0")),
            mismatch);
  // The missing target named here is the payload, not the manifest, so the manifest was found and
  // accepted first. The archive it refers to must be signed too.
  EXPECT_EQ(display(provider->verified_content_package(ContentKind::Sample, "com.example.unsigned",
                                                       "1.0.0")),
            "invalid distribution metadata: target is absent from top-level signed metadata: "
            "content/sample/com.example.unsigned/1.0.0/payload.zip");
  // Identity texts are checked before anything is read.
  EXPECT_FALSE(
      provider->verified_content_package(ContentKind::Sample, "com.example.sample", "1.0"));
  EXPECT_FALSE(provider->verified_content_package(ContentKind::Sample, "Not An Id", "1.0.0"));
}

// A release is found by its id in the channel's verified catalog, and only then is its manifest
// read and checked. The successful case comes first, so the refusals below are known to come from
// the ids and channel asked for.
TEST(VerifiedDocuments, ReleasesComeThroughTheirCatalogEntry) {
  Local s("releases");
  auto provider = s.open();
  ASSERT_TRUE(provider) << provider.error().display();
  using model::Channel;
  auto release = provider->verified_release(Channel::Stable, "qel-5.4.0-linux");
  ASSERT_TRUE(release) << release.error().display();
  auto catalog = provider->catalog(Channel::Stable);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(release->target, catalog->releases[0].manifest);
  EXPECT_EQ(release->target.path, "releases/qel-5.4.0-linux.json");
  // The signed document exactly as stored, not written again from the parsed manifest.
  EXPECT_EQ(release->bytes, read_file(s.repository / "targets" / "releases" /
                                      (release->target.sha256 + ".qel-5.4.0-linux.json")));
  EXPECT_EQ(release->manifest.release_id, "qel-5.4.0-linux");
  EXPECT_EQ(release->manifest.components.size(), 4u);

  // The rows fail at successive stages. Ids match exactly, so capitals are not found in the
  // catalog. "qel-5.4.1-linux" is listed, but its manifest disagrees with its entry.
  // "qel-5.4.0-dirty" is refused for its build, and "qel-5.4.0-altered" for a component archive
  // that differs from its signed target. Nightly has no signed catalog to search.
  struct Case {
    Channel channel;
    const char* id;
    const char* display;
  } cases[] = {
      {Channel::Stable, "QEL-5.4.0-linux",
       "invalid distribution metadata: release not present in verified catalog"},
      {Channel::Stable, "qel-5.4.1-linux",
       "invalid distribution metadata: release metadata does not match catalog"},
      {Channel::Stable, "qel-5.4.0-dirty",
       "invalid distribution metadata: trusted releases require a clean build"},
      {Channel::Stable, "qel-5.4.0-altered", "target integrity check failed: archives/editor.zip"},
      {Channel::Nightly, "qel-5.4.0-linux",
       "invalid distribution metadata: target is absent from top-level signed metadata: "
       "catalog/nightly.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display(provider->verified_release(c.channel, c.id)), c.display) << c.id;
  }
  // Failures leave the provider usable.
  EXPECT_TRUE(provider->verified_release(Channel::Stable, "qel-5.4.0-linux"));
}

}  // namespace
}  // namespace qel::distribution
