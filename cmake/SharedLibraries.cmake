# Every `add_library(<name> STATIC ...)` of this project makes a shared library instead, so that the
# libraries defined anywhere in the tree, now or later, follow without each folder saying so. All of
# them change together: a static library linked into two shared ones would put two copies of its
# globals into one process. Imported, interface, object and alias libraries are left as they are;
# a library that names no kind is shared as well.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(BUILD_SHARED_LIBS ON)

function(add_library name)
  set(args ${ARGN})
  list(FIND args IMPORTED imported)
  list(LENGTH args count)
  if(count GREATER 0 AND imported EQUAL -1)
    list(GET args 0 kind)
    if(kind STREQUAL "STATIC")
      list(REMOVE_AT args 0)
      _add_library(${name} SHARED ${args})
      return()
    endif()
  endif()
  _add_library(${name} ${ARGN})
endfunction()
