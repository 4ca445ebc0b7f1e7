// The update-framework client on repositories made by an independent implementation.
#include "tuf/client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "qel/base/digest.hpp"
#include "qel/base/utf8.hpp"
#include "qel/distribution/transport/repository_transport.hpp"
#include "qel/distribution/transport/tuf/file_transport.hpp"
#include "tuf/crypto.hpp"
#include "tuf_fixtures.hpp"

namespace qel::distribution::tuf {
namespace {

using testing::read_file;
using testing::scenario;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

std::string file_url(const fs::path& dir) {
  return "file://" + encode_path(dir.string()) + "/";
}

// Loads `repository` with the root of `scenario_dir` and the datastore `store`, through
// the repository transport as the provider does: the client asks for targets by their
// plain consistent-snapshot name, which the transport rewrites once the flag is set.
Expected<Repository> load_from(std::string root, const fs::path& repository,
                               const fs::path& store) {
  fs::create_directories(store);
  LoadOptions o;
  o.root = std::move(root);
  o.metadata_base = file_url(repository / "metadata");
  o.targets_base = file_url(repository / "targets");
  auto targets = url::Url::parse(o.targets_base);
  EXPECT_TRUE(targets);
  RepositoryTransport wrapper(std::make_unique<FileTransport>(), *targets);
  o.transport = wrapper.clone();
  o.datastore = store;
  auto loaded = Repository::load(std::move(o));
  if (loaded) wrapper.set_consistent(loaded->consistent_snapshot());
  return loaded;
}

Expected<Repository> load(const fs::path& scenario_dir, const fs::path& repository,
                          const fs::path& store) {
  return load_from(read_file(scenario_dir / "root.json"), repository, store);
}

Expected<Repository> load(std::string_view name, const fs::path& store, int step = 1) {
  fs::path dir = scenario(name);
  return load(dir, dir / ("repo-" + std::to_string(step)), store);
}

// The file below the targets directory `targets` that holds the target `name`: the
// client's URL as the repository transport rewrites it.
fs::path stored_file(const Repository& repo, const fs::path& targets, std::string_view name) {
  auto asked = url::Url::parse(*repo.target_url(name));
  auto base = url::Url::parse(file_url(targets));
  EXPECT_TRUE(asked && base);
  if (!asked || !base) return {};
  return repository_transport::target_url(*asked, *base).to_file_path().value_or("");
}

struct Read {
  std::string bytes;
  std::size_t pieces = 0;
  std::optional<TransportError> failure;
};

Read read_all(const Repository& repo, std::string_view name) {
  Read r;
  auto stream = repo.read_target(name);
  EXPECT_TRUE(stream) << stream.error().display();
  if (!stream) return r;
  while (auto piece = (*stream)->next()) {
    if (!*piece) {
      r.failure = piece->error();
      EXPECT_FALSE((*stream)->next()) << "a stream ends after its failure";
      break;
    }
    EXPECT_FALSE((*piece)->empty());
    r.bytes += **piece;
    ++r.pieces;
  }
  return r;
}

TEST(TufClient, LoadsEveryKeyTypeWithAndWithoutConsistentSnapshots) {
  struct Case {
    const char* scenario;
    bool consistent;
  } cases[] = {
      {"consistent-ed25519", true}, {"plain-ed25519", false}, {"ecdsa", true}, {"rsa", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    TempDir store;
    auto repo = load(c.scenario, store.path());
    ASSERT_TRUE(repo) << repo.error().display();
    EXPECT_EQ(repo->consistent_snapshot(), c.consistent);
    ASSERT_EQ(repo->targets().size(), 5u);
    const fs::path targets = scenario(c.scenario) / "repo-1" / "targets";
    for (const auto& [name, entry] : repo->targets()) {
      SCOPED_TRACE(name);
      Read r = read_all(*repo, name);
      EXPECT_FALSE(r.failure) << r.failure->display();
      EXPECT_EQ(r.bytes.size(), entry.length);
      EXPECT_EQ(base::sha256_hex(r.bytes), entry.hashes.at("sha256"));
      // The client asks with the digest in front of the whole name; under consistent
      // snapshots only the file with the digest in front of its file name exists.
      auto url = repo->target_url(name);
      ASSERT_TRUE(url);
      EXPECT_EQ(*url, file_url(targets) + encode_path(c.consistent ? entry.hashes.at("sha256") + "." + name : name));
      const std::string dir = name.substr(0, name.rfind('/') + 1);
      const std::string file = name.substr(name.rfind('/') + 1);
      EXPECT_EQ(fs::exists(targets / name), !c.consistent);
      EXPECT_TRUE(fs::exists(targets / (dir + entry.hashes.at("sha256") + "." + file)) || !c.consistent);
    }
    EXPECT_EQ(read_all(*repo, "archives/engine.zip").bytes,
              read_file(stored_file(*repo, targets, "archives/engine.zip")));
  }
}

TEST(TufClient, RefusesBrokenRepositoriesWithTextsNamingFileRoleAndCheck) {
  struct Case {
    const char* scenario;
    const char* message;
  } cases[] = {
      {"rotation-weak",
       "2.root.json: root signature threshold not met: 1 of 2 required distinct root keys of the "
       "trusted root version 1 signed it"},
      {"one-key-twice",
       "1.targets.json: targets signature threshold not met: 1 of 2 required distinct targets keys "
       "of the trusted root signed it"},
      // One ECDSA key under four key ids, in four encodings, threshold 4.
      {"one-key-encodings-root",
       "2.root.json: root signature threshold not met: 1 of 4 required distinct root keys of the "
       "new root signed it"},
      {"one-key-encodings-timestamp",
       "timestamp.json: timestamp signature threshold not met: 1 of 4 required distinct timestamp "
       "keys of the trusted root signed it"},
      {"expired-root", "1.root.json: root metadata version 1 expired at "},
      {"expired-timestamp", "timestamp.json: timestamp metadata version 1 expired at "},
      {"expired-snapshot", "1.snapshot.json: snapshot metadata version 1 expired at "},
      {"expired-targets", "1.targets.json: targets metadata version 1 expired at "},
      {"mismatch-snapshot-hash",
       "1.snapshot.json: sha256 hash does not match the one signed in timestamp.json"},
      {"mismatch-snapshot-length",
       "1.snapshot.json: is longer than the length 5 signed in timestamp.json"},
      {"mismatch-targets-hash",
       "targets.json: sha256 hash does not match the one signed in snapshot.json"},
      {"mismatch-targets-length",
       "targets.json: is longer than the length 5 signed in snapshot.json"},
      {"oversized-timestamp", "timestamp.json: exceeds the length limit of 16384 bytes"},
      {"targets-version-mismatch",
       "targets.json: targets version 2 differs from version 3 signed in snapshot.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    TempDir store;
    auto repo = load(c.scenario, store.path());
    ASSERT_FALSE(repo);
    EXPECT_TRUE(repo.error().display().starts_with(c.message)) << repo.error().display();
  }
}

TEST(TufClient, FollowsRootRotationsAndKeepsTheNewestRoot) {
  TempDir store;
  auto repo = load("rotation", store.path());
  ASSERT_TRUE(repo) << repo.error().display();
  // Version 2 expired long ago; only the final root must be fresh.
  EXPECT_EQ(repo->root().version, 4u);
  EXPECT_EQ(read_file(store / "root.json"),
            read_file(scenario("rotation") / "repo-1" / "metadata" / "4.root.json"));
  // The next load starts from the stored root and still verifies.
  auto again = load("rotation", store.path());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->root().version, 4u);
}

TEST(TufClient, RefusesRollbacksAgainstTheDatastore) {
  struct Case {
    const char* scenario;
    const char* message;
  } cases[] = {
      {"rollback-timestamp",
       "timestamp.json: timestamp version 1 is lower than the trusted version 2 (rollback)"},
      {"rollback-snapshot",
       "timestamp.json: timestamp names snapshot version 1, lower than the trusted snapshot "
       "version 2 (rollback)"},
      {"rollback-targets",
       "3.snapshot.json: snapshot names targets.json version 1, lower than the trusted version 2 "
       "(rollback)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    TempDir store;
    auto first = load(c.scenario, store.path(), 1);
    ASSERT_TRUE(first) << first.error().display();
    auto second = load(c.scenario, store.path(), 2);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), c.message);
    // A fresh datastore has nothing to roll back from.
    TempDir fresh;
    EXPECT_TRUE(load(c.scenario, fresh.path(), 2));
  }
}

TEST(TufClient, RecoversFromFastForwardAfterKeyRotation) {
  TempDir store;
  ASSERT_TRUE(load("fast-forward-timestamp", store.path(), 1));
  auto recovered = load("fast-forward-timestamp", store.path(), 2);
  ASSERT_TRUE(recovered) << recovered.error().display();
  EXPECT_EQ(recovered->trusted().timestamp()->version, 1u);

  TempDir snapshot_store;
  ASSERT_TRUE(load("fast-forward-snapshot", snapshot_store.path(), 1));
  // Without a rotation of the snapshot key, the lower version is a rollback...
  auto refused = load("fast-forward-snapshot", snapshot_store.path(), 2);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("(rollback)"), std::string::npos);
  // ...with it, the stored timestamp and snapshot are discarded.
  auto rotated = load("fast-forward-snapshot", snapshot_store.path(), 3);
  ASSERT_TRUE(rotated) << rotated.error().display();
  EXPECT_EQ(rotated->trusted().snapshot()->version, 1u);

