/*
 * Formats measurements as one line of name=value fields and logs it at Info under the performance
 * target.
 */
#include "qel/core/base/performance.hpp"

#include "qel/core/base/logging.hpp"

namespace qel::core::performance {

std::uint64_t micros(std::chrono::steady_clock::duration duration) {
  // A negative duration would wrap to a huge unsigned number.
  if (duration.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
}

// "open" with the field files=3 gives "open files=3 outcome=success". The ending is fixed, so call
// this for successful work only.
std::string line(std::string_view message, std::initializer_list<Field> fields) {
  std::string out(message);
  for (const Field& field : fields) {
    out.push_back(' ');
    out += field.name;
    out.push_back('=');
    if (const auto* number = std::get_if<std::uint64_t>(&field.value))
      out += std::to_string(*number);
    else
      out += std::get<std::string_view>(field.value);
  }
  out += " outcome=success";
  return out;
}

void emit(std::string_view message, std::initializer_list<Field> fields) {
  logging::logger(logging::performance_target)->info(line(message, fields));
}

}  // namespace qel::core::performance
