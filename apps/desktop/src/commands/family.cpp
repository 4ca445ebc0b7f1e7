#include "family.hpp"

#include <memory>
#include <stdexcept>

namespace qel::desktop::commands {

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
