/*
 * Exercises the HTTPS transport twice over: first the URL, scope and status text rules, which need
 * no server, then whole requests against a local HTTPS server. A global environment makes the test
 * certificates and a small repository on disk; one server then serves the whole suite, while each
 * test starts with an empty request log and a new transport. A test typically fetches a URL, reads
 * the byte stream to its end or its failure, and compares that with the server's log. Paths under
 * `targets/fault/` and `targets/range/` choose how the server misbehaves. Files written into the
 * served directory stay there for the tests that follow.
 */
#include "qel/distribution/transport/https.hpp"
#include "qel/distribution/error.hpp"
#include "qel/distribution/transport/repository_transport.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "https/test_ca_environment.hpp"
#include "support.hpp"
#include "url_of.hpp"

namespace qel::distribution {
namespace {

namespace fs = std::filesystem;
using Kind = tuf::TransportError::Kind;
using namespace std::chrono_literals;

using testing::url_of;

// ---------------------------------------------------------------------------
// Base URL rules and the scope check need no server.

TEST(RepositoryUrl, AcceptsHttpsBasesWithATrailingSlashOnly) {
  // The text for input that parses as a URL but breaks a rule. Input that does not parse has a
  // text of its own, so the table also pins down which of the two steps refuses it.
  const std::string shape =
      "invalid distribution metadata: repository URL must be HTTPS with a trailing slash and no credentials, "
      "query, or fragment";
  struct Case {
    const char* input;
    // Either the normalised URL or the error's display text. The two cannot be confused, so one
    // string serves both results.
    std::string outcome;
  } cases[] = {
      {"https://H/repo/", "https://h/repo/"},
      {"https://h", "https://h/"},
      {"https://h:443/a/./b/../", "https://h/a/"},
      {"https://h:8443/repo/", "https://h:8443/repo/"},
      {"https://h/repo", shape},
      {"http://h/repo/", shape},
      {"file:///srv/repo/", shape},
      {"https://user@h/repo/", shape},
      {"https://:secret@h/repo/", shape},
      {"https://h/repo/?", shape},
      {"https://h/repo/#", shape},
      {"https://h/repo/?a=b", shape},
      {"no url at all", "invalid distribution metadata: invalid HTTPS repository URL"},
      {"https://", "invalid distribution metadata: invalid HTTPS repository URL"},
      {"ftp2://h/", shape},
      {"ssh://h/repo/", shape},
      {"mailto:a@h", shape},
      {"https://b\xC3\xBC"
       "cher.example/repo/",
       "https://xn--bcher-kva.example/repo/"},
      {"https://\xE2\x80\x8D.example/repo/",
       "invalid distribution metadata: invalid HTTPS repository URL"},
  };
  for (const auto& c : cases) {
    auto result = https::repository_url(c.input);
    EXPECT_EQ(result ? result->as_string() : result.error().display(), c.outcome) << c.input;
  }
}

TEST(HttpsTransport, PermitsOnlyUrlsUnderEitherBase) {
  auto transport = HttpsTransport::create(url_of("https://h/repo/metadata/"), url_of("https://h/repo/targets/"));
  ASSERT_TRUE(transport);
  struct Case {
    const char* url;
    bool permitted;
  } cases[] = {
      {"https://h/repo/targets/catalog/stable.json", true},
      {"https://h:443/repo/metadata/1.root.json", true},
      {"https://H/repo/metadata/", true},
      {"https://h/repo/targets/a/../b", true},
      {"https://h/repo/other/x", false},
      {"https://h/repo/targets", false},
      {"https://h/repo/targets/../other", false},
      {"https://h:8443/repo/targets/x", false},
      {"https://h/repo/targets/x?y=1", false},
      {"https://h/repo/targets/x?", false},
      {"https://h/repo/targets/x#", false},
      {"https://u@h/repo/targets/x", false},
      {"https://other/repo/targets/x", false},
      {"http://h/repo/targets/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(transport->permits(url_of(c.url)), c.permitted) << c.url;
  EXPECT_EQ(transport->debug(),
            "HttpsTransport { client: Client, metadata: \"https://h/repo/metadata/\", targets: "
            "\"https://h/repo/targets/\" }");
}

// A code without a standard phrase, such as 599, keeps its number and gets a fixed placeholder, so
// the text is never just a bare number.
TEST(StatusText, UsesTheStandardReasonPhrase) {
  EXPECT_EQ(https::status_text(301), "301 Moved Permanently");
  EXPECT_EQ(https::status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(https::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(https::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(https::status_text(599), "599 <unknown status code>");
}

// ---------------------------------------------------------------------------
// Against a real HTTPS server on 127.0.0.1, trusted through a test CA.

// The CA's directory also holds the small repository the server shows.
struct Environment : testing::TestCaEnvironment {
  Environment() : TestCaEnvironment("qel-https-test") {}
  void SetUp() override {
    // The base class's set-up comes first, before anything is written below `dir`.
    TestCaEnvironment::SetUp();
    fs::create_directories(dir / "repo/metadata");
    fs::create_directories(dir / "repo/targets/catalog");
    // Later tests compare against these exact bodies, so a change here has to be made there as
    // well.
    std::ofstream(dir / "repo/metadata/1.root.json") << R"({"signed":{}})";
    std::ofstream(dir / "repo/targets/catalog/stable.json") << "catalog bytes";
  }
};
// Registered during static initialisation, so that GoogleTest runs its set-up before the first
// suite starts. GoogleTest owns the object and deletes it; the pointer must not be deleted here.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Starting a server is done once per suite, building a transport once per test. Tests may
// therefore replace or drop `transport` freely, but must leave `server` running for the next one.
class HttpsServerTest : public ::testing::Test {
 protected:
  // Runs after the global environment's set-up, which is why the certificates and the repository
  // directory can be used here.
  static void SetUpTestSuite() {
    server = new testing::HttpsServer(Environment::certificates.cert, Environment::certificates.key,
                                      Environment::dir, Environment::dir / "repo");
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    // The log outlives a test because the server does; without this, the exact comparisons of
    // logged requests would also see the requests of earlier tests.
    server->clear_log();
    base = server->base();
    transport.emplace(make_transport(https::Timeouts{5000ms, 5000ms}));
  }

  // Both bases lie on the suite's server. The first timeout covers connecting, including the TLS
  // handshake; the second covers each wait for data from the server.
  HttpsTransport make_transport(https::Timeouts timeouts) const {
    auto made = HttpsTransport::create(url_of(base + "metadata/"), url_of(base + "targets/"), timeouts);
    EXPECT_TRUE(made) << (made ? "" : made.error().display());
    return std::move(made).value();  // a failure throws: the test fails, nothing crashes
  }

  // Reads a stream to its end; the failure, if any, ends the reading.
  static std::pair<std::string, std::optional<tuf::TransportError>> drain(tuf::ByteStream& stream) {
    std::string body;
    // `next` has three results: an empty optional at the end, a piece of data, or an error held in
    // an engaged optional. The loop condition only tells the end from the rest, so the error needs
    // its own check inside.
    while (auto piece = stream.next()) {
      if (!*piece) {
        // A failure is the last thing a stream gives: asking again must yield the end, not a
        // second error or more data.
        EXPECT_FALSE(stream.next()) << "nothing after a failure";
        return {body, piece->error()};
      }
      // An empty piece would be neither data nor end, so a stream must not hand one out.
      EXPECT_FALSE((*piece)->empty());
      body += **piece;
    }
    return {body, std::nullopt};
  }

  // The server records the path only, without scheme and host, so expected values start at
  // `/repo/`.
  std::vector<std::string> logged_urls() const {
    std::vector<std::string> urls;
    for (const auto& r : server->requests()) urls.push_back(r.url);
    return urls;
  }

  static inline testing::HttpsServer* server = nullptr;
  std::string base;
  // Optional so that a test can put in a transport with other timeouts through `emplace`, or
  // destroy it early with `reset`.
  std::optional<HttpsTransport> transport;
};

TEST_F(HttpsServerTest, FetchStreamsTheBodyAndSendsOnlyTheDefaultHeader) {
  auto stream = transport->fetch(base + "targets/catalog/stable.json");
  ASSERT_TRUE(stream) << stream.error().display();
  auto [body, failure] = drain(**stream);
  EXPECT_FALSE(failure);
  EXPECT_EQ(body, "catalog bytes");

  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].url, "/repo/targets/catalog/stable.json");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "127.0.0.1:" + std::to_string(server->port())}, {"Accept", "*/*"}};
  // Compares the whole list, in order: an extra header such as a user agent would fail here just
  // as a missing one would.
  EXPECT_EQ(requests[0].headers, expected);
}

TEST_F(HttpsServerTest, UrlsOutsideTheScopeNeverReachTheServer) {
  const std::string host_port = "127.0.0.1:" + std::to_string(server->port());
  // The URLs leave the scope in different ways: by path, query, fragment, user name, host, port
  // and scheme. `localhost` reaches the same machine but is another host to the check, which
  // compares names and does not resolve them.
  for (const std::string& url : std::vector<std::string>{
           "https://" + host_port + "/repo/other/x",
           "https://" + host_port + "/repo/targets/x?y=1",
           "https://" + host_port + "/repo/targets/x#",
           "https://user@" + host_port + "/repo/targets/x",
           "https://localhost:" + std::to_string(server->port()) + "/repo/targets/x",
           "https://127.0.0.1:1/repo/targets/x",
           "http://" + host_port + "/repo/targets/x",
           "not a url",
       }) {
    auto result = transport->fetch(url);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error().kind, Kind::Other);
    // A refusal by scope carries this fixed text in place of the URL, so the refused URL does not
    // show up in the error.
    EXPECT_EQ(result.error().url, "repository URL outside configured scope");
    EXPECT_FALSE(result.error().cause);

    auto parsed = url::Url::parse(url);
    // `archive_suffix` takes a parsed URL, so text that does not parse can only be tried through
    // `fetch`.
    if (!parsed) continue;
    auto suffix = transport->archive_suffix(*parsed, 1, 2);
    ASSERT_FALSE(suffix) << url;
    EXPECT_EQ(suffix.error().display(), "invalid distribution metadata: archive URL outside configured repository");
  }
  EXPECT_TRUE(transport->fetch(base + "metadata/1.root.json"));  // a barrier: the log is complete up to here
  // One entry, the barrier's own. Had one of the refused URLs been sent, its path would stand
  // before it.
  EXPECT_EQ(logged_urls(), std::vector<std::string>{"/repo/metadata/1.root.json"});
}

// Only 200 gives a stream. 404 has its own kind and no cause, since a missing file is an answer
// the caller can act on; other statuses are `Other` with the status in the cause, including
// successful ones such as 204 and 299.
TEST_F(HttpsServerTest, StatusesOtherThan200AreErrorsWithTheStandardText) {
  struct Case {
    std::string path;
    Kind kind;
    std::optional<std::string> cause;
  } cases[] = {
      {"targets/missing.json", Kind::FileNotFound, std::nullopt},
      {"targets/fault/status/404", Kind::FileNotFound, std::nullopt},
      {"targets/fault/status/301", Kind::Other, "unexpected HTTP status 301 Moved Permanently"},
      {"targets/fault/status/302", Kind::Other, "unexpected HTTP status 302 Found"},
      {"targets/fault/status/416", Kind::Other, "unexpected HTTP status 416 Range Not Satisfiable"},
      {"targets/fault/status/500", Kind::Other, "unexpected HTTP status 500 Internal Server Error"},
      {"targets/fault/status/503", Kind::Other, "unexpected HTTP status 503 Service Unavailable"},
      {"targets/fault/status/299", Kind::Other, "unexpected HTTP status 299 <unknown status code>"},
      {"targets/fault/status/204", Kind::Other, "unexpected HTTP status 204 No Content"},
  };
  for (const auto& c : cases) {
    auto result = transport->fetch(base + c.path);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().kind, c.kind) << c.path;
    EXPECT_EQ(result.error().url, base + c.path);
    EXPECT_EQ(result.error().cause, c.cause) << c.path;
  }
  // The display text joins the URL and the cause with a colon; the table above checks the two only
  // apart from each other.
  auto moved = transport->fetch(base + "targets/fault/status/301");
  EXPECT_EQ(moved.error().display(),
            base + "targets/fault/status/301: unexpected HTTP status 301 Moved Permanently");
  for (const auto& url : logged_urls()) EXPECT_NE(url, "/repo/targets/redirected") << "a redirect was followed";
  // The transport stays usable after failures.
  EXPECT_TRUE(transport->fetch(base + "targets/catalog/stable.json"));
}

// The head is in order here, so `fetch` itself succeeds and the break shows only while the body is
// read. A caller that checks just the result of `fetch` would take a cut body for a whole one.
TEST_F(HttpsServerTest, BodyFailuresArriveAsAFailingPiece) {
  for (const char* path : {"targets/fault/drop", "targets/fault/short"}) {
    auto stream = transport->fetch(base + path);
    ASSERT_TRUE(stream) << path;
    auto [body, failure] = drain(**stream);
    ASSERT_TRUE(failure) << path;
    EXPECT_EQ(failure->kind, Kind::Other);
    EXPECT_EQ(failure->url, base + path);
    ASSERT_TRUE(failure->cause);
    EXPECT_FALSE(failure->cause->empty());
    // The bytes that came before the break must still be right, starting at offset 0 of the
    // server's pattern.
    EXPECT_TRUE(testing::is_pattern(body, 0));
    EXPECT_LT(body.size(), 1000000u);
  }
}

// A reader blocked on a body that the server holds back is woken by a cancel from
// another thread: with the read timeout far away, the only way out is the cancel.
TEST_F(HttpsServerTest, CancelFromAnotherThreadWakesABlockedReader) {
  transport.emplace(make_transport(https::Timeouts{5000ms, 60000ms}));
  auto stalled = transport->fetch(base + "targets/fault/stall/20000");
  ASSERT_TRUE(stalled);
  tuf::CancelToken token;
  // Atomic because the canceller thread polls it while this thread adds to it.
  std::atomic<std::uint64_t> received = 0;
  std::optional<tuf::TransportError> failure;
  {
    // The watch lives only inside this block, and the canceller is joined before the block ends,
    // so the cancel cannot come after the watch has gone.
    const auto watch = token.watch(**stalled);
    // Once everything before the stall has arrived, the reader's next read is the
    // one that waits.
    std::thread canceller([&] {
      // A limit on the polling: if the bytes never come, the canceller still cancels after 60 s,
      // and the test fails on its count instead of hanging.
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (received.load() < 100000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      token.cancel();
    });
    while (auto piece = (*stalled)->next()) {
      if (!*piece) {
        failure = piece->error();
        break;
      }
      received += (**piece).size();
    }
    canceller.join();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->cause, "transfer cancelled");
  // The cancel loses nothing that had already been read: the server sends 100000 bytes before it
  // stalls, and the reader got them all.
  EXPECT_EQ(received.load(), 100000u);
  EXPECT_FALSE((*stalled)->next());

  // A ranged continuation is the same stream type; a token already cancelled stops it
  // before its first piece.
  std::string content(5000, 'a');
  std::ofstream(Environment::dir / "repo/targets/cancelled.zip", std::ios::binary) << content;
  auto suffix = transport->archive_suffix(url_of(base + "targets/cancelled.zip"), 100, 5000);
  ASSERT_TRUE(suffix && *suffix);
  // The token was cancelled above, so watching is enough to cancel this stream, even though its
  // request had already succeeded.
  const auto watch = token.watch(**suffix);
  auto first = (*suffix)->next();
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ(first->error().cause, "transfer cancelled");
}

// Before the head has come there is no stream to cancel yet: the request itself is
// stopped by the switch it was given, wherever it waits. Against a server that
// accepted the connection and never answers the handshake, and one that took the
// request and never answers it, with both timeouts far away, the only way out within
// the deadline is the cancel; a switch cancelled before the call stops it before it
// sends anything.
TEST_F(HttpsServerTest, CancelStopsARequestThatWaitsForItsHead) {
  // Accepts connections but never answers the handshake, so a request to it hangs before anything
  // can be sent.
  testing::HttpsServer silent("silent", Environment::dir);
  struct Case {
    const char* waits;  // where the request stands when it is cancelled
    std::string base;
    const char* path;
    bool ranged;  // through `archive_suffix` rather than `fetch`
  };
  const Case cases[] = {
      {"in the handshake", silent.base(), "targets/a.zip", false},
      {"in the handshake", silent.base(), "targets/a.zip", true},
      {"for the head", base, "targets/fault/head-stall/60000", false},
      {"for the head", base, "targets/fault/head-stall/60000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.waits) + (c.ranged ? ", ranged" : ""));
    server->clear_log();
    // A new transport for each case has no open connection to reuse, so the silent cases really
    // wait in a handshake. The 20 s timeouts lie well beyond the 5 s allowed for the cancel below,
    // so a timeout cannot pass for one.
    auto made = HttpsTransport::create(url_of(c.base + "metadata/"), url_of(c.base + "targets/"),
                                       https::Timeouts{20000ms, 20000ms});
    ASSERT_TRUE(made);
    const std::string url = c.base + c.path;
    // The failure's text, or "" when the request did not fail.
    auto request = [&](const tuf::CancelToken& token) -> std::string {
      if (c.ranged) {
        auto suffix = made->archive_suffix(url_of(url), 100, 1000, token);
        return suffix ? "" : suffix.error().display();
      }
      auto fetched = made->fetch(url, token);
      return fetched ? "" : fetched.error().display();
    };
    // The same cancel reads differently through the two calls: `fetch` puts the URL in front of
    // the cause, while `archive_suffix` reports a verification failure without the URL.
    const std::string cancelled =
        c.ranged ? "TUF verification failed: transfer cancelled" : url + ": transfer cancelled";

    tuf::CancelToken token;
    std::promise<pid_t> reader;
    // Declared after `token` and `reader`, so it is destroyed before them. A future from
    // `std::async` waits for its thread in its destructor, so a failed ASSERT that leaves the loop
    // early does not leave the thread using dead locals.
    auto outcome = std::async(std::launch::async, [&] {
      // The thread hands out its own kernel id before it starts the request; `blocked_in` needs
      // the id to look at this thread and not at the one running the test.
      reader.set_value(::gettid());
      return request(token);
    });
    const pid_t tid = reader.get_future().get();
    // Only the suite's server can confirm that a request has arrived. With the silent one no
    // request gets through the handshake, so the check of the blocked thread has to do.
    if (c.base == base) {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (server->requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      ASSERT_EQ(server->requests().size(), 1u) << "the request never reached the server";
    }
    // Cancelling before the thread waits would test only the check made at the start. Seeing it
    // inside a poll call shows that the cancel has to wake it.
    EXPECT_TRUE(testing::blocked_in(tid, {SYS_poll, SYS_ppoll})) << "the request never waited on the socket";
    token.cancel();
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready) << "the cancel left the request waiting";
    EXPECT_EQ(outcome.get(), cancelled);

    server->clear_log();
    // The token stays cancelled, so this second call has to fail at once with the same text; the
    // cleared log then shows that nothing was sent.
    EXPECT_EQ(request(token), cancelled) << "a cancelled switch let a request start";
    if (c.base == base) {
      EXPECT_TRUE(server->requests().empty());
    }
  }
}

TEST_F(HttpsServerTest, ReadTimeoutCountsPerWaitNotPerTransfer) {
  transport.emplace(make_transport(https::Timeouts{5000ms, 1000ms}));
  // The server pauses for 4 s after 100000 bytes: the transfer ends before it resumes.
  auto stalled = transport->fetch(base + "targets/fault/stall/4000");
  ASSERT_TRUE(stalled);
  auto [body, failure] = drain(**stalled);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->cause, "operation timed out: nothing received for 1 second");
  // The bytes from before the pause are delivered before the timeout is reported.
  EXPECT_EQ(body.size(), 100000u);

  auto head = transport->fetch(base + "targets/fault/head-stall/4000");
  // Without a head there is no stream, so this timeout comes out of `fetch` itself and not as a
  // failing piece.
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, Kind::Other);
  EXPECT_EQ(head.error().cause, "operation timed out: nothing received for 1 second");
  // Header lines 400 ms apart: each wait is short, but the head as a whole is late.
  auto dribble = transport->fetch(base + "targets/fault/head-dribble/400");
  ASSERT_FALSE(dribble);
  EXPECT_EQ(dribble.error().cause, "operation timed out: nothing received for 1 second");

  // Eight pieces 300 ms apart: longer than the read timeout in total, never per wait.
  auto started = std::chrono::steady_clock::now();
  auto slow = transport->fetch(base + "targets/fault/slow/300");
  ASSERT_TRUE(slow);
  auto [slow_body, slow_failure] = drain(**slow);
  EXPECT_FALSE(slow_failure) << slow_failure->display();
  // The length is given because the first byte is a NUL: built from the pointer alone, the string
  // would be empty.
  EXPECT_EQ(slow_body, std::string("\0\1\2\3\4\5\6\7", 8));
  // Guards the test itself. Eight pieces have seven gaps of 300 ms, about 2100 ms; a transfer
  // quicker than 1500 ms would not have outlasted the 1000 ms timeout and would prove nothing.
  EXPECT_GT(std::chrono::steady_clock::now() - started, 1500ms);
}

// Targets are checked as stored, so a body marked as compressed must come through byte for byte.
// The length is explicit because the expected bytes contain NULs.
TEST_F(HttpsServerTest, BodiesAreNotDecoded) {
  auto stream = transport->fetch(base + "targets/fault/gzip");
  ASSERT_TRUE(stream);
  auto [body, failure] = drain(**stream);
  EXPECT_FALSE(failure);
  EXPECT_EQ(body, std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10));
}

