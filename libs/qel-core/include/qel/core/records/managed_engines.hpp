// What the installation and removal workflows both stand on: the managed root that
// engines are published into, and the process-wide test hook "install.step"
// (`TestHook<std::string_view>`) that both report their durable steps to, so that
// tests can stop a process between two of them. With no hook set, reporting a step
// does nothing. Any thread may call these.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace qel::core::install {

// The managed root: "engines" in the data directory.
std::filesystem::path managed_root(const std::filesystem::path& data);

// The steps of `install_verified`: "journaled" (the pending row is
// written), "published" (the tree is in place, not yet registered) and "registered"
// (the row is completed, the lock still held); of `recover_installations`:
// "recovered <id>" after each row it settled. The removal workflows' steps are listed
// in removal.hpp. Reports `name` to the hook, if one is set.
void step(std::string_view name);

}  // namespace qel::core::install
