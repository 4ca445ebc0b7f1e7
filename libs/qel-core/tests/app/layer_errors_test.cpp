// The classification of the errors of the layers below the application.
#include <gtest/gtest.h>

#include <cerrno>

#include "qel/core/app/errors.hpp"
#include "support.hpp"

namespace qel::core::errors {
namespace {

using distribution::testing::os_error;

// Builds errors through the engine, project and project manager types and checks the code
// classify_error gives them, then the debug text of the last two. Table rows pair an error with
// its expected result, and the loops compare them one by one. The outer type alone does not decide
// the code: an errno or a wrapped storage or distribution error does.
TEST(EngineErrorClassification, FollowsItsWrappers) {
  using engine::EngineError;
  // Two rows wrap a DistributionError yet expect different codes, Trust and Metadata, so the
  // classification has to look at the kind inside the wrapper.
  const std::vector<std::pair<EngineError, ErrorCode>> cases = {
      {EngineError::io(os_error(EWOULDBLOCK)), ErrorCode::Busy},  // the transaction lock held elsewhere
      {EngineError::io(os_error(ENOENT)), ErrorCode::NotFound},
      {EngineError::io(os_error(EACCES)), ErrorCode::PermissionDenied},
      {EngineError(storage::StorageError(storage::DatabaseError::row_not_found())),
       ErrorCode::Storage},
      {EngineError(distribution::DistributionError::trust("x")), ErrorCode::Trust},
      {EngineError(distribution::DistributionError::invalid("x")), ErrorCode::Metadata},
      {EngineError::invalid("Process limit reached"), ErrorCode::InvalidInput},
      {EngineError::task("cancelled"), ErrorCode::Internal},
  };
  for (const auto& [error, code] : cases) {
    // The assertion below is the same line for each row, so the trace is what tells which error
    // failed.
    SCOPED_TRACE(error.display());
    EXPECT_EQ(classify_error(error), code);
  }
  // The whole JSON text is compared, so an added field or a changed order fails here too.
  EXPECT_EQ(base::record::compact(ErrorReport::from_error(EngineError::io(os_error(EWOULDBLOCK)))),
            R"({"code":"busy","guidance":"Finish competing operations and retry."})");
}

TEST(ProjectErrorClassification, FollowsItsWrappers) {
  using project::ProjectError;
  // The Busy row holds its EWOULDBLOCK two levels down, inside a DistributionError inside the
  // ProjectError.
  std::vector<std::pair<ProjectError, ErrorCode>> cases = {
      {ProjectError::io(os_error(ENOENT)), ErrorCode::NotFound},
      {ProjectError::io(os_error(EINTR)), ErrorCode::Cancelled},
      {ProjectError(storage::StorageError::invalid_theme("x")), ErrorCode::Storage},
      {ProjectError(distribution::DistributionError::integrity("x")), ErrorCode::Integrity},
      {ProjectError(distribution::DistributionError::io(os_error(EWOULDBLOCK), "held")),
       ErrorCode::Busy},
      {ProjectError::task("panicked"), ErrorCode::Internal},
      {ProjectError::invalid("Manifest UUID changed"), ErrorCode::InvalidInput},
  };
  for (const auto& [error, code] : cases) {
    SCOPED_TRACE(error.display());
    EXPECT_EQ(classify_error(error), code);
  }
  // The project manager's error classifies what it holds.
  const std::vector<std::pair<project::ProjectManagerError, ErrorCode>> manager_cases = {
      {engine::EngineError::io(os_error(EWOULDBLOCK)), ErrorCode::Busy},
      {engine::EngineError::invalid("Process limit reached"), ErrorCode::InvalidInput},
      {ProjectError::invalid("Manifest UUID changed"), ErrorCode::InvalidInput},
  };
  for (const auto& [error, code] : manager_cases) {
    SCOPED_TRACE(error.display());
    EXPECT_EQ(classify_error(error), code);
  }
}

// The debug form names the kind held, for each kind, and the project manager's shows
// a project error's own.
TEST(ProjectErrorDebug, NamesTheKindItHolds) {
  using project::ProjectError;
  const std::vector<std::pair<ProjectError, std::string>> cases = {
      {ProjectError::io(os_error(ENOENT)), "Io"},
      {ProjectError(storage::StorageError::invalid_theme("x")), "Storage"},
      {ProjectError(distribution::DistributionError::integrity("x")), "PluginEnvironment"},
      {ProjectError::task("panicked"), "Task"},
      {ProjectError::invalid("Manifest UUID changed"), "Invalid"},
  };
  for (const auto& [error, name] : cases) {
    // The expected text is built from display(), so rewording a message leaves this test passing,
    // while renaming a kind breaks it.
    EXPECT_EQ(error.debug(), name + "(" + error.display() + ")");
    // Wrapping must add no name of its own around the project error's text.
    EXPECT_EQ(project::ProjectManagerError(error).debug(), error.debug());
  }
}

}  // namespace
}  // namespace qel::core::errors