  // A rotation is told by the role's key ids, not by the keys the root lists: the old
  // snapshot key still listed under `keys` does not make it one of the role's.
  TempDir kept_store;
  ASSERT_TRUE(load("fast-forward-snapshot-kept-key", kept_store.path(), 1));
  auto kept = load("fast-forward-snapshot-kept-key", kept_store.path(), 2);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(kept->trusted().snapshot()->version, 1u);
}

// An expired new root ends the update before anything is discarded: the root is
// stored, since it verified, and the stored timestamp and snapshot stay; a mirror that
// hides the new root and replays an older timestamp signed by the old key is refused,
// because the expired root is the one now trusted.
TEST(TufClient, AnExpiredRootThatRotatesTheTimestampKeyKeepsTheRollbackReferences) {
  TempDir store;
  const fs::path dir = scenario("expired-rotation-replay");
  auto first = load("expired-rotation-replay", store.path(), 1);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(first->trusted().timestamp()->version, 3u);
  const std::string timestamp = read_file(store / "timestamp.json");
  const std::string snapshot = read_file(store / "snapshot.json");

  auto expired = load("expired-rotation-replay", store.path(), 2);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().display().starts_with("2.root.json: root metadata version 2 expired at "))
      << expired.error().display();
  for (const auto& [name, bytes] : {std::pair{"timestamp.json", &timestamp}, {"snapshot.json", &snapshot}}) {
    EXPECT_TRUE(fs::is_regular_file(store / name)) << name;
    if (fs::is_regular_file(store / name)) {
      EXPECT_EQ(read_file(store / name), *bytes) << name;
    }
  }
  EXPECT_EQ(read_file(store / "root.json"), read_file(dir / "repo-2" / "metadata" / "2.root.json"));

