// Whether a project is ready for an engine installation: its readiness state, and the
// checks behind it.
#pragma once

#include "qel/core/project/manifest.hpp"

namespace qel::core::project_dependencies {

// Whether a legacy plugin selection file exists beside the project: the manifest's
// plugin selection path, else its runtime plugins path, relative to the manifest's
// directory (links followed). Any failure to ask counts as absence.
bool has_legacy_configuration(const project::ProjectManifest& manifest);

}  // namespace qel::core::project_dependencies
