# The test kit shared by the tests, the fuzz targets and the benchmarks: the
# in-memory file (header-only, memfile.h), the message recorder and the TIFF
# byte builder, without GoogleTest.  It links no library: each user brings
# its own build of quarvel (the objects or the shared library).
include_guard(GLOBAL)

add_library(quarvel_testkit STATIC
  ${CMAKE_CURRENT_LIST_DIR}/message_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tiff_builder.cpp)
target_include_directories(quarvel_testkit PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..
                           ${PROJECT_SOURCE_DIR}/include)
target_compile_options(quarvel_testkit PRIVATE ${QUARVEL_WARNINGS})
if(QUARVEL_BUILD_FUZZERS)
  # The fuzzers should chase new paths in the library, not in the builder
  # that wraps their input.
  target_compile_options(quarvel_testkit PRIVATE -fno-sanitize=fuzzer-no-link)
endif()
