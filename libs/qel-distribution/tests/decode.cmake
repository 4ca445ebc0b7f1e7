# The strict reader, record building, the writers and the records built on them.
qel_add_gtest(qel_distribution_decode_tests
  SOURCES reader_test.cpp record_test.cpp target_test.cpp model_test.cpp content_test.cpp
  DEPS qel_distribution)

# qeldoc and its golden files: one CTest case per input file under golden/.
if(QEL_TESTS)
  add_executable(qeldoc qeldoc.cpp)
  target_link_libraries(qeldoc PRIVATE qel_distribution)
  qel_target_defaults(qeldoc)
  include(${CMAKE_CURRENT_LIST_DIR}/golden/golden.cmake)
endif()

qel_add_fuzzer(qel_distribution_decode_fuzz
  "${CMAKE_CURRENT_LIST_DIR}/fuzz" "-dict=${CMAKE_CURRENT_LIST_DIR}/decode_fuzz.dict"
  SOURCES decode_fuzz.cpp DEPS qel_distribution)
