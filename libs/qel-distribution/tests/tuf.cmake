# The update-framework client and the trusted repository, tested on repositories made
# by an independent implementation (the Node.js project in tuf-repo/).
if(QEL_TESTS)
  add_executable(qelrepo qelrepo.cpp)
  target_link_libraries(qelrepo PRIVATE qel_distribution qel_distribution_download)
  qel_target_defaults(qelrepo)
endif()

qel_add_gtest(qel_distribution_tuf_tests
  SOURCES tuf_client_test.cpp tuf_json_test.cpp trusted_test.cpp
  DEPS qel_distribution_test_support nlohmann_json::nlohmann_json)
qel_add_gtest(qel_distribution_trusted_https_tests
  SOURCES trusted_https_test.cpp
  DEPS qel_distribution_test_support nlohmann_json::nlohmann_json)
foreach(target qel_distribution_tuf_tests qel_distribution_trusted_https_tests)
  if(TARGET ${target})
    target_compile_definitions(${target} PRIVATE QEL_QELREPO="$<TARGET_FILE:qelrepo>")
    add_dependencies(${target} qelrepo)
  endif()
endforeach()
if(TARGET qel_distribution_tuf_tests)
  # The client's internal JSON and UTF-8 helpers are tested directly.
  target_include_directories(qel_distribution_tuf_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/../src")
endif()

# Seeds: metadata written by the generator's independent implementation.
qel_add_fuzzer(qel_distribution_tuf_metadata_fuzz "${CMAKE_CURRENT_LIST_DIR}/tuf_fuzz_seeds"
  SOURCES tuf_fuzz.cpp DEPS qel_distribution nlohmann_json::nlohmann_json SECONDS 20)
if(TARGET qel_distribution_tuf_metadata_fuzz)
  target_include_directories(qel_distribution_tuf_metadata_fuzz PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/../src")
endif()
