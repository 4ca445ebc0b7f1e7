// Reading any bytes as a manifest never crashes, and a rewrite that succeeds always
// yields a text that parses back with the reference it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qel/core/project/manifest.hpp"
#include "qel/core/project/rewrite.hpp"

using namespace qel::core::project;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)parse_manifest_bytes(bytes, "/fuzz/qelProject");
  (void)tokenize(bytes);
  (void)selected_legacy_plugins(bytes);
  (void)legacy_runtime_modules(bytes);

  // The first line (up to 64 bytes) is the reference, the rest the manifest text.
  const std::size_t eol = bytes.find('\n');
  const std::string_view reference =
      eol == std::string_view::npos ? std::string_view("deps/requirements.json")
                                    : bytes.substr(0, eol < 64 ? eol : 64);
  const std::string_view text =
      strip_byte_order_marks(eol == std::string_view::npos ? bytes : bytes.substr(eol + 1));
  for (const std::string_view ref : {reference, std::string_view("deps/requirements.json")}) {
    const auto migrated = migrate_manifest_text(text, "/fuzz/qelProject", ref);
    if (!migrated) continue;
    const auto again = parse(strip_byte_order_marks(migrated->text), "/fuzz/qelProject");
    if (!again || again->plugin_requirements != ref || *again != migrated->manifest) std::abort();
    if (migrated->text.size() > manifest_limit) std::abort();
  }
  return 0;
}
