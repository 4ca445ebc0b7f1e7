# The desktop program beside a bare WebKitGTK window (webview_peer): start to first
# paint and the bridge's round trip, under Xvfb, driven by WebKitWebDriver.
# Run ./qel_desktop_bench [ROUNDS] [CALLS] from build/bench/bench/.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QEL_BENCH_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
add_executable(webview_peer webview_peer.cpp)
target_link_libraries(webview_peer PRIVATE PkgConfig::QEL_BENCH_WEBKIT)
qel_target_defaults(webview_peer)
file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/qel_desktop_bench"
     CONTENT "#!/bin/sh\nexec /usr/bin/python3 -X \"pycache_prefix=${CMAKE_CURRENT_BINARY_DIR}/pycache\" \"${CMAKE_CURRENT_SOURCE_DIR}/desktop_bench.py\" \"$<TARGET_FILE:qel-launcher>\" \"$<TARGET_FILE:webview_peer>\" \"$@\"\n"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
add_custom_target(qel_desktop_bench ALL DEPENDS qel-launcher webview_peer)

# The Home page from start with 100 engines and 1,000 projects seeded through the core
# (desktop_home_seed), and project_list over 10,000 projects through the bridge.
# Run ./qel_desktop_home_bench [ROUNDS] [CALLS] from build/bench/bench/.
add_executable(desktop_home_seed desktop_home_seed.cpp)
target_link_libraries(desktop_home_seed PRIVATE qel_core_app)
qel_target_defaults(desktop_home_seed)
file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/qel_desktop_home_bench"
     CONTENT "#!/bin/sh\nexec /usr/bin/python3 -X \"pycache_prefix=${CMAKE_CURRENT_BINARY_DIR}/pycache\" \"${CMAKE_CURRENT_SOURCE_DIR}/desktop_home_bench.py\" \"$<TARGET_FILE:qel-launcher>\" \"$<TARGET_FILE:desktop_home_seed>\" \"$@\"\n"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
add_custom_target(qel_desktop_home_bench ALL DEPENDS qel-launcher desktop_home_seed)

# Click to the painted answer in the real window (the X server's pointer, the demo
# repository's data), against the bare bridge round trip of the command the click
# sent, per action. Run ./qel_desktop_answer_bench [ROUNDS] [CPUS] from build/bench/bench/.
file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/qel_desktop_answer_bench"
     CONTENT "#!/bin/sh\nexec /usr/bin/python3 -X \"pycache_prefix=${CMAKE_CURRENT_BINARY_DIR}/pycache\" \"${CMAKE_CURRENT_SOURCE_DIR}/desktop_answer_bench.py\" \"$<TARGET_FILE:qel-launcher>\" \"$@\"\n"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
add_custom_target(qel_desktop_answer_bench ALL DEPENDS qel-launcher)
