/*
 * Fixes the engines' root below the data directory and passes install step names to a test hook.
 */
#include "qel/core/records/managed_engines.hpp"

#include "qel/base/test_hook.hpp"

namespace qel::core::install {

namespace {

base::TestHook<std::string_view> step_hook{"install.step"};

}  // namespace

std::filesystem::path managed_root(const std::filesystem::path& data) { return data / "engines"; }

void step(std::string_view name) { step_hook(name); }

}  // namespace qel::core::install
