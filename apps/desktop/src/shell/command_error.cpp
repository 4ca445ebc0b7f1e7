#include "qel/desktop/command_error.hpp"

#include "qel/core/base/logging.hpp"
#include "qel/base/json/writer.hpp"
#include "qel/base/utf8.hpp"

namespace qel::desktop {

namespace json = qel::base::json;

Answer reject_with_text(std::string_view text) {
  std::string out;
  // A display text may quote outside bytes; the page must still get valid JSON.
  json::append_quoted(out, qel::base::repair_utf8(text));
  return Answer{false, std::move(out)};
}

Answer command_not_found(std::string_view name) {
  std::string text = "Command ";
  text.append(name);
  text.append(" not found");
  return reject_with_text(text);
}

CommandError CommandError::classified_as(core::errors::ErrorCode code, std::string message) {
  const std::string_view wire = core::errors::wire_name(code);
  core::logging::logger(log_target)->warn("desktop command failed code={}", wire);
  return CommandError{wire, std::move(message)};
}

std::string CommandError::serialize() const {
  // A display text may quote outside bytes; the page must still get valid JSON.
  return qel::base::record::compact(CommandError{code, qel::base::repair_utf8(message)});
}

Answer CommandError::into() const {
  return Answer{false, serialize()};
}

}  // namespace qel::desktop
