# Plugin documents: field rules, modules, dependencies, manifests, artifacts,
# requirements and locks.
qel_add_gtest(qel_distribution_plugin_documents_tests
  SOURCES plugin_rules_test.cpp plugin_documents_test.cpp
  DEPS qel_distribution)