TEST_F(HttpsServerTest, ASlowReaderHoldsTheServerBack) {
  // A reader pause longer than the read timeout is no stall of the server's. The
  // sleep is that slow reader: it has to outlast the timeout by the clock, whatever
  // the machine's load.
  transport.emplace(make_transport(https::Timeouts{5000ms, 1000ms}));
  // 64 MiB, or 67108864 bytes, which is far more than the buffers on the way can take up. A client
  // that read ahead without limit would show in the server's count.
  constexpr std::uint64_t size = 64ull << 20;
  auto stream = transport->fetch(base + "targets/fault/big/" + std::to_string(size));
  ASSERT_TRUE(stream);
  auto first = (*stream)->next();
  ASSERT_TRUE(first && *first);
  std::this_thread::sleep_for(2500ms);
  // Needs a connection of its own, since the big body still occupies the first one. It asks the
  // server how much it has been able to send while the reader slept.
  auto progress = transport->fetch(base + "targets/fault/progress");
  ASSERT_TRUE(progress);
  auto flushed = nlohmann::json::parse(drain(**progress).first).at("flushed").get<std::uint64_t>();
  // Kernel socket buffers plus the client's bounded queue; far less than the body.
  EXPECT_LT(flushed, 24ull << 20);

  std::uint64_t total = (**first).size();
  bool pattern = testing::is_pattern(**first, 0);
  // The reader goes on after its pause and must get the rest without a timeout: the clock may
  // count only time spent waiting for the server, not time the caller took.
  while (auto piece = (*stream)->next()) {
    ASSERT_TRUE(*piece) << piece->error().display();
    // `total` is the offset of this piece, so the pattern has to be checked before the piece's
    // size is added. This finds lost, repeated or reordered pieces that the final size alone could
    // miss.
    pattern = pattern && testing::is_pattern(**piece, total);
    total += (**piece).size();
  }
  EXPECT_EQ(total, size);
  EXPECT_TRUE(pattern);
}

