qel_add_gtest(qel_storage_store_tests SOURCES store_test.cpp pool_test.cpp DEPS qel_storage qel_storage_test_support qel_test_support SQLite::SQLite3 OpenSSL::Crypto spdlog::spdlog)
