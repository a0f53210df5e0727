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
