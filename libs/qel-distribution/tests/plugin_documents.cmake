# Plugin documents: field rules, modules, dependencies, manifests, artifacts,
# requirements and locks.
qel_add_gtest(qel_distribution_plugin_documents_tests
  SOURCES plugin_rules_test.cpp plugin_documents_test.cpp
  DEPS qel_distribution)

qel_add_fuzzer(qel_distribution_plugin_documents_fuzz
  "${CMAKE_CURRENT_LIST_DIR}/plugin_fuzz_seeds" "-dict=${CMAKE_CURRENT_LIST_DIR}/decode_fuzz.dict"
  SOURCES plugin_documents_fuzz.cpp DEPS qel_distribution SECONDS 20)
