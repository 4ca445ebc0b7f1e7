qel_add_gtest(qel_storage_registry_tests SOURCES registry_test.cpp json_test.cpp DEPS qel_storage qel_test_support SQLite::SQLite3)