  auto replayed = load("expired-rotation-replay", store.path(), 3);
  ASSERT_FALSE(replayed) << "served " << read_all(*replayed, "top.txt").bytes;
  EXPECT_TRUE(
      replayed.error().display().starts_with("2.root.json: root metadata version 2 expired at "))
      << replayed.error().display();
  // The replay is itself a well-signed repository: only the references refuse it.
  TempDir fresh;
  auto alone = load("expired-rotation-replay", fresh.path(), 3);
  ASSERT_TRUE(alone) << alone.error().display();
  EXPECT_EQ(read_all(*alone, "top.txt").bytes, "version 2, vulnerable\n");
  EXPECT_FALSE(fs::exists(dir / "repo-3" / "metadata" / "2.root.json"));
}

// Root 2 revokes root key R1; the next root fails, after root 2 verified. Whoever
// still holds R1 then serves a root 2 of their own: the client must be on the real
// root 2 already.
TEST(TufClient, StoresEachVerifiedRootSoThatARevokedKeyIsNeverTrustedAgain) {
  struct Case {
    const char* scenario;
    const char* refusal;  // of the next root, in the repository that rotated
    const char* trusted;  // the root stored after that
    const char* fork;     // the refusal of the fork
  } cases[] = {
      {"revoked-root-key-corrupt",
       "3.root.json: root signature threshold not met: 0 of 1 required distinct root keys of the "
       "trusted root version 2 signed it",
       "2.root.json",
       "timestamp.json: timestamp signature threshold not met: 0 of 1 required distinct timestamp "
       "keys of the trusted root signed it"},
      // Expired, yet verified: it is stored, and the freeze check refuses it, now and
      // until a newer root follows.
      {"revoked-root-key-expired", "3.root.json: root metadata version 3 expired at ",
       "3.root.json", "3.root.json: root metadata version 3 expired at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    const fs::path dir = scenario(c.scenario);
    TempDir store;
    auto rotated = load(c.scenario, store.path(), 1);
    ASSERT_FALSE(rotated);
    EXPECT_TRUE(rotated.error().display().starts_with(c.refusal)) << rotated.error().display();
    EXPECT_NO_THROW(EXPECT_EQ(read_file(store / "root.json"),
                              read_file(dir / "repo-1" / "metadata" / c.trusted)))
        << "no root stored";

    auto forked = load(c.scenario, store.path(), 2);
    ASSERT_FALSE(forked) << "served " << read_all(*forked, "top.txt").bytes;
    EXPECT_TRUE(forked.error().display().starts_with(c.fork)) << forked.error().display();
    // To a client that never saw root 2, the fork is a well-signed repository.
    TempDir fresh;
    auto alone = load(c.scenario, fresh.path(), 2);
    ASSERT_TRUE(alone) << alone.error().display();
    EXPECT_EQ(read_all(*alone, "top.txt").bytes, "forged\n");
  }
}

// Root 2 adds a second key to the timestamp or snapshot role and keeps the first: the
// stored copies still verify, so they still refuse a replay of older metadata.
TEST(TufClient, KeepsTheRollbackReferencesWhenARoleGainsAKey) {
  for (const char* name : {"added-timestamp-key", "added-snapshot-key"}) {
    SCOPED_TRACE(name);
    TempDir store;
    auto first = load(name, store.path(), 1);
    ASSERT_TRUE(first) << first.error().display();
    const std::string timestamp = read_file(store / "timestamp.json");
    const std::string snapshot = read_file(store / "snapshot.json");

    auto replayed = load(name, store.path(), 2);
    ASSERT_FALSE(replayed) << "served " << read_all(*replayed, "top.txt").bytes;
    EXPECT_EQ(replayed.error().display(),
              "timestamp.json: timestamp version 2 is lower than the trusted version 3 (rollback)");
    EXPECT_EQ(read_file(store / "root.json"),
              read_file(scenario(name) / "repo-2" / "metadata" / "2.root.json"));
    EXPECT_EQ(read_file(store / "timestamp.json"), timestamp);
    EXPECT_EQ(read_file(store / "snapshot.json"), snapshot);
    // The replay is itself a well-signed repository: only the references refuse it.
    TempDir fresh;
    auto alone = load(name, fresh.path(), 2);
    ASSERT_TRUE(alone) << alone.error().display();
    EXPECT_EQ(read_all(*alone, "top.txt").bytes, "version 2, vulnerable\n");
  }
}

// The keys of the scenarios "one-key-encodings-*": one ECDSA key in four encodings
// (named curve or explicit parameters, uncompressed or compressed point, PEM or hex
// DER). Each alone is a valid key that verifies the key's signature, and all four
// are one key to a threshold.
TEST(TufClient, CountsOneKeyOnceWhateverItsEncoding) {
  for (const char* name : {"one-key-encodings-root", "one-key-encodings-timestamp"}) {
    SCOPED_TRACE(name);
    const auto encodings = nlohmann::json::parse(read_file(scenario(name) / "encodings.json"));
    const auto message = from_hex(encodings["message"].get<std::string>());
    const auto signature = from_hex(encodings["signature"].get<std::string>());
    ASSERT_TRUE(message && signature);
    std::set<std::string> identities;
    for (const auto& k : encodings["keys"]) {
      const std::string value = k["keyval"]["public"];
      SCOPED_TRACE(value);
      auto key =
          parse_public_key(k["keytype"].get<std::string>(), k["scheme"].get<std::string>(), value);
      ASSERT_TRUE(key) << key.error();
      EXPECT_TRUE((*key)->verify(*message, *signature));
      identities.insert((*key)->identity());
    }
    EXPECT_EQ(identities.size(), 1u);
  }
}

// Every hash listed beside the SHA-256 must match, so one the client does not compute
// refuses the file, named.
TEST(TufClient, RefusesListedHashesItDoesNotCompute) {
  TempDir store;
  auto repo = load("listed-hashes", store.path());
  ASSERT_TRUE(repo) << repo.error().display();
  struct Target {
    const char* name;
    const char* refusal;
  } targets[] = {
      {"sha1.txt",
       "target sha1.txt lists the hash algorithm \"sha1\", which this client does not compute"},
      {"unknown.txt",
       "target unknown.txt lists the hash algorithm \"unknown-hash\", which this client does not "
       "compute"},
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    auto stream = repo->read_target(t.name);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().display(), t.refusal);
  }
  Read computed = read_all(*repo, "sha512.txt");
  EXPECT_FALSE(computed.failure) << computed.failure->display();
  EXPECT_EQ(computed.bytes, "beside a correct sha512\n");

  struct Snapshot {
    int step;
    const char* refusal;
  } snapshots[] = {
      {1,
       "snapshot.json: hash algorithm \"sha1\" signed in timestamp.json is not one this client "
       "computes"},
      {2,
       "snapshot.json: hash algorithm \"unknown-hash\" signed in timestamp.json is not one this "
       "client computes"},
  };
  for (const auto& s : snapshots) {
    SCOPED_TRACE(s.step);
    TempDir fresh;
    auto refused = load("snapshot-listed-hashes", fresh.path(), s.step);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), s.refusal);
  }
}

