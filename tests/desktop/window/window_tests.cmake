# The real-window tests start the program and drive its page through a GTK module of their own,
# which the program loads through GTK_MODULES; neither is part of the program.
add_library(av_window_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/probe/page_probe.cpp)
target_link_libraries(av_window_probe PRIVATE PkgConfig::GTK PkgConfig::WEBKIT)
add_dependencies(test_desktop_window ambervault av_window_probe)
target_compile_definitions(test_desktop_window PRIVATE AV_WINDOW_PROBE="$<TARGET_FILE:av_window_probe>")
# Files dragged into the window come from a small program of their own, as from a file manager:
# a drop from inside the program is not one the window takes.
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst x11)
add_executable(av_window_drag ${CMAKE_CURRENT_LIST_DIR}/probe/file_drag.cpp)
target_link_libraries(av_window_drag PRIVATE PkgConfig::GTK PkgConfig::XTST)
add_dependencies(test_desktop_window av_window_drag)
target_compile_definitions(test_desktop_window PRIVATE AV_WINDOW_DRAG="$<TARGET_FILE:av_window_drag>")

# The cloud pages' test runs the program as a cloud build would be made, its cloud addresses being
# those of the loopback double that the test program starts (tests/account/cloud_double.cpp, which
# supplies the build's cloud settings and, in the program, reads the double's folder from the
# environment).
add_executable(av_cloud_window_program ${PROJECT_SOURCE_DIR}/src/main/ambervault/main.cpp
                                       ${PROJECT_SOURCE_DIR}/tests/account/cloud_double.cpp)
target_link_libraries(av_cloud_window_program PRIVATE av_desktop av_assets)
target_include_directories(av_cloud_window_program PRIVATE ${PROJECT_SOURCE_DIR}/tests/account)
target_compile_definitions(av_cloud_window_program PRIVATE AV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_sources(test_desktop_window PRIVATE ${PROJECT_SOURCE_DIR}/tests/account/cloud_double.cpp)
target_include_directories(test_desktop_window PRIVATE ${PROJECT_SOURCE_DIR}/tests/account)
add_dependencies(test_desktop_window av_cloud_window_program)
target_compile_definitions(test_desktop_window PRIVATE
  AV_CLOUD_WINDOW_PROGRAM="$<TARGET_FILE:av_cloud_window_program>")
# The backup page tests run the engines the build places beside the program.
add_dependencies(test_desktop_window av_engine_programs)