// The inner block drops a stream of 64 MiB after one piece. Its destructor must end the transfer
// without reading the rest, and the transport must still serve the next request.
TEST_F(HttpsServerTest, DroppingAStreamCancelsItAndStreamsOutliveTheTransport) {
  {
    auto abandoned = transport->fetch(base + "targets/fault/big/" + std::to_string(64 << 20));
    ASSERT_TRUE(abandoned);
    ASSERT_TRUE((*abandoned)->next());
  }
  auto stream = transport->fetch(base + "targets/catalog/stable.json");
  ASSERT_TRUE(stream);
  // The transport goes before the body has been read, so the stream must itself keep alive
  // whatever it needs to finish.
  transport.reset();
  EXPECT_EQ(drain(**stream).first, "catalog bytes");
}

TEST_F(HttpsServerTest, CopiesFetchConcurrently) {
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::vector<std::string> outcomes;
  for (int i = 0; i < 6; ++i) {
    // The copy is made here, on the test's thread, while the capture is initialised; the new
    // thread then uses only its own copy and does not touch `transport`.
    threads.emplace_back([&, copy = transport->clone()] {
      for (int k = 0; k < 5; ++k) {
        auto stream = copy->fetch(base + "targets/catalog/stable.json");
        std::string outcome = stream ? drain(**stream).first : stream.error().display();
        // Held only for the `push_back`, so the requests themselves can overlap. Errors are
        // recorded as text too, which makes a failed fetch visible in the comparison below.
        std::lock_guard lock(mutex);
        outcomes.push_back(outcome);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Six threads of five fetches each. Without the count, a lost outcome would go unnoticed, since
  // the loop below checks only those that are there.
  EXPECT_EQ(outcomes.size(), 30u);
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome, "catalog bytes");
}

TEST_F(HttpsServerTest, CopiesShareOneConnectionPool) {
  auto copy = transport->clone();
  // Each body is read to its end, so that its connection goes back to the pool.
  auto first = transport->fetch(base + "metadata/1.root.json");
  ASSERT_TRUE(first);
  drain(**first);
  auto second = copy->fetch(base + "targets/catalog/stable.json");
  ASSERT_TRUE(second);
  drain(**second);
  auto third = transport->archive_suffix(url_of(base + "targets/range/ok"), 100, 1000);
  ASSERT_TRUE(third && *third);
  // Read to the end for the same reason as the bodies above; the pieces themselves are checked in
  // other tests.
  while ((*third)->next()) {
  }
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 3u);
  // An equal peer means the same client address and port, so the requests shared one connection.
  // The third shows that ranged requests draw on the pool as well.
  EXPECT_EQ(requests[0].peer, requests[1].peer);
  EXPECT_EQ(requests[1].peer, requests[2].peer);
}

TEST_F(HttpsServerTest, EnvironmentProxiesAreHonoured) {
  testing::HttpsServer proxy("proxy", Environment::dir);
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Set after `SetUp` has made the transport, so the test passes only if the proxy is looked up
  // when a request is made and not just when the transport is created.
  ASSERT_EQ(setenv("HTTPS_PROXY", address.c_str(), 1), 0);
  auto stream = transport->fetch(base + "targets/catalog/stable.json");
  // Removed before the first ASSERT: a failure there returns from the test, and the variable would
  // otherwise send the requests of later tests to a proxy that is gone.
  unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_EQ(drain(**stream).first, "catalog bytes");
  auto tunnels = proxy.requests();
  ASSERT_EQ(tunnels.size(), 1u);
  // The proxy sees only the host and port to connect to. The path appears in the real server's log
  // alone, since the request passes through the tunnel encrypted.
  EXPECT_EQ(tunnels[0].method, "CONNECT");
  EXPECT_EQ(tunnels[0].url, "127.0.0.1:" + std::to_string(server->port()));
  EXPECT_EQ(logged_urls(), std::vector<std::string>{"/repo/targets/catalog/stable.json"});
}

// A continuation is appended to bytes already held, so an answer for another range would corrupt
// the archive. There are three outcomes: a stream, success without a stream when the server offers
// no continuation, and an error when the answer contradicts the request.
TEST_F(HttpsServerTest, ArchiveSuffixAcceptsOnlyTheExactRange) {
  const std::string mismatch = "invalid distribution metadata: archive response does not match the signed byte range";
  struct Case {
    const char* mode;
    std::string outcome;  // "body", "none" or an error display text
  } cases[] = {
      {"ok", "body"},
      {"nolength", "body"},
      {"oversized", "body"},  // the caller counts the body against the signed size
      {"ignored", "none"},
      {"unsatisfiable", "none"},
      {"star", mismatch},
      {"wrongtotal", mismatch},
      {"spacing", mismatch},
      {"shortlength", mismatch},
      {"identity", mismatch},
      {"gzip", mismatch},
      {"twice", mismatch},
      {"error", "TUF verification failed: HTTP archive range request returned 500 Internal Server Error"},
      {"teapot", "TUF verification failed: HTTP archive range request returned 418 <unknown status code>"},
  };
  for (const auto& c : cases) {
    // Asks for the bytes from 100 up to a signed size of 1000, so an exact answer holds 900 bytes.
    auto result = transport->archive_suffix(url_of(base + "targets/range/" + c.mode), 100, 1000);
    std::string outcome;
    if (!result) {
      outcome = result.error().display();
    } else if (!*result) {
      // The call succeeded but holds a null stream, so the caller has to check both levels before
      // it reads.
      outcome = "none";
    } else {
      outcome = "body";
      std::string body;
      while (auto piece = (*result)->next()) {
        ASSERT_TRUE(*piece) << c.mode;
        body += **piece;
      }
      // The body has to start at offset 100 of the pattern; an answer that began at 0 again would
      // fail here. Only 900 bytes are compared, because the oversized body runs on past the range.
      EXPECT_TRUE(testing::is_pattern(body.substr(0, 900), 100)) << c.mode;
      EXPECT_EQ(body.size(), std::string(c.mode) == "oversized" ? 1000u : 900u) << c.mode;
      // Only `ok` declares a length. For `oversized` none is declared, so its 100 surplus bytes
      // show up only when the body is counted.
      EXPECT_EQ((*result)->declared_length(),
                std::string(c.mode) == "ok" ? std::optional<std::uint64_t>(900) : std::nullopt);
    }
    EXPECT_EQ(outcome, c.outcome) << c.mode;
  }
  auto requests = server->requests();
  ASSERT_FALSE(requests.empty());
  // `identity` is asked for because the offsets count stored bytes: byte 100 of a compressed form
  // would be a different place in the file.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "127.0.0.1:" + std::to_string(server->port())},
      {"Accept", "*/*"},
      {"Range", "bytes=100-"},
      {"Accept-Encoding", "identity"}};
  EXPECT_EQ(requests[0].headers, expected);
}

TEST_F(HttpsServerTest, ArchiveSuffixResumesARealFile) {
  std::string content(5000, '\0');
  // The period of 251 does not divide the offset used below: 4096 % 251 is 80, so the continuation
  // starts with byte 80, while a body sent from the beginning would start with 0.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  std::ofstream(Environment::dir / "repo/targets/archive.zip", std::ios::binary) << content;
  auto result = transport->archive_suffix(url_of(base + "targets/archive.zip"), 4096, 5000);
  ASSERT_TRUE(result && *result);
  std::string body;
  while (auto piece = (*result)->next()) body += piece->value();
  EXPECT_EQ(body, content.substr(4096));
  // The file ends at 5000, so no byte is left to send from there although 6000 are expected. That
  // is no error but success without a stream.
  auto past = transport->archive_suffix(url_of(base + "targets/archive.zip"), 5000, 6000);
  ASSERT_TRUE(past);
  EXPECT_FALSE(*past);  // 416
}

TEST_F(HttpsServerTest, ConnectionAndCertificateFailuresAreRequestFailures) {
  // A server whose certificate no trusted root vouches for.
  testing::HttpsServer untrusted(Environment::certificates.untrusted_cert, Environment::certificates.untrusted_key,
                                 Environment::dir);
  auto other_base = untrusted.base();
  auto other = HttpsTransport::create(url_of(other_base + "metadata/"), url_of(other_base + "targets/"));
  ASSERT_TRUE(other);
  auto result = other->fetch(other_base + "metadata/1.root.json");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Other);
  EXPECT_EQ(result.error().url, other_base + "metadata/1.root.json");
  // Only a word of the cause is checked, enough to tell a refused certificate from other
  // connection failures.
  EXPECT_TRUE(result.error().cause && result.error().cause->find("certificate") != std::string::npos)
      << result.error().display();
  // The handshake fails before a request can be sent, so the server must not have seen even the
  // path.
  EXPECT_TRUE(untrusted.requests().empty());
  auto suffix = other->archive_suffix(url_of(other_base + "targets/a.zip"), 1, 2);
  ASSERT_FALSE(suffix);
  // The same failure comes out of `archive_suffix` as a trust error rather than a
  // `TransportError`.
  EXPECT_EQ(suffix.error().kind(), DistributionError::Kind::Trust);

  // A peer that accepts the connection but never completes the TLS handshake.
  testing::HttpsServer silent("silent", Environment::dir);
  const std::string silent_base = silent.base();
  auto hanging = HttpsTransport::create(url_of(silent_base + "metadata/"), url_of(silent_base + "targets/"),
                                        https::Timeouts{500ms, 10000ms});
  auto started = std::chrono::steady_clock::now();
  auto timed_out = hanging->fetch(silent_base + "metadata/1.root.json");
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, Kind::Other);
  EXPECT_TRUE(timed_out.error().cause && timed_out.error().cause->find("timeout") != std::string::npos)
      << timed_out.error().display();
  // The connect timeout is 500 ms and the read timeout 10000 ms, so ending within 5 s shows that a
  // hanging handshake counts against the first.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5000ms);

  // Nothing listens on port 1.
  auto closed = HttpsTransport::create(url_of("https://127.0.0.1:1/repo/metadata/"),
                                       url_of("https://127.0.0.1:1/repo/targets/"));
  auto refused = closed->fetch("https://127.0.0.1:1/repo/metadata/1.root.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Other);
  EXPECT_TRUE(refused.error().cause);
}

