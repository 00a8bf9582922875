# Install rules: the two shared libraries, their headers, a CMake package
# (find_package(Quarvel) gives Quarvel::quarvel and Quarvel::quarvelstream)
# and pkg-config files (quarvel.pc, quarvelstream.pc).
include(CMakePackageConfigHelpers)

set(QUARVEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quarvel
    CACHE STRING "Where the CMake package files go, relative to the prefix")
mark_as_advanced(QUARVEL_INSTALL_CMAKEDIR)

install(TARGETS quarvel quarvelstream
  EXPORT QuarvelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT QuarvelTargets
  NAMESPACE Quarvel::
  FILE QuarvelTargets.cmake
  DESTINATION ${QUARVEL_INSTALL_CMAKEDIR}
  COMPONENT development)

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/QuarvelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuarvelConfig.cmake
  INSTALL_DESTINATION ${QUARVEL_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/QuarvelConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuarvelConfig.cmake ${PROJECT_BINARY_DIR}/QuarvelConfigVersion.cmake
  DESTINATION ${QUARVEL_INSTALL_CMAKEDIR}
  COMPONENT development)

# pkg-config files locate the prefix from their own place (${pcfiledir}), so an
# installed tree can move; absolute install dirs are written as they are.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QUARVEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QUARVEL_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  set(_pcdir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  file(RELATIVE_PATH _up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(QUARVEL_PC_PREFIX "\${pcfiledir}/${_up}")
  set(QUARVEL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(_pcdir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QUARVEL_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(QUARVEL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
foreach(pc quarvel quarvelstream)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${_pcdir} COMPONENT development)
endforeach()
