// The JSON forms of the records: keys and their order, nulls.
#include "qel/storage/json.hpp"

#include <gtest/gtest.h>

namespace qel::storage {
namespace {

// Each record is written by compact and compared as whole text, so a renamed key, a changed order,
// an added space or a null that is left out fails the test.
TEST(Json, RecordsKeepTheirKeyOrder) {
  // The records are built by position, so distinct numbers expose swapped fields: RegistrySummary
  // gets 1 to 17, and exchanging two counters changes the text. In the last RemovalJob fields, 10
  // must come out as created_at and 11 as updated_at. The second value of DownloadJob, which
  // contains "secret", appears nowhere in the expected text, so the JSON form must leave it out.
  struct Case {
    std::string json;
    const char* text;
  } cases[] = {
      {base::record::compact(Settings{Theme::Dark}), R"({"theme":"dark"})"},
      {base::record::compact(InstallationRecord{3, "/b", std::nullopt, true}),
       R"({"id":3,"binary_dir":"/b","sdk_root":null,"is_default":true})"},
      {base::record::compact(InstallationRecord{4, "/b", "/s", false}),
       R"({"id":4,"binary_dir":"/b","sdk_root":"/s","is_default":false})"},
      {base::record::compact(ProjectRecord{"p", "/m", "n", "1.0", 2, true, 99}),
       R"({"id":"p","manifest_path":"/m","name":"n","engine_version":"1.0","installation_id":2,"favorite":true,"last_launched":99})"},
      {base::record::compact(ProjectRecord{"p", "/m", "n", "1.0", std::nullopt, false, std::nullopt}),
       R"({"id":"p","manifest_path":"/m","name":"n","engine_version":"1.0","installation_id":null,"favorite":false,"last_launched":null})"},
      {base::record::compact(RemovalJob{"u", 5, "/r", "rel", RemovalState::Pending, 10, 11}),
       R"({"id":"u","registry_id":5,"root_path":"/r","release_id":"rel","state":"pending","created_at":10,"updated_at":11})"},
      {base::record::compact(DownloadJob{"d", "{\"secret\":1}", "rel", DownloadState::Failed, true, 2, 1, 3, 100, 300, "boom", 10, 12}),
       R"({"id":"d","release_id":"rel","state":"failed","cancel_requested":true,"attempts":2,"completed_archives":1,)"
       R"("total_archives":3,"completed_bytes":100,"total_bytes":300,"diagnostic":"boom","created_at":10,"updated_at":12})"},
      {base::record::compact(RegistrySummary{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}),
       R"({"installations":1,"managed_installations":2,"projects":3,"pinned_projects":4,"pending_installations":5,)"
       R"("completed_installations":6,"interrupted_installations":7,"pending_removals":8,"quarantined_removals":9,)"
       R"("restoring_removals":10,"purging_removals":11,"queued_downloads":12,"running_downloads":13,)"
       R"("completed_downloads":14,"failed_downloads":15,"cancelled_downloads":16,"interrupted_downloads":17})"},
  };
  // The left side is a std::string, so the characters are compared, not the pointers. EXPECT_EQ
  // goes on after a mismatch, so one run reports each wrong form.
  for (const auto& c : cases) EXPECT_EQ(c.json, c.text);
}

}  // namespace
}  // namespace qel::storage
