// JSON forms of the store's records, for the commands and reports that return them:
// objects with snake_case keys in the records' field order (`nlohmann::ordered_json`
// keeps that order), themes as their lower-case texts. `DownloadJob` leaves out its
// `request_json`. Also the reader of a theme given as a command argument.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "qel/storage/download_jobs.hpp"
#include "qel/storage/installations.hpp"
#include "qel/storage/projects.hpp"
#include "qel/storage/removal_jobs.hpp"
#include "qel/storage/settings.hpp"
#include "qel/storage/support.hpp"

namespace qel::storage {

// An optional field as the JSON forms write it: its value, or null when absent.
template <class T>
nlohmann::ordered_json value_or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json& json, Theme theme);
void to_json(nlohmann::ordered_json& json, const Settings& settings);
void to_json(nlohmann::ordered_json& json, const InstallationRecord& record);
void to_json(nlohmann::ordered_json& json, const ProjectRecord& record);
void to_json(nlohmann::ordered_json& json, const RemovalJob& job);
void to_json(nlohmann::ordered_json& json, const DownloadJob& job);
void to_json(nlohmann::ordered_json& json, const RegistrySummary& summary);

// A theme argument: exactly one of the strings "system", "light" and "dark". Any other
// string is refused with a message listing the three names; any other JSON type as an
// invalid type.
std::expected<Theme, std::string> theme_from_json(const nlohmann::ordered_json& value);

}  // namespace qel::storage
