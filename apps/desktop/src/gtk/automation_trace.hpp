// A trace of the window's traffic for the tests that drive it. In automation mode
// only, each bridge call, answer and progress delivery, each request of the asset
// scheme and each page load is one line on stderr, stamped with the monotonic clock,
// so that a test whose driver call never returns can say which of them came last
// and set it beside the driver's own record.
#pragma once

#include <string_view>

namespace qel::desktop::gtk {

void enable_automation_trace();
bool automation_traced();
// Writes "automation trace <seconds> <line>"; nothing unless enabled. Any thread.
void automation_trace(std::string_view line);

}  // namespace qel::desktop::gtk
