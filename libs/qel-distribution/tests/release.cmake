# Release manifests, the component closure, install plans and installation markers.
qel_add_gtest(qel_distribution_release_tests SOURCES release_test.cpp DEPS qel_distribution)
