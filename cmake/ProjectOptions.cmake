# Warnings and sanitizers in one interface target that every target links.
add_library(quillon_options INTERFACE)
target_compile_options(quillon_options INTERFACE -Wall -Wextra -Wpedantic)
if(QUILLON_WERROR)
  target_compile_options(quillon_options INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Coroutine frames and Asio's templates trip this one without a real fault.
  target_compile_options(quillon_options INTERFACE -Wno-mismatched-new-delete)
  # At -O3 (the Release build) GCC 12 reports overlaps and out-of-bounds copies inside libstdc++'s own inlined string
  # and vector code that cannot happen; they stay visible as warnings but do not fail the build.
  target_compile_options(quillon_options INTERFACE
    "$<$<CONFIG:Release>:-Wno-error=array-bounds;-Wno-error=restrict;-Wno-error=stringop-overflow;-Wno-error=stringop-overread>")
endif()

# Linking the sanitizer builds' test programs with the default linker takes about as long as
# compiling several of them; lld does it three times faster, and a two-core CI machine feels that.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" QUILLON_HAVE_LLD)
if(QUILLON_HAVE_LLD)
  target_link_options(quillon_options INTERFACE -fuse-ld=lld)
endif()

option(QUILLON_FULL_DEBUG "Full debug information in the sanitizer and fuzz trees, for stepping through a test" OFF)
if((QUILLON_SANITIZE OR QUILLON_FUZZ) AND NOT QUILLON_FULL_DEBUG)
  # The sanitizer and fuzz trees are for running tests, not for stepping through: line tables are all
  # that their reports need (function, file and line of each frame). Full debug info for Asio's and
  # Beast's coroutine templates costs a fifth to a third of these builds' compile time.
  # QUILLON_FULL_DEBUG=ON keeps the build type's full -g for a debugger.
  target_compile_options(quillon_options INTERFACE -g1)
endif()

if(QUILLON_SANITIZE OR QUILLON_FUZZ OR CMAKE_BUILD_TYPE MATCHES "Deb")
  # Debug sections compressed in the objects and in what the linker writes: about a sixth of their
  # size on disk. The sanitizers' symbolizer and gdb read them as they are.
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-gz=zlib QUILLON_HAVE_GZ)
  if(QUILLON_HAVE_GZ)
    target_compile_options(quillon_options INTERFACE -gz=zlib)
    target_link_options(quillon_options INTERFACE -gz=zlib)
  endif()
endif()

if(QUILLON_SANITIZE)
  set(_san -fsanitize=${QUILLON_SANITIZE} -fno-omit-frame-pointer)
  if(QUILLON_SANITIZE MATCHES "undefined")
    # JavaScriptCore is built without RTTI, so the vptr check cannot judge objects it hands back.
    list(APPEND _san -fno-sanitize-recover=undefined -fno-sanitize=vptr)
  endif()
  target_compile_options(quillon_options INTERFACE ${_san})
  target_link_options(quillon_options INTERFACE ${_san})
endif()

if(QUILLON_FUZZ)
  # Undefined behaviour is a finding like a crash: without this, UBSan prints its report and the
  # fuzzer carries on as if the input had passed.
  target_compile_options(quillon_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(quillon_options INTERFACE -fsanitize=address,undefined)
endif()

# The sanitizer trees link our libraries as shared objects. Linked statically, every test program
# carried its own copy of the libraries it reaches (the WebSocket client alone is a few hundred MB of
# instrumented code and line tables), and a whole tree came to twelve GB; shared, each library is on
# disk once and a test links only its own objects. The release and fuzz trees stay static.
if(QUILLON_SANITIZE)
  set(_quillon_shared_default ON)
else()
  set(_quillon_shared_default OFF)
endif()
option(QUILLON_SHARED_LIBS "Build the project's static libraries as shared objects (default in the sanitizer trees)"
       ${_quillon_shared_default})
if(QUILLON_SHARED_LIBS)
  include(SharedLibraries)
endif()
