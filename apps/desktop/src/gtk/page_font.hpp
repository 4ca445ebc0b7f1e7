// The family the page's text is set in: Inter where the system has it, else the
// desktop's interface font.
//
// The shell looks the family up once and gives it to the web view as its sans-serif
// family, which the style sheet names. Named in the style sheet as a list ("Inter",
// then the interface font), each family the system lacks was looked up again and
// refused for every size and weight of text the first frame shows, before that frame
// could be painted.
#pragma once

#include <string>

namespace qel::desktop::gtk {

// Whether a font of the family Inter is installed. Any thread: the shell asks on a
// thread of its own while the main thread builds the window, as the font library's
// first use reads its configuration and caches.
bool preferred_family_installed();

// "Inter" when `preferred_installed`; else the family of the desktop's interface font
// (GTK's font name), else "sans-serif". Main thread, after GTK is initialised.
std::string page_font_family(bool preferred_installed);

}  // namespace qel::desktop::gtk
