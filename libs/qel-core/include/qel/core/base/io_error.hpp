// IoError: a failure of an operating-system call, as every core module reports it,
// is the foundation's I/O error (qel/base/error.hpp): a failure of the file-system
// layer reaching core is one already, and the foundation's error converts to it.
#pragma once

#include "qel/base/error.hpp"

namespace qel::core {

using IoError = base::IoError;

}  // namespace qel::core
