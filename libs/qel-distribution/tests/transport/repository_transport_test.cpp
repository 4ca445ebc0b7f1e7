/*
 * Checks how target URLs are turned from the client's form, with the digest in front of the whole
 * target path, into the stored form, with the digest in front of the file name. The rewriting is
 * first tested alone on parsed URLs, then through `RepositoryTransport`, which applies it only
 * once its consistent flag is set. A recording transport beneath it logs the URLs it is handed, so
 * no network is needed.
 */
#include "qel/distribution/transport/repository_transport.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "url_of.hpp"

namespace qel::distribution {
namespace {

// Two different digests of 64 lower-case hex digits, so that a result with both in it shows which
// one was moved.
const std::string D = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string E = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

using testing::url_of;

// Both arguments are parsed first, so the result is in normalised form; that is why the `:443` of
// one case is missing from its expected output.
std::string rewritten(const std::string& text, const std::string& base = "https://h/repo/targets/") {
  return repository_transport::target_url(url_of(text), url_of(base)).as_string();
}

// The digest ends at the first dot, and what follows is the target's path. `D.catalog/stable.json`
// thus splits into `D` and `catalog/stable.json`, and the digest goes in front of the last
// segment: `catalog/D.stable.json`.
TEST(TargetUrl, MovesTheDigestInFrontOfTheFileName) {
  struct Case {
    std::string input;
    std::string output;
  } cases[] = {
      {"https://h/repo/targets/" + D + ".catalog/stable.json",
       "https://h/repo/targets/catalog/" + D + ".stable.json"},
      {"https://h/repo/targets/" + D + ".plugins/artifacts/p/a/payload.zip",
       "https://h/repo/targets/plugins/artifacts/p/a/" + D + ".payload.zip"},
      {"https://h/repo/targets/" + D + ".content/template/x.y/1.0.0/manifest.json",
       "https://h/repo/targets/content/template/x.y/1.0.0/" + D + ".manifest.json"},
      {"https://h:443/repo/targets/" + D + ".c/s.json", "https://h/repo/targets/c/" + D + ".s.json"},
      // A target whose own first directory looks like a digest: the client's plain form
      // has the digest in front, so the split after it finds the right directory.
      {"https://h/repo/targets/" + D + "." + E + ".x/payload.zip",
       "https://h/repo/targets/" + E + ".x/" + D + ".payload.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewritten(c.input), c.output) << c.input;
  // The rule does not depend on HTTPS: a `file` base works the same way.
  EXPECT_EQ(rewritten("file:///srv/repo/targets/" + D + ".catalog/stable.json", "file:///srv/repo/targets/"),
            "file:///srv/repo/targets/catalog/" + D + ".stable.json");
}

TEST(TargetUrl, LeavesOtherUrlsUnchanged) {
  std::string upper = D;
  // Turns the fourth digit, a `3`, into an `A`: still a hex digit, but no longer lower case.
  upper[3] = 'A';
  for (const std::string& input : std::vector<std::string>{
           "https://h/repo/targets/" + D + ".top.json",                 // no directory
           "https://h/repo/metadata/2.root.json",                       // outside the base
           "https://h/repo/targets/catalog/stable.json",                // no digest
           "https://h/repo/targets/catalog/" + D + ".stable.json",      // already storage form
           "https://h/repo/targets/" + D.substr(1) + ".catalog/s.json",  // 63 digits
           "https://h/repo/targets/" + D + "0.catalog/s.json",           // 65 digits
           "https://h/repo/targets/" + upper + ".catalog/s.json",        // upper case
           "https://other/repo/targets/" + D + ".catalog/s.json",        // other host
           "https://h:8443/repo/targets/" + D + ".catalog/s.json",       // other port
           "http://h/repo/targets/" + D + ".catalog/s.json",             // other scheme
       }) {
    // The inputs are already in normalised form, so parsing alone changes nothing and a difference
    // can only come from the rewriting.
    EXPECT_EQ(rewritten(input), input);
  }
}

// Records every URL it is asked for; answers each with "not found".
class RecordingTransport final : public tuf::Transport {
 public:
  // Held through a shared pointer, so a clone writes to the same list as its original and the test
  // sees one common order.
  struct Log {
    std::mutex mutex;
    std::vector<std::string> urls;
  };
  explicit RecordingTransport(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  std::expected<std::unique_ptr<tuf::ByteStream>, tuf::TransportError> fetch(const std::string& url) override {
    std::lock_guard lock(log_->mutex);
    log_->urls.push_back(url);
    return std::unexpected(tuf::TransportError{tuf::TransportError::Kind::FileNotFound, url, std::nullopt});
  }
  std::unique_ptr<tuf::Transport> clone() const override { return std::make_unique<RecordingTransport>(log_); }

 private:
  std::shared_ptr<Log> log_;
};

// The order matters: one copy is made before the flag is set and one after, and both must rewrite
// afterwards. The copies are compared through the single log they share.
TEST(RepositoryTransport, RewritesOnlyOnceTheFlagIsSetAndCopiesShareIt) {
  auto log = std::make_shared<RecordingTransport::Log>();
  RepositoryTransport transport(std::make_unique<RecordingTransport>(log), url_of("https://h/repo/targets/"));
  auto copy = transport.clone();
  const std::string client_form = "https://h/repo/targets/" + D + ".catalog/stable.json";
  const std::string storage_form = "https://h/repo/targets/catalog/" + D + ".stable.json";

  auto result = copy->fetch(client_form);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, tuf::TransportError::Kind::FileNotFound);  // inner error unchanged
  // With the flag still off, the URL goes through as given, and so does the error's URL.
  EXPECT_EQ(result.error().url, client_form);

  transport.set_consistent(true);
  auto later_copy = transport.clone();
  // The fetches fail because the recorder answers everything with "not found"; what counts is the
  // URL each leaves in the log.
  EXPECT_FALSE(copy->fetch(client_form));
  EXPECT_FALSE(later_copy->fetch(client_form));
  EXPECT_FALSE(transport.fetch("https://h/repo/metadata/2.root.json"));
  // Text that does not parse cannot be rewritten; it is passed on unchanged, and the transport
  // beneath decides what to do with it.
  EXPECT_FALSE(transport.fetch("not a url"));

  // In order: the early copy before the flag, the same copy after it, the later copy, and then the
  // two URLs that the rewriting leaves alone.
  EXPECT_EQ(log->urls, (std::vector<std::string>{client_form, storage_form, storage_form,
                                                 "https://h/repo/metadata/2.root.json", "not a url"}));
  EXPECT_EQ(transport.debug(),
            "RepositoryTransport { transport: Transport, targets: \"https://h/repo/targets/\", consistent: true }");
}

}  // namespace
}  // namespace qel::distribution
