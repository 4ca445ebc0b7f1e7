# Test support shared by the test families and the benchmarks (support.hpp,
# tuf_fixtures.hpp, https/test_server.hpp). A function, so that the benchmarks can make
# their own copy with their own fixture directory.
function(qel_distribution_test_support name fixtures)
  set(dir "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
  find_package(nlohmann_json REQUIRED)
  add_library(${name} STATIC "${dir}/support.cpp" "${dir}/tuf_fixtures.cpp" "${dir}/https/test_server.cpp")
  target_include_directories(${name} PUBLIC "${dir}" "${dir}/https")
  target_link_libraries(${name} PUBLIC qel_distribution PRIVATE nlohmann_json::nlohmann_json)
  target_compile_definitions(${name} PRIVATE
    QEL_HTTPS_SERVER_SCRIPT="${dir}/https/server.js"
    QEL_TUF_GENERATOR="${dir}/../tuf-repo/make-repositories.js"
    QEL_TUF_FIXTURES="${fixtures}")
  qel_target_defaults(${name})
endfunction()

if(QEL_TESTS)
  qel_distribution_test_support(qel_distribution_test_support "${CMAKE_CURRENT_BINARY_DIR}/tuf-fixtures")
endif()
