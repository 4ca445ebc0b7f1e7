/*
 * Checks how project documents are read from disk when they are absent, present or unacceptable.
 * An absent optional document is a success without a value, while an entry that exists but cannot
 * be read is an error. The installed build manifest is required, so its absence is an error too.
 */
#include "qel/core/project/documents.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace qel::core::project_packages {
namespace {

namespace fs = std::filesystem;
using distribution::testing::TempDir;
using distribution::testing::write_file;

TEST(ProjectDocuments, OptionalDocumentAbsentPresentOrRefused) {
  TempDir dir;
  EXPECT_EQ(read_optional(dir / "missing" / "requirements.json").value(), std::nullopt);
  EXPECT_EQ(read_optional(dir / "requirements.json").value(), std::nullopt);
  write_file(dir / "requirements.json", "{}");
  EXPECT_EQ(read_optional(dir / "requirements.json").value(), std::optional<std::string>("{}"));
  // Entries that exist are errors when the reader refuses them.
  fs::create_directory_symlink(dir / "nowhere", dir / "dangling");
  // The link itself exists, so a missing target does not count as an absent document.
  EXPECT_FALSE(read_optional(dir / "dangling").has_value());
  fs::create_directories(dir / "folder");
  EXPECT_FALSE(read_optional(dir / "folder").has_value());
  // One byte more than 1 MiB (1,048,576).
  write_file(dir / "big.json", std::string(1'048'577, ' '));
  EXPECT_FALSE(read_optional(dir / "big.json").has_value());
}

TEST(ProjectDocuments, InstalledBuildManifestMissingOrInvalid) {
  TempDir dir;
  const auto missing = read_installed_build(dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), distribution::DistributionError::Kind::Io);
  write_file(dir / "qelBuildManifest.json", "{}");
  const auto invalid = read_installed_build(dir.path());
  ASSERT_FALSE(invalid.has_value());
  // The file was read, so the refusal concerns its content and must not look like an I/O failure.
  EXPECT_NE(invalid.error().kind(), distribution::DistributionError::Kind::Io);
}

}  // namespace
}  // namespace qel::core::project_packages
