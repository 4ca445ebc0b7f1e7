qel_add_gtest(qel_storage_journals_tests SOURCES journals_test.cpp DEPS qel_storage SQLite::SQLite3)
