# The desktop program: start-up, the command table and setup hook over our window shell, and the
# page files and window configuration embedded at build time. Included by app/CMakeLists.txt.
if(NOT TARGET quillon_shell)
  return()
endif()

quillon_embed_target(quillon_gui_embedded NAMESPACE quillon_gui
  ASSETS ${CMAKE_CURRENT_SOURCE_DIR}/frontend ASSETS_FUNCTION page_assets
  CONFIG ${CMAKE_CURRENT_SOURCE_DIR}/window.json CONFIG_FUNCTION app_config
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.rgba)

add_library(quillon_gui_lib STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/gui/command_table.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/gui/run.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/gui/shell_handle.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/gui/start_values.cpp)
target_include_directories(quillon_gui_lib PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src/gui)
target_link_libraries(quillon_gui_lib PUBLIC quillon_app quillon_shell quillon_gui_embedded quillon_log
                                      PRIVATE quillon_options)

add_executable(quillon-gui ${CMAKE_CURRENT_SOURCE_DIR}/src/gui/main.cpp)
target_link_libraries(quillon-gui PRIVATE quillon_gui_lib quillon_options)