TEST_F(HttpsServerTest, RepositoryTransportReadsConsistentSnapshotTargetsFromTheirStoredName) {
  const std::string digest(64, 'd');
  // Written under the storage name alone: the client's form of the name does not exist on disk, so
  // the fetch below succeeds only if the URL is rewritten.
  std::ofstream(Environment::dir / ("repo/targets/catalog/" + digest + ".stable.json")) << "hashed catalog";
  RepositoryTransport repository(transport->clone(), url_of(base + "targets/"));
  // Cloned before the flag is set, so the fetch through it also shows that clones share the flag
  // instead of copying its value.
  auto shared = repository.clone();
  repository.set_consistent(true);
  auto stream = shared->fetch(base + "targets/" + digest + ".catalog/stable.json");
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_EQ(drain(**stream).first, "hashed catalog");
  auto metadata = shared->fetch(base + "metadata/1.root.json");
  ASSERT_TRUE(metadata);
  drain(**metadata);
  // The target arrives with its digest moved to the file name, while the metadata URL, which lies
  // outside `targets/`, is sent as it was.
  EXPECT_EQ(logged_urls(), (std::vector<std::string>{"/repo/targets/catalog/" + digest + ".stable.json",
                                                     "/repo/metadata/1.root.json"}));
  EXPECT_EQ(repository.debug(), "RepositoryTransport { transport: " + transport->debug() + ", targets: \"" + base +
                                    "targets/\", consistent: true }");
}

}  // namespace
}  // namespace qel::distribution
