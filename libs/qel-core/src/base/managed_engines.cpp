/*
 * Names the directory of the managed engines and passes named steps to a hook that can be
 * replaced.
 */
#include "qel/core/base/managed_engines.hpp"

#include "qel/base/test_hook.hpp"

namespace qel::core::install {

namespace {

// Made at the first call, so it is ready whenever step() runs.
base::TestHook<std::string_view>& step_hook() {
  static base::TestHook<std::string_view> hook;
  return hook;
}

}  // namespace

std::filesystem::path managed_root(const std::filesystem::path& data) { return data / "engines"; }

void set_step_hook(StepHook hook) { step_hook().set(std::move(hook)); }

void step(std::string_view name) { step_hook()(name); }

}  // namespace qel::core::install
