// Transfer progress for the commands that fetch archives: the payloads they send over
// their progress channel and the rule that keeps the number of messages bounded
// however small the pieces of a transfer are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qel::distribution {

// The install command's progress payload; phase "profile", "download" or "publish".
struct Progress {
  std::string phase;
  std::optional<std::string> target;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  bool operator==(const Progress&) const = default;
};

// Compact JSON with the keys "phase", "target" (null when absent), "received", "total".
std::string to_json(const Progress& progress);

namespace maintenance {

// The repair, upgrade and download-job runners' progress payload.
struct Transfer {
  std::string target;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  bool operator==(const Transfer&) const = default;
};

// Compact JSON with the keys "target", "received", "total".
std::string to_json(const Transfer& transfer);

}  // namespace maintenance

namespace download {

inline constexpr std::uint64_t kProgressStep = 1'048'576;

// One per command run, shared by all its archives: a report is sent at the start of a
// fresh transfer (received 0), at its end (received equal to total), and otherwise
// only once received is at least 1 MiB past the last report sent.
class ProgressThrottle {
 public:
  // Whether to send this report; only a report sent becomes the last one, from which
  // the next step is measured.
  bool admit(std::uint64_t received, std::uint64_t total) {
    const std::uint64_t step = received > last_ ? received - last_ : 0;
    const bool send = received == 0 || received == total || step >= kProgressStep;
    if (send) last_ = received;
    return send;
  }

 private:
  std::uint64_t last_ = 0;
};

}  // namespace download

}  // namespace qel::distribution
