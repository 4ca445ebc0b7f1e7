#include "family.hpp"

#include <memory>
#include <stdexcept>

#include "qel/distribution/base/utf8.hpp"

namespace qel::desktop::commands {

Json record_result(std::string text) {
  if (distribution::valid_utf8(text)) return Json::parse(text);
  // The first string of the text that is not UTF-8, decoded from the writer's escapes
  // (quote, backslash, \b \f \n \r \t and \u00xx): the value that fails to be written.
  std::size_t begin = 0;
  bool inside = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (!inside) {
      inside = c == '"';
      begin = at + 1;
      continue;
    }
    if (c == '\\') {
      ++at;
      continue;
    }
    if (c == '"') {
      inside = false;
      continue;
    }
    if (const std::size_t length = distribution::utf8_sequence(text, at); length != 0) {
      at += length - 1;
      continue;
    }
    std::string value;
    for (std::size_t i = begin; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] != '\\') {
        value += text[i];
        continue;
      }
      switch (const char e = text[++i]) {
        case 'b': value += '\b'; break;
        case 'f': value += '\f'; break;
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        case 'u':
          value += static_cast<char>(std::stoi(text.substr(i + 1, 4), nullptr, 16));
          i += 4;
          break;
        default: value += e;
      }
    }
    return Json(std::move(value));
  }
  return Json(std::move(text));
}


const core::Application& application(const Call& call) {
  const std::shared_ptr<core::Application> app = call.state().application();
  if (!app) throw std::logic_error("command served before the application was opened");
  return *app;
}

// A result that cannot be written as JSON is the shell's failure, not the command's:
// the page gets the writer's text alone, without a code.
CommandResult answer(const Json& json) {
  try {
    return json.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(UnwritableResult{std::string(e.what())});
  }
}

CommandResult answer(Outcome<core::AppError> outcome) {
  if (!outcome) return std::unexpected(CommandError::from(outcome.error()));
  return answer(*outcome);
}

CommandResult answer(DiagnosticsOutcome outcome) {
  if (!outcome) {
    if (const auto* app_error = std::get_if<core::AppError>(&outcome.error()))
      return std::unexpected(CommandError::from(*app_error));
    return std::unexpected(UnwritableResult{std::get<Unserializable>(outcome.error()).text});
  }
  return answer(*outcome);
}

}  // namespace qel::desktop::commands
