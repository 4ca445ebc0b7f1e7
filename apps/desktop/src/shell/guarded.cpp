#include "qel/desktop/guarded.hpp"

#include "qel/base/test_hook.hpp"

namespace qel::desktop::detail {
namespace {

// Answering true makes the lock that asked find its value poisoned.
base::TestHook<bool()> holder_failed{"guarded.holder_failed"};

}  // namespace

bool holder_failed_asked() {
  return holder_failed().value_or(false);
}

}  // namespace qel::desktop::detail
