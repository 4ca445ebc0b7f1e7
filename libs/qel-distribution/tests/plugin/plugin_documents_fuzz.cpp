// Fuzzes the parse operations of the plugin documents. Whatever one accepts must be
// accepted again from its own written form, the requirements' pretty bytes must be a
// fixed point, and a lock's written bytes must read back to the same lock.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include "qel/base/record.hpp"

#include "qel/distribution/plugin/artifact.hpp"
#include "qel/distribution/plugin/lock.hpp"
#include "qel/distribution/plugin/manifest.hpp"
#include "qel/distribution/plugin/requirements.hpp"

namespace {

using namespace qel::distribution;

template <auto Parse, class T>
void reparse(const T& value) {
  const std::string pretty = qel::base::record::pretty(value);
  auto again = Parse(pretty);
  if (!again || qel::base::record::pretty(*again) != pretty) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto manifest = plugin::parse_plugin_manifest(text))
    reparse<plugin::parse_plugin_manifest>(*manifest);
  if (auto artifact = plugin::parse_plugin_artifact(text))
    reparse<plugin::parse_plugin_artifact>(*artifact);
  if (auto requirements = plugin::parse_plugin_requirements(text))
    reparse<plugin::parse_plugin_requirements>(*requirements);
  if (auto lock = plugin::parse_plugin_lock(text)) {
    auto bytes = lock->to_json();
    if (!bytes) std::abort();
    auto again = plugin::parse_plugin_lock(*bytes);
    if (!again || *again != *lock || again->to_json() != bytes) std::abort();
    (void)lock->check_requirements(text);
  }
  return 0;
}
