// The 1 MiB progress rule and the progress payloads.
#include <gtest/gtest.h>

#include <vector>

#include "qel/distribution/download/progress.hpp"

namespace qel::distribution {
namespace {

using download::ProgressThrottle;
constexpr std::uint64_t MiB = 1'048'576;

// The received counts that are sent out of a sequence of reports.
std::vector<std::uint64_t> sent(ProgressThrottle& throttle, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& reports) {
  std::vector<std::uint64_t> out;
  // The throttle is taken by reference because each answer depends on the reports before it, so
  // the order of `reports` matters and the caller's throttle keeps its state afterwards.
  for (auto [received, total] : reports)
    if (throttle.admit(received, total)) out.push_back(received);
  return out;
}

TEST(ProgressRule, TenMebibytesInSixteenKibibytePieces) {
  ProgressThrottle throttle;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  // 16,384 divides 1 MiB exactly into 64 pieces, so some report lands on each whole MiB. The `<=`
  // includes the closing report at the total, giving 641 reports, of which 11 are expected out.
  for (std::uint64_t at = 0; at <= 10 * MiB; at += 16384) reports.emplace_back(at, 10 * MiB);
  std::vector<std::uint64_t> expected;
  for (std::uint64_t i = 0; i <= 10; ++i) expected.push_back(i * MiB);
  EXPECT_EQ(sent(throttle, reports), expected);
}

TEST(ProgressRule, UnevenPiecesAreSentAtTheFirstBoundaryPastEachStep) {
  ProgressThrottle throttle;
  // The total is 3,145,728, so the report of 3,000,000 is neither the end nor a full step
  // (1,048,576) past 2,000,000, and is held back.
  const std::uint64_t total = 3 * MiB;
  // 1,000,000-byte pieces: 0, then 2,000,000 (the first at or past 1 MiB after 0),
  // then the end (less than 1 MiB after 2,000,000 but equal to the total).
  EXPECT_EQ(sent(throttle, {{0, total}, {1'000'000, total}, {2'000'000, total}, {3'000'000, total}, {total, total}}),
            (std::vector<std::uint64_t>{0, 2'000'000, total}));
}

TEST(ProgressRule, SharedAcrossArchivesAndAttempts) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    std::vector<std::uint64_t> sent;
  };
  // A count of 0 goes out again and restarts the measuring: after 3 MiB then 0, half a MiB is
  // silent and 1 MiB is sent. Any other drop leaves the mark alone: after 4 MiB, the report of 3
  // MiB is silent, and 4 MiB + 10 is too, being only 10 bytes past the mark. A count equal to its
  // total is sent however small, as with 7 of 7.
  const std::vector<Case> cases = {
      {"second archive starts at 0 below the last value",
       {{0, 5 * MiB}, {5 * MiB, 5 * MiB}, {0, 2 * MiB}, {2 * MiB, 2 * MiB}},
       {0, 5 * MiB, 0, 2 * MiB}},
      {"a restart after an integrity failure reports 0 again",
       {{0, 4 * MiB}, {3 * MiB, 4 * MiB}, {0, 4 * MiB}, {MiB / 2, 4 * MiB}, {MiB, 4 * MiB}},
       {0, 3 * MiB, 0, MiB}},
      {"a resume 512 KiB past the last message is silent", {{0, 8 * MiB}, {512 * 1024, 8 * MiB}}, {0}},
      {"a resume 3 MiB past the last message is sent", {{0, 8 * MiB}, {3 * MiB, 8 * MiB}}, {0, 3 * MiB}},
      {"cached archives: three completions", {{7, 7}, {9, 9}, {7, 7}}, {7, 9, 7}},
      {"a lower count after a higher one counts as no progress",
       {{0, 9 * MiB}, {4 * MiB, 9 * MiB}, {3 * MiB, 9 * MiB}, {4 * MiB + 10, 9 * MiB}, {5 * MiB, 9 * MiB}},
       {0, 4 * MiB, 5 * MiB}},
  };
  for (const auto& c : cases) {
    // A fresh throttle for each row keeps one row's last sent count from affecting the next.
    ProgressThrottle throttle;
    EXPECT_EQ(sent(throttle, c.reports), c.sent) << c.name;
  }
}

TEST(ProgressPayloads, KeysInTheirOrder) {
  EXPECT_EQ(to_json(Progress{"download", "archives/engine.zip", 5, 10}),
            R"({"phase":"download","target":"archives/engine.zip","received":5,"total":10})");
  // A missing target is written as null; the key is not dropped.
  EXPECT_EQ(to_json(Progress{"profile", std::nullopt, 0, 0}),
            R"({"phase":"profile","target":null,"received":0,"total":0})");
  // The largest 64-bit value must keep all its digits, which a detour through a double would lose,
  // and quotes in the name must be escaped.
  EXPECT_EQ(maintenance::to_json(maintenance::Transfer{"a \"b\".zip", 18446744073709551615u, 1}),
            R"({"target":"a \"b\".zip","received":18446744073709551615,"total":1})");
}

}  // namespace
}  // namespace qel::distribution
