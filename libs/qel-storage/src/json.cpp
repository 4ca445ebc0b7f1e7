/*
 * Turns a JSON string into a theme through parse_theme; a value of another type and an unknown
 * name each come back as an error text saying what was expected.
 */
#include "qel/storage/json.hpp"

namespace qel::storage {

std::expected<Theme, std::string> theme_from_json(const nlohmann::ordered_json& value) {
  if (!value.is_string()) {
    return std::unexpected("invalid type: " + std::string(value.type_name()) +
                           ", expected a theme name string");
  }
  const auto& text = value.get_ref<const std::string&>();
  if (auto theme = parse_theme(text)) return *theme;
  return std::unexpected("unknown theme \"" + text +
                         "\", expected one of \"system\", \"light\", \"dark\"");
}

}  // namespace qel::storage
