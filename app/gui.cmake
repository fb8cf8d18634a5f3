# The desktop program: start-up, the command table and setup hook over our window shell, and the
# page files and window configuration embedded at build time. Included by app/CMakeLists.txt.
quillon_embed_target(quillon_gui_embedded NAMESPACE quillon_gui
  ASSETS ${CMAKE_CURRENT_SOURCE_DIR}/frontend ASSETS_FUNCTION page_assets
  CONFIG ${CMAKE_CURRENT_SOURCE_DIR}/window.json CONFIG_FUNCTION app_config
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.rgba)

set(quillon_gui_sources
  ${CMAKE_CURRENT_SOURCE_DIR}/src/gui/command_table.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/gui/run.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/gui/shell_handle.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/gui/start_values.cpp)
# JavaScriptCore is built without RTTI and releases its shared_ptr control blocks through the copy of
# the libstdc++ template that the executable exports; UBSan's vptr check cannot apply to those. The
# program's own objects come first at link time, so their uninstrumented copy is the one that wins.
if(QUILLON_SANITIZE MATCHES "undefined")
  set_source_files_properties(${quillon_gui_sources} ${CMAKE_CURRENT_SOURCE_DIR}/src/gui/main.cpp
                              PROPERTIES COMPILE_OPTIONS -fno-sanitize=vptr)
endif()

add_library(quillon_gui_lib OBJECT ${quillon_gui_sources})
target_include_directories(quillon_gui_lib PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src/gui)
target_link_libraries(quillon_gui_lib PUBLIC quillon_app quillon_shell quillon_gui_embedded quillon_log
                                      PRIVATE quillon_options)

add_executable(quillon-gui ${CMAKE_CURRENT_SOURCE_DIR}/src/gui/main.cpp)
target_link_libraries(quillon-gui PRIVATE quillon_gui_lib quillon_options)
