// The test hooks the test families share, reached by their names (the seam of
// qel/base/test_hook.hpp): failing directory syncs and thread starts after a number
// of calls, the free space every file system reports, and a guarded value poisoned as
// a holder that failed inside would leave it. Each setter replaces what the hook did;
// `std::nullopt` (or an empty function) gives the system its answers back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qel/base/test_hook.hpp"

namespace qel::distribution::testing {

// The hook of type `Hook` named `name`; a name no such hook has ends the test program,
// since the test would otherwise pass without its failure ever happening.
template <class Hook>
Hook& hook(std::string_view name) {
  if (Hook* found = base::test_hook<Hook>(name)) return *found;
  std::fprintf(stderr, "no test hook named %.*s of the expected type\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

// A refusing hook's answer: no for the first `allowed` calls, yes for every call after
// them, counted across threads.
std::function<std::optional<bool>()> fail_after(std::size_t allowed);

// After `allowed` more calls, every `base::fs::sync_directory` fails with EIO.
void fail_directory_syncs_after(std::optional<std::size_t> allowed);
// After `allowed` more starts, every `base::start_thread` fails with EAGAIN.
void fail_thread_starts_after(std::optional<std::size_t> allowed);
// Gives the system its answer back when the last of its holders goes, so that a test
// that stops half-way leaves no answer to the tests after it; a hook set again meanwhile
// is the holder's, not an earlier one's.
class AnswerHeld {
 public:
  explicit AnswerHeld(std::function<void()> reset) : reset_(std::move(reset)) {}
  AnswerHeld(AnswerHeld&& other) noexcept : reset_(std::exchange(other.reset_, nullptr)) {}
  AnswerHeld& operator=(AnswerHeld&& other) noexcept {
    reset_ = std::exchange(other.reset_, nullptr);
    return *this;
  }
  ~AnswerHeld() {
    if (reset_) reset_();
  }

 private:
  std::function<void()> reset_;
};

// What `base::fs::free_bytes` answers for the held directory (none: the file system's
// own answer), until the value returned goes.
[[nodiscard]] AnswerHeld answer_free_bytes(std::function<std::optional<std::uint64_t>(int dirfd)> answer);

// Runs `locking`, whose first lock of a guarded value (the desktop's `Guarded`) finds
// it as a holder that failed inside leaves it: poisoned from then on.
void poison_first_lock(const std::function<void()>& locking);

// The path the descriptor `fd` of this process names.
std::string path_of_descriptor(int fd);

// The foundation's warnings (qel/base/warnings.hpp) while one lives, as
// "warning <message>" lines; standard error gets them again when it goes.
class CapturedWarnings {
 public:
  CapturedWarnings();
  ~CapturedWarnings();
  CapturedWarnings(const CapturedWarnings&) = delete;
  CapturedWarnings& operator=(const CapturedWarnings&) = delete;
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::string lines_;
};

}  // namespace qel::distribution::testing
