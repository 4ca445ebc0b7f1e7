qel_add_gtest(qel_storage_journals_tests SOURCES journals_test.cpp DEPS qel_storage qel_test_support SQLite::SQLite3)