// A new targets version that fails leaves the verified one in the datastore.
TEST(TufClient, AFailedTargetsUpdateKeepsTheVerifiedOne) {
  const fs::path dir = scenario("targets-update-fails");
  struct Case {
    int step;
    const char* refusal;
  } cases[] = {
      {2, "targets.json: targets metadata version 2 expired at "},
      {3, "targets.json: cannot be fetched: file not found: "},
      {4,
       "targets.json: targets signature threshold not met: 0 of 1 required distinct targets keys "
       "of the trusted root signed it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    TempDir store;
    ASSERT_TRUE(load("targets-update-fails", store.path(), 1));
    auto failed = load("targets-update-fails", store.path(), c.step);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with(c.refusal)) << failed.error().display();
    EXPECT_NO_THROW(EXPECT_EQ(read_file(store / "targets.json"),
                              read_file(dir / "repo-1" / "metadata" / "targets.json")))
        << "no targets stored";
    EXPECT_EQ(read_file(store / "snapshot.json"),
              read_file(dir / ("repo-" + std::to_string(c.step)) / "metadata" / "snapshot.json"));
  }
}

TEST(TufClient, ReusesTheDatastoreInsteadOfFetchingAgain) {
  TempDir work;
  const fs::path dir = scenario("consistent-ed25519");
  ASSERT_TRUE(load(dir, dir / "repo-1", work / "store"));
  for (const char* name : {"root.json", "timestamp.json", "snapshot.json", "targets.json"}) {
    EXPECT_TRUE(fs::is_regular_file(work / "store" / name)) << name;
  }
  for (const auto& entry : fs::directory_iterator(work / "store")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "left-over temporary file";
  }
  // A copy of the repository without its snapshot and targets metadata opens only
  // from the stored copies.
  testing::copy_tree(dir / "repo-1", work / "copy");
  fs::remove(work / "copy" / "metadata" / "1.snapshot.json");
  fs::remove(work / "copy" / "metadata" / "1.targets.json");
  auto reused = load(dir, work / "copy", work / "store");
  ASSERT_TRUE(reused) << reused.error().display();
  EXPECT_EQ(reused->targets().size(), 5u);
  auto fresh = load(dir, work / "copy", work / "fresh");
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(
      fresh.error().display().starts_with("1.snapshot.json: cannot be fetched: file not found: "))
      << fresh.error().display();
}

