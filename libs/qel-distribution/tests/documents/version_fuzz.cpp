// Drives the version grammar, the identifier rules and the small validation rules
// with arbitrary text, and checks the properties every caller relies on: a parsed
// version prints back as its own text, the orders are antisymmetric and the full
// order agrees with equality.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qel/distribution/documents/identifiers.hpp"
#include "qel/distribution/documents/validation.hpp"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel::distribution;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Two texts from one input, split at the first NUL.
  const std::size_t split = input.find('\0');
  const std::string_view first = input.substr(0, split);
  const std::string_view second = split == std::string_view::npos ? std::string_view{}
                                                                   : input.substr(split + 1);

  auto a = plugin::Version::parse(first);
  auto b = plugin::Version::parse(second);
  if (a) {
    check(a->to_string() == first);
    check(plugin::precedence(*a, *a) == 0);
    check(!a->debug().empty());
  }
  if (a && b) {
    const auto forward = plugin::precedence(*a, *b);
    const auto backward = plugin::precedence(*b, *a);
    check((forward < 0) == (backward > 0) && (forward == 0) == (backward == 0));
    check(((*a <=> *b) == 0) == (*a == *b));
    check((*a <=> *b) == 0 || (forward != 0 || a->build != b->build));
    plugin::VersionRange range{std::nullopt, *a, *b, true};
    if (range.validate()) check(range.matches(*a) && !range.matches(*b));
  }

  if (auto id = plugin::PluginId::parse(first)) check(id->to_string() == first);
  (void)validation::identifier(first);
  (void)validation::relative_path(first);
  (void)validation::text(first, 64);
  if (auto engine = validation::version(first)) check(first.size() <= 32);
  return 0;
}
