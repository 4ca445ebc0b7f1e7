// What the foundation tells without failing the call that met it: a change made
// whose durability is in doubt (a folder not flushed after the rename that made the
// change). The foundation links no logger of its own: the program hands it one when
// its logging starts (`set_warning_sink`); until then, and in a program that sets
// none, a warning is written to standard error as one line.
//
// Safe from any thread. The sink is copied out under a mutex held only for the copy
// and runs on the warning's thread with nothing held; it must not warn itself.
#pragma once

#include <functional>
#include <string_view>

namespace qel::base {

using WarningSink = std::function<void(std::string_view message)>;

// Replaces where warnings go; an empty sink gives them to standard error again.
void set_warning_sink(WarningSink sink);

// Tells `message` to the sink.
void warn(std::string_view message);

}  // namespace qel::base