TEST(TufClient, DiscardsCorruptedDatastoreFiles) {
  const fs::path dir = scenario("consistent-ed25519");
  // The last one is longer than the limits of a stored root and timestamp: read as far
  // as that, it is no copy this client stores, and goes as one that does not parse.
  const std::string corruptions[] = {"", "{", "{\"signed\":{},\"signatures\":[]}",
                                     "\xff\xfe garbage", std::string(1'048'577, ' ')};
  for (const char* name : {"root.json", "timestamp.json", "snapshot.json", "targets.json"}) {
    for (const std::string& bytes : corruptions) {
      SCOPED_TRACE(std::string(name) + " <- " + bytes.substr(0, 40));
      TempDir store;
      ASSERT_TRUE(load(dir, dir / "repo-1", store.path()));
      write_file(store / name, bytes);
      auto repo = load(dir, dir / "repo-1", store.path());
      ASSERT_TRUE(repo) << repo.error().display();
      EXPECT_EQ(repo->targets().size(), 5u);
    }
  }
  // A stored copy that is valid metadata of another role is no better.
  TempDir store;
  ASSERT_TRUE(load(dir, dir / "repo-1", store.path()));
  write_file(store / "snapshot.json", read_file(store / "targets.json"));
  EXPECT_TRUE(load(dir, dir / "repo-1", store.path()));
  EXPECT_EQ(read_file(store / "snapshot.json"),
            read_file(dir / "repo-1" / "metadata" / "1.snapshot.json"));
}

// What a datastore holds: each entry by name, with the SHA-256 of its bytes or what else
// it is.
std::map<std::string, std::string> held(const fs::path& store) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(store)) {
    std::string& what = out[entry.path().filename().string()];
    if (entry.is_symlink()) {
      what = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      what = "directory";
    } else {
      what = base::sha256_hex(read_file(entry.path()));
    }
  }
  return out;
}

// The refusal of the mirror's metadata, signed with the timestamp key that the stored
// root 2 rotated away.
constexpr const char* kRotatedKeyRefused =
    "timestamp.json: timestamp signature threshold not met: 0 of 1 required distinct timestamp "
    "keys of the trusted root signed it";

