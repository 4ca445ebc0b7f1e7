# The desktop program beside a bare WebKitGTK window (webview_peer): start to first
# paint and the bridge's round trip, under Xvfb, driven by WebKitWebDriver.
# Run ./qel_desktop_bench [ROUNDS] [CALLS] from build/bench/bench/.
if(NOT TARGET qel-launcher)
  add_subdirectory("${PROJECT_SOURCE_DIR}/apps/desktop" "${CMAKE_BINARY_DIR}/desktop")
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(QEL_BENCH_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
add_executable(webview_peer webview_peer.cpp)
target_link_libraries(webview_peer PRIVATE PkgConfig::QEL_BENCH_WEBKIT)
qel_target_defaults(webview_peer)
file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/qel_desktop_bench"
     CONTENT "#!/bin/sh\nexec /usr/bin/python3 \"${CMAKE_CURRENT_SOURCE_DIR}/desktop_bench.py\" \"$<TARGET_FILE:qel-launcher>\" \"$<TARGET_FILE:webview_peer>\" \"$@\"\n"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
add_custom_target(qel_desktop_bench ALL DEPENDS qel-launcher webview_peer)
