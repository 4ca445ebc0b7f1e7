# Test support of the application core for the tests and benchmarks above it
# (the desktop's commands): header-only (app_home.hpp), over the core's base layer.
if(NOT TARGET qel_core_test_support)
  add_library(qel_core_test_support INTERFACE)
  target_include_directories(qel_core_test_support INTERFACE "${CMAKE_CURRENT_LIST_DIR}")
  target_link_libraries(qel_core_test_support INTERFACE qel_core_base)
endif()