// The stored copies hold the revoked keys and the rollbacks off, so one that cannot be
// read is no absence: the load fails, naming the copy and why, and removes nothing,
// and the mirror that serves metadata signed with the key root 2 rotated away is not
// believed. As a user, since root reads every mode.
TEST(TufClient, AStoredCopyThatCannotBeReadFailsTheLoadAndStays) {
  struct Case {
    const char* file;
    const char* spoil;  // "unreadable", "link" or "directory"
    int step;  // the mirror (2), or the genuine repository (1) where the mirror fails first
    const char* reason;
  } cases[] = {
      {"root.json", "unreadable", 2, "Permission denied: "},
      {"timestamp.json", "unreadable", 2, "Permission denied: "},
      {"snapshot.json", "unreadable", 1, "Permission denied: "},
      {"targets.json", "unreadable", 1, "Permission denied: "},
      {"root.json", "link", 2, "Too many levels of symbolic links: "},
      {"root.json", "directory", 2, "not a regular file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.spoil);
    TempDir work;
    ::chmod(work.path().c_str(), 0755);
    testing::copy_tree(scenario("rotated-timestamp-mirror"), work / "scenario");
    const fs::path dir = work / "scenario";
    const fs::path store = work / "store";
    auto first = load(dir, dir / "repo-1", store);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_EQ(first->root().version, 2u);
    const std::string genuine = read_file(store / c.file);
    testing::give_to_unprivileged(work.path());
    const fs::path spoiled = store / c.file;
    if (std::string_view(c.spoil) == "unreadable") {
      ASSERT_EQ(::chmod(spoiled.c_str(), 0), 0);
    } else {
      write_file(work / "copy.json", genuine);
      fs::remove(spoiled);
      if (std::string_view(c.spoil) == "link") {
        fs::create_symlink("../copy.json", spoiled);
      } else {
        fs::create_directory(spoiled);
      }
      testing::give_to_unprivileged(work.path());
    }
    const auto before = held(store);

    const std::string result = testing::in_child(
        [&] {
          auto repo = load(dir, dir / ("repo-" + std::to_string(c.step)), store);
          return repo ? "loaded, serving " + read_all(*repo, "top.txt").bytes
                      : repo.error().display();
        },
        {.soft_descriptors = std::nullopt, .unprivileged = true});
    EXPECT_EQ(result, std::string(c.file) + ": cannot be read from the datastore: " + c.reason +
                          spoiled.string());
    EXPECT_EQ(held(store), before) << "the datastore changed";

    // Once the copy can be read again, the mirror is refused as before.
    fs::remove(spoiled);
    write_file(spoiled, genuine);
    auto mirror = load(dir, dir / "repo-2", store);
    ASSERT_FALSE(mirror) << "served " << read_all(*mirror, "top.txt").bytes;
    EXPECT_EQ(mirror.error().display(), kRotatedKeyRefused);
  }
  // The mirror is a well-signed repository to a client that never saw root 2.
  TempDir fresh;
  auto alone = load("rotated-timestamp-mirror", fresh.path(), 2);
  ASSERT_TRUE(alone) << alone.error().display();
  EXPECT_EQ(read_all(*alone, "top.txt").bytes, "version 4, forged\n");
}

// A load that runs out of descriptors, on the datastore's folder or on its stored root,
// says so and leaves the datastore as it was: the next load, with descriptors to spare,
// still refuses the key that root 2 rotated away.
TEST(TufClient, ALoadOutOfDescriptorsFailsAndKeepsTheStoredRoot) {
  const fs::path dir = scenario("rotated-timestamp-mirror");
  const std::string provisioned = read_file(dir / "root.json");
  struct Case {
    int spare;       // descriptors left free for the load
    const char* at;  // where it runs out, below the datastore
  } cases[] = {{0, ""}, {1, "root.json"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spare);
    TempDir work;
    const fs::path store = work / "store";
    ASSERT_TRUE(load(dir, dir / "repo-1", store));
    const auto before = held(store);

    const std::string result = testing::in_child(
        [&] {
          std::vector<int> taken;
          for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
          if (errno != EMFILE) return std::string("the descriptors did not run out");
          for (int i = 0; i < c.spare && !taken.empty(); ++i) {
            ::close(taken.back());
            taken.pop_back();
          }
          auto repo = load_from(provisioned, dir / "repo-2", store);
          for (int fd : taken) ::close(fd);
          return repo ? std::string("loaded") : repo.error().display();
        },
        {.soft_descriptors = 64});
    const fs::path at = *c.at ? store / c.at : store;
    EXPECT_EQ(result,
              "root.json: cannot be read from the datastore: Too many open files: " + at.string());
    EXPECT_EQ(held(store), before) << "the datastore changed";

    auto mirror = load(dir, dir / "repo-2", store);
    ASSERT_FALSE(mirror) << "served " << read_all(*mirror, "top.txt").bytes;
    EXPECT_EQ(mirror.error().display(), kRotatedKeyRefused);
  }
}

TEST(TufClient, ReplacesAStoredTargetsFileTheSnapshotNoLongerSigns) {
  TempDir store;
  auto first = load("targets-resigned", store.path(), 1);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_FALSE(first->targets().contains("new.txt"));
  auto second = load("targets-resigned", store.path(), 2);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_TRUE(second->targets().contains("new.txt"));
  EXPECT_EQ(read_all(*second, "top.txt").bytes, "y\n");
  EXPECT_EQ(read_file(store / "targets.json"),
            read_file(scenario("targets-resigned") / "repo-2" / "metadata" / "1.targets.json"));
}

// Metadata from the repository is refused with a text, never a crash: not even before
// its signatures are checked.
TEST(TufClient, RefusesHostileMetadataBeforeCheckingSignatures) {
  const fs::path dir = scenario("consistent-ed25519");
  const std::string deep = std::string(400000, '[') + std::string(400000, ']');
  struct Case {
    const char* file;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"2.root.json", "{\"signed\":" + deep + "}",
       "2.root.json: not valid JSON: nested deeper than 128 levels"},
      {"timestamp.json", deep.substr(399000, 2000),
       "timestamp.json: not valid JSON: nested deeper than 128 levels"},
      {"timestamp.json", "\"\xff\xfe\"", "timestamp.json: not valid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir work;
    testing::copy_tree(dir / "repo-1", work / "repo");
    write_file(work / "repo" / "metadata" / c.file, c.bytes);
    auto repo = load(dir, work / "repo", work / "store");
    ASSERT_FALSE(repo);
    EXPECT_TRUE(repo.error().display().starts_with(c.message)) << repo.error().display();
    EXPECT_TRUE(base::valid_utf8(repo.error().display()));
  }
}

// A trusted root that is not JSON is named, with where it stops being JSON.
TEST(TufClient, ATrustedRootThatIsNotJsonIsRefusedWithItsPosition) {
  TempDir work;
  write_file(work / "root.json", "{\n  \"signed\": tru }");
  auto repo = load(work.path(), scenario("consistent-ed25519") / "repo-1", work / "store");
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().display(), "trusted root: not valid JSON: expected ident at line 2 column 16");
}

