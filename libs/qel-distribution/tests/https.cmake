qel_add_gtest(qel_distribution_https_tests
  SOURCES https_test.cpp https/test_server.cpp
  DEPS qel_distribution nlohmann_json::nlohmann_json)
if(TARGET qel_distribution_https_tests)
  target_compile_definitions(qel_distribution_https_tests PRIVATE
    QEL_HTTPS_SERVER_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/https/server.js")
endif()
