// Reading a described record (record.hpp) from an object whose undefined keys are
// skipped, whatever their value, instead of refused: the stored forms of records
// that later versions may extend. Everything else is the record mechanism's own:
// each known key read by its field's codec, a repeated key "duplicate field `k`",
// the first missing required key in table order "missing field `k`".
#pragma once

#include <array>
#include <optional>
#include <tuple>
#include <utility>

#include "qel/distribution/base/record.hpp"

namespace qel::core::record_support {

namespace record = distribution::record;
namespace json = distribution::json;

template <class R>
record::Built<R> read_lenient(json::Value v) {
  if (v.kind() != json::Kind::Object)
    return std::unexpected(record::detail::invalid_type(v, "struct " + std::string(record::Fields<R>::name)));
  constexpr auto& fields = record::Fields<R>::fields;
  constexpr std::size_t K = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  R out{};
  std::array<bool, K> seen{};
  for (std::size_t j = 0; j < v.size(); ++j) {
    const std::string_view key = v.key(j);
    std::optional<record::Failure> failure;
    bool known = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)(([&] {
         const auto& field = std::get<I>(fields);
         if (field.key != key) return false;
         known = true;
         if (seen[I]) {
           failure = record::detail::duplicate_field(v, j);
           return true;
         }
         seen[I] = true;
         using M = typename std::remove_cvref_t<decltype(field)>::member_type;
         auto value = record::Codec<M>::read(v.member(j));
         if (!value) failure = std::move(value.error());
         else out.*field.member = std::move(*value);
         return true;
       }()) ||
       ...);
    }(std::make_index_sequence<K>{});
    if (failure) return std::unexpected(std::move(*failure));
    (void)known;
  }
  std::optional<record::Failure> missing;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(([&] {
       const auto& field = std::get<I>(fields);
       if (seen[I] || field.presence != record::Presence::Required) return false;
       missing = record::detail::missing_field(v, field.key);
       return true;
     }()) ||
     ...);
  }(std::make_index_sequence<K>{});
  if (missing) return std::unexpected(std::move(*missing));
  v.release();
  return out;
}

}  // namespace qel::core::record_support
