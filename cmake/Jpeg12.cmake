# The 12-bit libjpeg built by scripts/build-jpeg12.sh (make deps runs it).
#
# Gives, when QUARVEL_JPEG12_DIR holds a build:
#   quarvel_jpeg12         imported static library: lib/libjpeg12.a with the
#                          12-bit headers (include quarvel_jpeg12_rename.h
#                          before jpeglib.h); its symbols carry the prefix
#                          quarvel12_
#   QUARVEL_HAVE_JPEG12    ON (OFF, with a status message, when there is none)
#   QUARVEL_DJPEG12, QUARVEL_CJPEG12   the 12-bit build's own tools

set(QUARVEL_JPEG12_DIR "${PROJECT_SOURCE_DIR}/out/deps/jpeg12" CACHE PATH
    "Output directory of scripts/build-jpeg12.sh (the 12-bit libjpeg)")

set(QUARVEL_HAVE_JPEG12 OFF)
set(QUARVEL_DJPEG12 "")
set(QUARVEL_CJPEG12 "")
set(_jpeg12_lib "${QUARVEL_JPEG12_DIR}/lib/libjpeg12.a")
set(_jpeg12_rename "${QUARVEL_JPEG12_DIR}/include/quarvel_jpeg12_rename.h")

if(EXISTS "${_jpeg12_lib}" AND EXISTS "${_jpeg12_rename}")
  if(NOT TARGET quarvel_jpeg12)
    add_library(quarvel_jpeg12 STATIC IMPORTED GLOBAL)
    set_target_properties(quarvel_jpeg12 PROPERTIES
      IMPORTED_LOCATION "${_jpeg12_lib}"
      INTERFACE_INCLUDE_DIRECTORIES "${QUARVEL_JPEG12_DIR}/include")
  endif()
  set(QUARVEL_HAVE_JPEG12 ON)
  set(QUARVEL_DJPEG12 "${QUARVEL_JPEG12_DIR}/bin/djpeg12")
  set(QUARVEL_CJPEG12 "${QUARVEL_JPEG12_DIR}/bin/cjpeg12")
  message(STATUS "12-bit libjpeg: ${_jpeg12_lib}")
else()
  message(STATUS "12-bit libjpeg not found in ${QUARVEL_JPEG12_DIR} (run scripts/build-jpeg12.sh "
                 "or make deps): 12-bit JPEG is not available")
endif()
unset(_jpeg12_lib)
unset(_jpeg12_rename)
