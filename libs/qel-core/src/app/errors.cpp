#include "qel/core/app/errors.hpp"

#include "qel/core/app/removal.hpp"
#include "qel/core/app/support.hpp"

#include <array>
#include <cerrno>

namespace qel::core::errors {

namespace {

struct CodeText {
  std::string_view wire;
  std::string_view guidance;
};

constexpr std::array<CodeText, 13> texts{{
    {"invalid_input", "Review the input and operation requirements."},
    {"not_found", "Check that the selected item still exists."},
    {"permission_denied", "Check access permissions for the selected operation."},
    {"busy", "Finish competing operations and retry."},
    {"cancelled", "The operation was interrupted; review its state before retrying."},
    {"io", "Check local storage, access and available space."},
    {"storage", "Check the Launcher database and local storage."},
    {"metadata", "Review the release or persisted metadata."},
    {"trust", "Verify the publisher trust configuration and current signed metadata. Do not bypass verification."},
    {"integrity", "Verify the selected files or obtain a clean authenticated copy."},
    {"recovery_required", "Use the installation recovery workflow before retrying."},
    {"blocked", "Resolve the reported operation constraint before retrying."},
    {"internal", "Review local diagnostics and report the failure if it persists."},
}};

}  // namespace

std::string_view wire_name(ErrorCode code) { return texts[static_cast<std::size_t>(code)].wire; }
std::string_view guidance(ErrorCode code) { return texts[static_cast<std::size_t>(code)].guidance; }

ErrorCode classify_error(const std::error_code& io) {
  // Only codes of the operating system carry an errno; anything else is plain I/O.
  if (io.category() != std::system_category() && io.category() != std::generic_category()) return ErrorCode::Io;
  switch (io.value()) {
    case ENOENT: return ErrorCode::NotFound;
    case EACCES:
    case EPERM: return ErrorCode::PermissionDenied;
    case EEXIST: return ErrorCode::InvalidInput;
    case EWOULDBLOCK: return ErrorCode::Busy;
    case EINVAL: return ErrorCode::InvalidInput;
    case EINTR:
    case ECANCELED: return ErrorCode::Cancelled;
    default: return ErrorCode::Io;
  }
}

ErrorCode classify_error(const IoError& io) { return classify_error(io.code()); }

ErrorCode classify_error(const distribution::JsonError&) { return ErrorCode::Metadata; }

ErrorCode classify_error(const distribution::DistributionError& error) {
  using Kind = distribution::DistributionError::Kind;
  switch (error.kind()) {
    // A lock held elsewhere reads as an Invalid refusal and is contention all the same.
    case Kind::Invalid:
      return error.io_code() == std::errc::operation_would_block ? ErrorCode::Busy : ErrorCode::Metadata;
    case Kind::Json: return ErrorCode::Metadata;
    case Kind::Io: return classify_error(error.io_code());
    case Kind::Trust: return ErrorCode::Trust;
    case Kind::Zip:
    case Kind::Integrity: return ErrorCode::Integrity;
  }
  return ErrorCode::Internal;
}

ErrorCode classify_error(const storage::StorageError&) { return ErrorCode::Storage; }

ErrorCode classify_error(const AppError& error) {
  switch (error.kind()) {
    case AppError::Kind::NoDirectories: return ErrorCode::NotFound;
    case AppError::Kind::Io: return classify_error(*error.io_error());
    case AppError::Kind::Storage: return classify_error(*error.storage_error());
  }
  return ErrorCode::Internal;
}

ErrorCode classify_error(const download_jobs::DownloadJobError& error) {
  using Kind = download_jobs::DownloadJobError::Kind;
  switch (error.kind()) {
    case Kind::Io: return classify_error(*error.io_error());
    case Kind::Storage: return classify_error(*error.storage_error());
    case Kind::Json: return classify_error(*error.json_error());
    case Kind::Distribution: return classify_error(*error.distribution_error());
    case Kind::Invalid: return ErrorCode::InvalidInput;
  }
  return ErrorCode::Internal;
}

ErrorCode classify_error(const support::SupportError& error) {
  using Kind = support::SupportError::Kind;
  switch (error.kind()) {
    case Kind::Io: return classify_error(*error.io_error());
    case Kind::Json: return classify_error(*error.json_error());
    case Kind::Worker: return ErrorCode::Internal;
  }
  return ErrorCode::Internal;
}

ErrorCode classify_error(const removal::RemovalError& error) {
  using Kind = removal::RemovalError::Kind;
  switch (error.kind()) {
    case Kind::Io: return classify_error(*error.io_error());
    case Kind::Storage: return classify_error(*error.storage_error());
    case Kind::Install: return classify_error(*error.install_error());
    case Kind::Distribution: return classify_error(*error.distribution_error());
    case Kind::Json: return classify_error(*error.json_error());
    case Kind::Worker: return ErrorCode::Internal;
    case Kind::Blocked: return ErrorCode::Blocked;
  }
  return ErrorCode::Internal;
}

ErrorCode classify_error(const engine::EngineError& error) {
  using Kind = engine::EngineError::Kind;
  switch (error.kind()) {
    case Kind::Io: return classify_error(*error.io_error());
    case Kind::Storage: return classify_error(*error.storage_error());
    case Kind::PluginEnvironment: return classify_error(*error.distribution_error());
    case Kind::Invalid: return ErrorCode::InvalidInput;
    case Kind::Task: return ErrorCode::Internal;
  }
  return ErrorCode::Internal;
}

ErrorCode classify_error(const project::ProjectError& error) {
  using Kind = project::ProjectError::Kind;
  switch (error.kind()) {
    case Kind::Io: return classify_error(error.io_code());
    case Kind::Storage: return classify_error(*error.storage_error());
    case Kind::PluginEnvironment: return classify_error(*error.distribution_error());
    case Kind::Task: return ErrorCode::Internal;
    case Kind::Invalid: return ErrorCode::InvalidInput;
  }
  return ErrorCode::Internal;
}

ErrorCode classify_error(const project::ProjectManagerError& error) {
  if (const project::ProjectError* project = error.project_error()) return classify_error(*project);
  return classify_error(*error.engine_error());
}

// `Registration`: a verified tree is on disk but not registered, which recovery settles.
ErrorCode classify_error(const install::InstallError& error) {
  using Kind = install::InstallError::Kind;
  switch (error.kind()) {
    case Kind::Distribution: return classify_error(*error.distribution_error());
    case Kind::Storage: return classify_error(*error.storage_error());
    case Kind::Io: return classify_error(*error.io_error());
    case Kind::Json: return classify_error(*error.json_error());
    case Kind::Task: return ErrorCode::Internal;
    case Kind::Registration: return ErrorCode::RecoveryRequired;
    case Kind::Path: return ErrorCode::InvalidInput;
    case Kind::Blocked: return ErrorCode::Blocked;
  }
  return ErrorCode::Internal;
}

ErrorCode classify_error(const maintenance::MaintenanceError& error) {
  using Kind = maintenance::MaintenanceError::Kind;
  switch (error.kind()) {
    case Kind::NoJournal:
    case Kind::Identity: return ErrorCode::Blocked;
    case Kind::Storage: return classify_error(*error.storage_error());
    case Kind::Json: return classify_error(*error.json_error());
    case Kind::Install: return classify_error(*error.install_error());
    case Kind::Distribution: return classify_error(*error.distribution_error());
    case Kind::Project: return classify_error(*error.project_error());
    case Kind::Worker: return ErrorCode::Internal;
  }
  return ErrorCode::Internal;
}

void ErrorReport::write_json(distribution::json::Writer& writer) const {
  writer.begin_object();
  writer.key("code");
  writer.string(wire_name(code));
  writer.key("guidance");
  writer.string(guidance);
  writer.end_object();
}

std::string ErrorReport::to_json(distribution::json::Style style) const {
  distribution::json::Writer writer(style);
  write_json(writer);
  return writer.take();
}

}  // namespace qel::core::errors
