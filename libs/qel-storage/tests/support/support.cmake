# Test support of the storage library for its tests and the benchmarks: the openers
# with earlier schema versions and shorter waits (storage_testing.hpp). It reaches
# into the library's private headers, so it is built apart from the library, which
# the program links without it.
if(NOT TARGET qel_storage_test_support)
  add_library(qel_storage_test_support STATIC "${CMAKE_CURRENT_LIST_DIR}/storage_testing.cpp")
  target_include_directories(qel_storage_test_support PUBLIC "${CMAKE_CURRENT_LIST_DIR}"
                             PRIVATE "${CMAKE_CURRENT_LIST_DIR}/../../src")
  target_link_libraries(qel_storage_test_support PUBLIC qel_storage)
  qel_target_defaults(qel_storage_test_support)
endif()
