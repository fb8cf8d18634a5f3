# The build identifier: the first eight hex digits of the git commit, or of a hash of the
# sources when there is no git checkout. It is refreshed on every build, and the one
# translation unit that holds it is rewritten only when it changes.
set(QUILLON_BUILD_ID_CPP ${CMAKE_BINARY_DIR}/generated/build_id.cpp)
add_custom_target(quillon_build_id_gen
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${QUILLON_BUILD_ID_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/WriteBuildId.cmake
  BYPRODUCTS ${QUILLON_BUILD_ID_CPP}
  COMMENT "Build identifier")
if(NOT EXISTS ${QUILLON_BUILD_ID_CPP})
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${QUILLON_BUILD_ID_CPP}
                  -P ${CMAKE_SOURCE_DIR}/cmake/WriteBuildId.cmake)
endif()
add_library(quillon_build_id STATIC ${QUILLON_BUILD_ID_CPP})
target_include_directories(quillon_build_id PUBLIC ${CMAKE_SOURCE_DIR}/cmake/include)
target_link_libraries(quillon_build_id PRIVATE quillon_options)
add_dependencies(quillon_build_id quillon_build_id_gen)
