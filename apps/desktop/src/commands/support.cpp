// The support family: the local support report for display, and its export into a
// folder the user picks in the desktop's folder chooser.
#include "qel/core/app/support.hpp"
#include "family.hpp"

namespace qel::desktop {

namespace {

using namespace commands;
namespace support = core::support;

constexpr platform::ChooserSpec destination_chooser{true, "Select support report destination", {}, {}};

// What the chooser could not hand over, classified: a channel closed without an answer
// is an internal failure; a chosen entry that is not a local path is the user's input.
CommandError unchosen(const std::string& text) {
  if (text == platform::closed_channel_message) return CommandError::classified(TaskFailure{text});
  return CommandError::classified(qel::base::IoError(std::make_error_code(std::errc::invalid_argument), text));
}

// The folder is asked for first, then a fresh report is collected and written into
// it, all under the row's activity, which thus also covers the open chooser.
CommandResult support_export(Call& call) {
  const platform::ChooserAnswer chosen = call.state().host().choose(destination_chooser);
  if (!chosen) return std::unexpected(unchosen(chosen.error()));
  if (!*chosen) return null_result();
  auto written = support::export_support_report(application(call), fs::path(**chosen));
  if (!written) return std::unexpected(CommandError::classified(written.error()));
  // As text, so that a path that is not UTF-8 is refused with the whole answer.
  return answer(Reply::text(qel::base::record::compact(*written)));
}

}  // namespace

std::vector<Command> support_commands() {
  return {
      answers<support::SupportReport>(task("support_report", no_activity, args(),
                                           [](const Application& app) {
                                             return Reply::text(support::support_report(app).to_json(
                                                 qel::base::json::Style::Compact));
                                           })),
      answers<std::optional<support::SupportExport>>(
          row("support_export", Mode::Task, activity("Export support report"), args(), support_export)),
  };
}

}  // namespace qel::desktop
