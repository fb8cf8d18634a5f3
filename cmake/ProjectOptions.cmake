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

if(QUILLON_SANITIZE OR QUILLON_FUZZ)
  # The sanitizer and fuzz trees are for running tests, not for stepping through: line tables are all
  # that their reports need (function, file and line of each frame). Full debug info for Asio's and
  # Beast's coroutine templates costs a fifth to a third of these builds' compile time.
  target_compile_options(quillon_options INTERFACE -g1)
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
