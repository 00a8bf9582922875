# Sanitizer and fuzzing instrumentation, applied to every target of the build.
#
#   QUARVEL_SANITIZE=ON       ASan + UBSan (any UB aborts the process); CTest runs
#                             the tests with LeakSanitizer on (see below).
#   QUARVEL_BUILD_FUZZERS=ON  clang only: coverage instrumentation for libFuzzer
#                             (-fsanitize=fuzzer-no-link); fuzz/ links the
#                             targets with -fsanitize=fuzzer.

if(QUARVEL_BUILD_FUZZERS AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "QUARVEL_BUILD_FUZZERS needs clang: use the 'fuzz' preset, or configure "
                      "with CC=clang CXX=clang++.")
endif()

# QUARVEL_SANITIZER_LINK_FLAGS: what a program linking the sanitized library
# needs on its link line (the install test's consumers use it).
set(QUARVEL_SANITIZER_LINK_FLAGS "")
if(QUARVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  set(QUARVEL_SANITIZER_LINK_FLAGS -fsanitize=address,undefined)
  add_link_options(${QUARVEL_SANITIZER_LINK_FLAGS})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND NOT QUARVEL_BUILD_FUZZERS)
    # clang's C++-only check of calls through mistyped function pointers has
    # its handler in the C++ part of the runtime, which clang links only into
    # C++ programs; without this the C examples and consumers of the library
    # cannot link.  gcc has no such check; the fuzz build (C++ only) keeps it.
    add_compile_options(-fno-sanitize=function)
  endif()

  # CTest includes this file before it runs any test, so a plain `ctest` in a
  # sanitized build runs with leak detection on.  Options already set in the
  # environment win.
  set(_quarvel_sanitizer_env ${CMAKE_BINARY_DIR}/QuarvelSanitizerEnv.cmake)
  file(WRITE ${_quarvel_sanitizer_env} [=[
if(NOT DEFINED ENV{ASAN_OPTIONS})
  set(ENV{ASAN_OPTIONS} "detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1")
endif()
if(NOT DEFINED ENV{UBSAN_OPTIONS})
  set(ENV{UBSAN_OPTIONS} "print_stacktrace=1:halt_on_error=1")
endif()
]=])
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
               ${_quarvel_sanitizer_env})
endif()

if(QUARVEL_BUILD_FUZZERS)
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()

# clang leaves the sanitizer and coverage runtimes out of shared libraries (the
# executable that loads them carries the runtime), so their references stay
# undefined at link time.  Lift -Wl,--no-undefined for those builds only; the
# normal builds keep the check.
function(quarvel_fix_sanitized_shared_libraries)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (QUARVEL_SANITIZE OR QUARVEL_BUILD_FUZZERS))
    foreach(target IN LISTS ARGN)
      target_link_options(${target} PRIVATE -Wl,-z,undefs)
    endforeach()
  endif()
endfunction()
