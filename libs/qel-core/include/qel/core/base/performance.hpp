// Performance events: one INFO line on the target "qel_launcher::performance" per
// measured operation that succeeded, with its key field (`operation` or `phase`),
// counts, durations in whole microseconds of a monotonic clock, and outcome=success.
// A failed operation logs none: measure with a `Stopwatch`, and call `emit` only on
// the success path.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace qel::core::performance {

// Whole microseconds of a non-negative duration, rounded down.
std::uint64_t micros(std::chrono::steady_clock::duration duration);

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  std::uint64_t elapsed_us() const { return micros(std::chrono::steady_clock::now() - start_); }

 private:
  std::chrono::steady_clock::time_point start_;
};

struct Field {
  std::string_view name;
  std::variant<std::uint64_t, std::string_view> value;
};

// "<message> name=value ... outcome=success", fields in the order given.
std::string line(std::string_view message, std::initializer_list<Field> fields);
void emit(std::string_view message, std::initializer_list<Field> fields);

}  // namespace qel::core::performance
