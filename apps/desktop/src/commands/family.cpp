/*
 * Turns what a command body produced into the command's answer, and hands bodies the application
 * object. Text that is not UTF-8 is caught when the Reply is made, but the refusal is stored and
 * surfaces as an error only in `answer`. Command errors pass through unchanged.
 */
#include "family.hpp"

#include <memory>
#include <stdexcept>

#include "qel/base/utf8.hpp"

namespace qel::desktop::commands {

Reply Reply::text(std::string json_text) {
  if (!base::valid_utf8(json_text)) return not_unicode(json_text);
  return Reply(Text{std::move(json_text)});
}

Reply Reply::written(base::json::Writer& w) {
  if (const auto& bad = w.first_non_utf8()) return not_unicode(*bad);
  return Reply(Text{w.take()});
}

Reply Reply::not_unicode(std::string_view value) {
  // The value is repaired because the message quoting it must itself be valid UTF-8.
  return Reply(UnwritableResult{"result holds text that is not UTF-8: " + base::repair_utf8(value)});
}

CommandResult Reply::answer() && {
  if (auto* text = std::get_if<Text>(&value_)) return std::move(text->text);
  return std::as_const(*this).answer();
}

CommandResult Reply::answer() const& {
  if (const auto* text = std::get_if<Text>(&value_)) return text->text;
  return std::unexpected(std::get<UnwritableResult>(value_));
}

const core::Application& application(const Call& call) {
  // The returned reference is valid only while an owner outside this function keeps the
  // application alive.
  const std::shared_ptr<core::Application> app = call.state().application();
  if (!app) throw std::logic_error("command served before the application was opened");
  return *app;
}

CommandResult answer(const Reply& reply) { return reply.answer(); }

CommandResult answer(Outcome<CommandError> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome).error());
  return answer(*outcome);
}

}  // namespace qel::desktop::commands
