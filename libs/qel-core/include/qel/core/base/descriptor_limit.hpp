// The soft limit on open descriptors: raised for this long-running program, restored
// for the programs it starts.
//
// The usual soft limit (1,024) is a default for short programs; a desktop program
// that runs for days, with archives, trees, the database and the window's own
// descriptors open, takes what the hard limit allows. The programs it starts (engine
// tools, the archive tool) are not its to tune: they start with the soft limit this
// process itself was given, as if the desktop had started them.
#pragma once

#include <sys/resource.h>

#include <optional>

namespace qel::core {

// Raises the soft limit to the hard limit and remembers the soft limit it replaced.
// Called once, at start-up, before any thread exists; a refusal of the system leaves
// both the limit and the memory unchanged.
void raise_descriptor_limit();

// The soft limit children start with: the one `raise_descriptor_limit` replaced, or
// none when it changed nothing (children then inherit this process's own).
std::optional<rlim_t> child_descriptor_limit();

}  // namespace qel::core
