# The real-window tests start the program and drive its page through a GTK module of their own,
# which the program loads through GTK_MODULES; neither is part of the program.
add_library(av_window_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/probe/page_probe.cpp)
target_link_libraries(av_window_probe PRIVATE PkgConfig::GTK PkgConfig::WEBKIT)
add_dependencies(test_desktop_window ambervault av_window_probe)
target_compile_definitions(test_desktop_window PRIVATE AV_WINDOW_PROBE="$<TARGET_FILE:av_window_probe>")
