#include "qel/base/test_hook.hpp"

#include <map>
#include <string>

namespace qel::base::detail {

namespace {

struct Named {
  const std::type_info* type;
  void* hook;
};

// Built on first use, so that hooks named before `main` in any order find it.
struct Names {
  std::mutex mutex;
  std::map<std::string, Named, std::less<>> hooks;
};

Names& names() {
  static Names names;
  return names;
}

}  // namespace

void name_test_hook(std::string_view name, const std::type_info& type, void* hook) {
  Names& all = names();
  std::lock_guard guard(all.mutex);
  all.hooks.try_emplace(std::string(name), Named{&type, hook});
}

void* named_test_hook(std::string_view name, const std::type_info& type) {
  Names& all = names();
  std::lock_guard guard(all.mutex);
  const auto found = all.hooks.find(name);
  if (found == all.hooks.end() || *found->second.type != type) return nullptr;
  return found->second.hook;
}

}  // namespace qel::base::detail
