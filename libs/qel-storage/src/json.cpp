#include "qel/storage/json.hpp"

namespace qel::storage {

void to_json(nlohmann::ordered_json& json, Theme theme) {
  json = std::string(to_text(theme));
}

void to_json(nlohmann::ordered_json& json, const Settings& settings) {
  json = nlohmann::ordered_json::object();
  json["theme"] = settings.theme;
}

void to_json(nlohmann::ordered_json& json, const InstallationRecord& record) {
  json = nlohmann::ordered_json::object();
  json["id"] = record.id;
  json["binary_dir"] = record.binary_dir;
  json["sdk_root"] = value_or_null(record.sdk_root);
  json["is_default"] = record.is_default;
}

void to_json(nlohmann::ordered_json& json, const ProjectRecord& record) {
  json = nlohmann::ordered_json::object();
  json["id"] = record.id;
  json["manifest_path"] = record.manifest_path;
  json["name"] = record.name;
  json["engine_version"] = record.engine_version;
  json["installation_id"] = value_or_null(record.installation_id);
  json["favorite"] = record.favorite;
  json["last_launched"] = value_or_null(record.last_launched);
}

void to_json(nlohmann::ordered_json& json, const RemovalJob& job) {
  json = nlohmann::ordered_json::object();
  json["id"] = job.id;
  json["registry_id"] = job.registry_id;
  json["root_path"] = job.root_path;
  json["release_id"] = job.release_id;
  json["state"] = job.state;
  json["created_at"] = job.created_at;
  json["updated_at"] = job.updated_at;
}

void to_json(nlohmann::ordered_json& json, const DownloadJob& job) {
  json = nlohmann::ordered_json::object();
  json["id"] = job.id;
  json["release_id"] = job.release_id;
  json["state"] = job.state;
  json["cancel_requested"] = job.cancel_requested;
  json["attempts"] = job.attempts;
  json["completed_archives"] = job.completed_archives;
  json["total_archives"] = job.total_archives;
  json["completed_bytes"] = job.completed_bytes;
  json["total_bytes"] = job.total_bytes;
  json["diagnostic"] = value_or_null(job.diagnostic);
  json["created_at"] = job.created_at;
  json["updated_at"] = job.updated_at;
}

void to_json(nlohmann::ordered_json& json, const RegistrySummary& s) {
  json = nlohmann::ordered_json{
      {"installations", s.installations},
      {"managed_installations", s.managed_installations},
      {"projects", s.projects},
      {"pinned_projects", s.pinned_projects},
      {"pending_installations", s.pending_installations},
      {"completed_installations", s.completed_installations},
      {"interrupted_installations", s.interrupted_installations},
      {"pending_removals", s.pending_removals},
      {"quarantined_removals", s.quarantined_removals},
      {"restoring_removals", s.restoring_removals},
      {"purging_removals", s.purging_removals},
      {"queued_downloads", s.queued_downloads},
      {"running_downloads", s.running_downloads},
      {"completed_downloads", s.completed_downloads},
      {"failed_downloads", s.failed_downloads},
      {"cancelled_downloads", s.cancelled_downloads},
      {"interrupted_downloads", s.interrupted_downloads},
  };
}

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
