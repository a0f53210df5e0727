# The desktop app proper: the window, its page and the commands (the share core is above).
pkg_check_modules(CLIENT_UI_GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(CLIENT_UI_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc)
find_package(OpenSSL REQUIRED)

set(_page_dir ${CMAKE_CURRENT_SOURCE_DIR}/page)
set(_page_cpp ${CMAKE_CURRENT_BINARY_DIR}/page_files.cpp)
add_custom_command(OUTPUT ${_page_cpp}
  COMMAND webshell-embed ${_page_cpp} quorvelin::page /app.js
    /index.html=${_page_dir}/index.html /app.js=${_page_dir}/app.js /style.css=${_page_dir}/style.css
  DEPENDS webshell-embed ${_page_dir}/index.html ${_page_dir}/app.js ${_page_dir}/style.css
  COMMENT "Embedding the window page")

quorvelin_library(client_ui_window SOURCES src/commands.cpp src/commands_app.cpp
  DEPS quorvelin_client_ui_core quorvelin_webshell quorvelin_capture nlohmann_json::nlohmann_json
  PRIVATE_DEPS PkgConfig::CLIENT_UI_GIO fmt::fmt)
# Generated at build time, so added after the helper's check that sources exist.
target_sources(quorvelin_client_ui_window PRIVATE ${_page_cpp})

add_executable(quorvelin src/main.cpp)
target_link_libraries(quorvelin PRIVATE quorvelin_client_ui_window quorvelin_client_ui_engine)

quorvelin_test(app_commands_tests SOURCES tests/app_commands/commands_test.cpp
  DEPS quorvelin_client_ui_window PkgConfig::CLIENT_UI_GIO PkgConfig::CLIENT_UI_BROTLI OpenSSL::Crypto)
target_compile_definitions(app_commands_tests PRIVATE QUORVELIN_PAGE_DIR="${_page_dir}")

# Window tests: the real app under Xvfb and WebKitWebDriver, over a scripted engine.
pkg_check_modules(CLIENT_UI_X11 REQUIRED IMPORTED_TARGET x11)
add_executable(quorvelin-scripted tests/app_window/scripted_app.cpp)
target_link_libraries(quorvelin-scripted PRIVATE quorvelin_client_ui_window quorvelin_sound)
add_library(quorvelin_window_test_harness STATIC tests/app_window/harness.cpp)
target_include_directories(quorvelin_window_test_harness PUBLIC tests/app_window)
target_link_libraries(quorvelin_window_test_harness PUBLIC nlohmann_json::nlohmann_json
  PRIVATE quorvelin_base PkgConfig::CLIENT_UI_X11 OpenSSL::Crypto)
target_compile_definitions(quorvelin_window_test_harness PRIVATE
  QUORVELIN_TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/test-output/app-window")
quorvelin_test(app_window_tests SOURCES tests/app_window/window_test.cpp
  DEPS quorvelin_window_test_harness quorvelin_client_ui_window LABELS integration noasan TIMEOUT 180)
if(TARGET app_window_tests)
  add_dependencies(app_window_tests quorvelin-scripted)
  target_compile_definitions(app_window_tests PRIVATE QUORVELIN_SCRIPTED_APP="$<TARGET_FILE:quorvelin-scripted>")
endif()

# The page alone in headless Chromium with a stub bridge, and its accessibility scan (node's test
# runner; playwright-core and axe-core from npm, installed into the build folder). Chromium runs
# in a network namespace of its own with nothing in it: the page is served by interception.
set(_page_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/page)
set(_page_node ${CMAKE_BINARY_DIR}/page-node)
if(NOT EXISTS ${_page_node}/node_modules/.package-lock.json
   OR ${_page_tests}/package-lock.json IS_NEWER_THAN ${_page_node}/node_modules/.package-lock.json)
  file(COPY ${_page_tests}/package.json ${_page_tests}/package-lock.json DESTINATION ${_page_node})
  execute_process(COMMAND npm ci --no-audit --no-fund --ignore-scripts WORKING_DIRECTORY ${_page_node}
    RESULT_VARIABLE _npm_result OUTPUT_QUIET ERROR_VARIABLE _npm_error)
  if(NOT _npm_result EQUAL 0)
    message(WARNING "page tests: npm ci failed (the page tests will fail): ${_npm_error}")
  endif()
endif()
add_test(NAME app_page_tests COMMAND unshare --net node --test ${_page_tests}/page.test.mjs)
set_tests_properties(app_page_tests PROPERTIES LABELS integration-noasan TIMEOUT 300 ENVIRONMENT
  "QUORVELIN_NODE_MODULES=${_page_node}/node_modules;QUORVELIN_PAGE_DIR=${_page_dir};QUORVELIN_TEST_OUTPUT_DIR=${CMAKE_BINARY_DIR}/test-output/page")

# The real program and engine against the test room, driven through the window.
# (The test room's targets are defined later in the tree; links resolve at generation.)
quorvelin_test(app_real_engine_tests SOURCES tests/app_window/real_engine_test.cpp
  DEPS quorvelin_window_test_harness quorvelin_test_room quorvelin_test_room_media LABELS integration noasan
  TIMEOUT 180)
if(TARGET app_real_engine_tests)
  add_dependencies(app_real_engine_tests quorvelin)
  target_compile_definitions(app_real_engine_tests PRIVATE QUORVELIN_APP="$<TARGET_FILE:quorvelin>")
endif()

quorvelin_test(app_start_tests SOURCES tests/app_start/no_display_test.cpp DEPS quorvelin_base LABELS noasan)
if(TARGET app_start_tests)
  add_dependencies(app_start_tests quorvelin)
  target_compile_definitions(app_start_tests PRIVATE QUORVELIN_APP="$<TARGET_FILE:quorvelin>")
endif()