TEST(TufClient, DeliversLengthAndHashMismatchesAsAFailingLastPiece) {
  TempDir store;
  auto repo = load("bad-targets", store.path());
  ASSERT_TRUE(repo) << repo.error().display();
  struct Case {
    const char* name;
    const char* cause;
    std::size_t data_pieces;
  } cases[] = {
      {"same-length.bin",
       "target same-length.bin: sha256 hash of the received bytes does not match targets.json", 1},
      {"longer.bin", "target longer.bin: more bytes arrived than the 7 that targets.json signs", 0},
      {"shorter.bin", "target shorter.bin: received 7 bytes, but targets.json signs 18", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Read r = read_all(*repo, c.name);
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->kind, TransportError::Kind::Other);
    EXPECT_EQ(r.failure->cause, c.cause);
    EXPECT_TRUE(r.failure->url.ends_with(std::string("/targets/") + c.name)) << r.failure->url;
    EXPECT_EQ(r.pieces, c.data_pieces);
  }
  EXPECT_FALSE(read_all(*repo, "good.bin").failure);
  auto unknown = repo->read_target("absent.bin");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, Error::Kind::UnknownTarget);
}

// The signed length and hash hold for the bytes as they are read, not for the file as it
// was opened: a target file truncated, grown or changed after its first piece fails the
// read, and no more than the signed length is ever delivered. A file renamed over it
// meanwhile does not matter: the read goes on in the file that was opened.
TEST(TufClient, ChecksATargetFileThatChangesWhileItIsRead) {
  TempDir dir;
  const std::string name = "archives/big.bin";
  std::string original(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>(i * 131 % 251);
  fs::create_directories((dir / "files" / name).parent_path());
  write_file(dir / "files" / name, original);
  testing::sign_repository(dir / "files", dir / "signed");
  const std::uint64_t length = original.size();
  const std::string prefix = "target " + name + ": ";

  struct Case {
    const char* what;
    // Changes the stored file once the first piece is out; returns the bytes the read
    // may deliver, in order.
    std::function<std::string(const fs::path& stored)> change;
    std::string cause;  // empty: the read succeeds
  };
  const std::uint64_t shorter = length - 1024 * 1024 / 2;
  const Case cases[] = {
      {"truncated",
       [&](const fs::path& stored) {
         fs::resize_file(stored, shorter);
         return original.substr(0, shorter);
       },
       prefix + "received " + std::to_string(shorter) + " bytes, but targets.json signs " +
           std::to_string(length)},
      {"grown",
       [&](const fs::path& stored) {
         std::ofstream(stored, std::ios::binary | std::ios::app) << "0123456789";
         return original;
       },
       prefix + "more bytes arrived than the " + std::to_string(length) + " that targets.json signs"},
      {"last byte changed",
       [&](const fs::path& stored) {
         std::string changed = original;
         changed.back() ^= 1;
         std::fstream file(stored, std::ios::binary | std::ios::in | std::ios::out);
         file.seekp(static_cast<std::streamoff>(length - 1));
         file.put(changed.back());
         return changed;
       },
       prefix + "sha256 hash of the received bytes does not match targets.json"},
      {"replaced by a rename",
       [&](const fs::path& stored) {
         write_file(stored.string() + ".new", std::string(length, 'x'));
         fs::rename(stored.string() + ".new", stored);
         return original;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    testing::copy_tree(dir / "signed" / "repo-1", work / "repo");
    auto repo = load(dir / "signed", work / "repo", work / "store");
    ASSERT_TRUE(repo) << repo.error().display();
    const fs::path stored = stored_file(*repo, work / "repo" / "targets", name);
    ASSERT_TRUE(read_file(stored) == original);
    auto stream = repo->read_target(name);
    ASSERT_TRUE(stream) << stream.error().display();
    auto first = (*stream)->next();
    ASSERT_TRUE(first && *first);
    std::string bytes = **first;
    ASSERT_LT(bytes.size(), length) << "the change must come while the file is being read";
    const std::string expected = c.change(stored);
    std::optional<TransportError> failure;
    while (auto piece = (*stream)->next()) {
      if (!*piece) {
        failure = piece->error();
        EXPECT_FALSE((*stream)->next());
        break;
      }
      bytes += **piece;
    }
    // Compared without printing: the texts are megabytes long.
    EXPECT_LE(bytes.size(), length);
    EXPECT_TRUE(std::string_view(expected).starts_with(bytes)) << "delivered bytes not the file's";
    if (c.cause.empty()) {
      EXPECT_FALSE(failure) << failure->display();
      EXPECT_TRUE(bytes == original) << "delivered " << bytes.size() << " bytes, not the original";
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->cause, c.cause);
      EXPECT_TRUE(failure->unverified);
    }
  }
}

TEST(TufClient, LoadsFifteenThousandTargets) {
  TempDir store;
  auto repo = load("many-targets", store.path());
  ASSERT_TRUE(repo) << repo.error().display();
  EXPECT_EQ(repo->targets().size(), 15000u);
}

TEST(TufClient, ToleratesDelegationsWithoutSearchingThem) {
  TempDir store;
  auto repo = load("consistent-ed25519", store.path());
  ASSERT_TRUE(repo) << repo.error().display();
  const auto& delegations = repo->trusted().targets()->delegations;
  ASSERT_TRUE(delegations);
  ASSERT_EQ(delegations->roles.size(), 1u);
  EXPECT_EQ(delegations->roles[0].name, "projects");
  EXPECT_EQ(repo->find("projects/a.txt"), nullptr);
}

TEST(TufClient, RefusesTargetsWithoutSha256) {
  TempDir store;
  auto repo = load("sha512-only", store.path());
  ASSERT_TRUE(repo) << repo.error().display();
  auto stream = repo->read_target("only-sha512.txt");
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().display(), "target only-sha512.txt has no sha256 hash in targets.json");
}

TEST(TufClient, TargetNameRule) {
  for (const char* ok : {"a", "a/b.c", "catalog/stable.json", "x y/z"}) {
    EXPECT_TRUE(Repository::target_name(ok)) << ok;
  }
  for (const char* bad : {"", "/a", "a/", "a//b", "./a", "a/../b", "..", "a\\b"}) {
    EXPECT_FALSE(Repository::target_name(bad)) << bad;
  }
}

TEST(TufClient, FileTransportKinds) {
  TempDir dir;
  write_file(dir / "a b.txt", "bytes");
  FileTransport t;
  auto ok = t.fetch(file_url(dir.path()) + "a%20b.txt");
  ASSERT_TRUE(ok);
  auto piece = (*ok)->next();
  ASSERT_TRUE(piece && *piece);
  EXPECT_EQ(**piece, "bytes");
  EXPECT_FALSE((*ok)->next());
  // A FIFO would block an ordinary open until a writer came along.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = t.fetch(file_url(dir.path()) + "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind, TransportError::Kind::Other);
  EXPECT_EQ(fifo.error().cause, "not a regular file");
  auto missing = t.fetch(file_url(dir.path()) + "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, TransportError::Kind::FileNotFound);
  for (std::string url : {file_url(dir.path()), file_url(dir.path()) + "a%2fb",
                          std::string("https://h/x"), file_url(dir.path()) + "a b.txt?q"}) {
    auto other = t.fetch(url);
    ASSERT_FALSE(other) << url;
    EXPECT_EQ(other.error().kind, TransportError::Kind::Other) << url;
  }
}

}  // namespace
}  // namespace qel::distribution::tuf
