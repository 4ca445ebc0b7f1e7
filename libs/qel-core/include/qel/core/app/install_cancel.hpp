// The text an engine installation that the user cancelled ends with. Its code,
// "distribution", is shared with the installation's other failures, so the page tells
// the cancel it asked for from them by this text; the page's contract test holds the
// page's copy against this one (`qel_command_names` prints it).
#pragma once

#include <string_view>

namespace qel::core::engine_installation {

inline constexpr std::string_view cancelled_text = "Download cancelled";

}  // namespace qel::core::engine_installation
