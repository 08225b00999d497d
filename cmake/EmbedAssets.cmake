# Page assets: the page is built with Vite into the build folder, and tools/embed_assets
# brotli-compresses it into the static library av_assets (`embedded_assets()`, src/page_assets.hpp).
# With AV_BUILD_UI=OFF the table is empty and npm is never run.
# The core library does not link av_assets: only the program does; tests serve tables of their own.

add_executable(av_embed_assets tools/embed_assets/main.cpp)
target_link_libraries(av_embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
# The page tests run it from here (AV_BINARY_DIR/tools).
set_target_properties(av_embed_assets PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools)
av_warnings(av_embed_assets)

set(AV_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(AV_ASSETS_OUT ${PROJECT_BINARY_DIR}/page_assets)

if(AV_BUILD_UI)
  find_program(AV_NPM npm)
  if(NOT AV_NPM)
    message(FATAL_ERROR "npm is needed to build the page (run scripts/setup), or configure with -DAV_BUILD_UI=OFF")
  endif()
  set(AV_UI_DIST ${PROJECT_BINARY_DIR}/ui-dist)
  set(AV_UI_STAMP ${PROJECT_BINARY_DIR}/ui-dist.stamp)

  # npm ci again whenever the lock file changes, so a pulled dependency change just builds.
  add_custom_command(
    OUTPUT ${AV_UI_DIR}/node_modules/.package-lock.json
    COMMAND ${AV_NPM} ci --no-audit --no-fund --loglevel=error
    DEPENDS ${AV_UI_DIR}/package.json ${AV_UI_DIR}/package-lock.json
    WORKING_DIRECTORY ${AV_UI_DIR}
    COMMENT "Installing the page's npm packages"
    VERBATIM)

  file(GLOB_RECURSE AV_UI_SOURCES CONFIGURE_DEPENDS ${AV_UI_DIR}/src/* ${AV_UI_DIR}/public/*)
  add_custom_command(
    OUTPUT ${AV_UI_STAMP}
    COMMAND ${AV_NPM} run --silent build -- --outDir ${AV_UI_DIST} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${AV_UI_STAMP}
    DEPENDS ${AV_UI_SOURCES} ${AV_UI_DIR}/index.html ${AV_UI_DIR}/vite.config.ts ${AV_UI_DIR}/tsconfig.json
            ${AV_UI_DIR}/node_modules/.package-lock.json
    WORKING_DIRECTORY ${AV_UI_DIR}
    COMMENT "Building the page"
    VERBATIM)
  set(AV_ASSETS_INPUT ${AV_UI_DIST})

  # Made beside the page: its icon, from the logo, and the licences of the open-source parts that
  # the page bundles (its installed npm packages) and the program links (the Debian packages of the
  # libraries below, each found from a pkg-config module or a header). Nothing is fetched.
  set(AV_PAGE_EXTRAS ${PROJECT_BINARY_DIR}/page-extras)
  set(AV_LINKED_MODULES
      gtk+-3.0 gdk-pixbuf-2.0 glib-2.0 webkit2gtk-4.1 javascriptcoregtk-4.1 libsoup-3.0 libnotify
      dbusmenu-glib-0.4 libsecret-1 uuid libbrotlidec libcurl openssl libssh libzstd zlib libmariadb odbc
      protobuf spdlog fmt pugixml nlohmann_json)
  set(AV_LINKED_HEADERS boost/version.hpp date/tz.h)
  add_custom_command(
    OUTPUT ${AV_PAGE_EXTRAS}/favicon.ico ${AV_PAGE_EXTRAS}/THIRD-PARTY-NOTICES.md
    COMMAND ${CMAKE_COMMAND} -E make_directory ${AV_PAGE_EXTRAS}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/png_icon.py ${AV_UI_DIR}/public/logo.png
            ${AV_PAGE_EXTRAS}/favicon.ico
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/third_party_notices.py
            ${AV_PAGE_EXTRAS}/THIRD-PARTY-NOTICES.md ${AV_UI_DIR}
            --pkg-config ${AV_LINKED_MODULES} --header ${AV_LINKED_HEADERS}
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/png_icon.py ${PROJECT_SOURCE_DIR}/tools/third_party_notices.py
            ${AV_UI_DIR}/public/logo.png ${AV_UI_DIR}/node_modules/.package-lock.json
    COMMENT "Making the page's icon and the licence notices"
    VERBATIM)
  set(AV_ASSETS_EXTRA ${AV_PAGE_EXTRAS})
  set(AV_ASSETS_INPUT_DEPENDS ${AV_UI_STAMP} ${AV_PAGE_EXTRAS}/favicon.ico ${AV_PAGE_EXTRAS}/THIRD-PARTY-NOTICES.md)
else()
  set(AV_ASSETS_INPUT ${PROJECT_BINARY_DIR}/ui-none)
  file(MAKE_DIRECTORY ${AV_ASSETS_INPUT})
  set(AV_ASSETS_EXTRA)
  set(AV_ASSETS_INPUT_DEPENDS)
endif()

add_custom_command(
  OUTPUT ${AV_ASSETS_OUT}/page_assets.bin ${AV_ASSETS_OUT}/page_assets_blob.S ${AV_ASSETS_OUT}/page_assets_table.cpp
  COMMAND av_embed_assets ${AV_ASSETS_INPUT} ${AV_ASSETS_OUT} ${AV_ASSETS_EXTRA}
  DEPENDS av_embed_assets ${AV_ASSETS_INPUT_DEPENDS}
  COMMENT "Embedding the page"
  VERBATIM)
# .incbin is invisible to the compiler's dependency scan.
set_source_files_properties(${AV_ASSETS_OUT}/page_assets_blob.S PROPERTIES
  OBJECT_DEPENDS ${AV_ASSETS_OUT}/page_assets.bin)

add_library(av_assets STATIC ${AV_ASSETS_OUT}/page_assets_table.cpp ${AV_ASSETS_OUT}/page_assets_blob.S)
target_include_directories(av_assets PRIVATE ${PROJECT_SOURCE_DIR}/src)

# Test targets are defined later (tests/): the page tests need the embedder built, and the page's
# own Vitest suite runs under ctest with the rest.
function(av_wire_page_tests)
  if(TARGET test_desktop)
    add_dependencies(test_desktop av_embed_assets)
  endif()
  # The one test of the table the program links.
  if(TARGET test_desktop_page_table)
    target_link_libraries(test_desktop_page_table PRIVATE av_assets)
  endif()
  if(AV_BUILD_TESTS AND AV_BUILD_UI)
    add_test(NAME page_ui COMMAND ${AV_NPM} test --silent WORKING_DIRECTORY ${AV_UI_DIR})
    set_tests_properties(page_ui PROPERTIES ENVIRONMENT "NO_COLOR=1;CI=true" TIMEOUT 600 COST 50)
    add_test(NAME page_lint COMMAND ${AV_NPM} run --silent lint WORKING_DIRECTORY ${AV_UI_DIR})
    # The built page in Debian's Chromium with the fake host; screenshots go where the window tests'
    # do (AV_ARTIFACTS_DIR, else a folder of the running user's under the temp folder).
    add_test(NAME page_browser COMMAND ${AV_NPM} run --silent test:browser WORKING_DIRECTORY ${AV_UI_DIR})
    # COST: its seconds on two cores, so that ctest starts it first (tests/CMakeLists.txt says why).
    set_tests_properties(page_browser PROPERTIES TIMEOUT 1200 COST 380 ENVIRONMENT
      "NO_COLOR=1;CI=true;AV_PAGE_DIST=${AV_UI_DIST}")
  endif()
endfunction()
cmake_language(DEFER CALL av_wire_page_tests)
