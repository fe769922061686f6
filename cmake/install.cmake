# SPDX-License-Identifier: MIT
# Install rules: the library, its headers as <prefix>/include/cfgfile.h and
# cfgfile.hpp, a CMake package (find_package(cfgfile) gives the target
# cfgfile::cfgfile), a pkg-config file, and the licence with the
# documentation.  Both package descriptions take their version from the
# project() call, which reads it from cfgfile.h.
include(CMakePackageConfigHelpers)

set(cfgfile_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/cfgfile)
set(cfgfile_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS cfgfile EXPORT cfgfile_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
)
install(EXPORT cfgfile_targets
  NAMESPACE cfgfile::
  FILE cfgfileTargets.cmake
  DESTINATION ${cfgfile_cmake_dir}
)

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/cfgfileConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cfgfileConfig.cmake
  INSTALL_DESTINATION ${cfgfile_cmake_dir}
)
# 1.x releases keep the C API: any 1.y with y >= the requested minor will do.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/cfgfileConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion
)
install(FILES
  ${PROJECT_BINARY_DIR}/cfgfileConfig.cmake
  ${PROJECT_BINARY_DIR}/cfgfileConfigVersion.cmake
  DESTINATION ${cfgfile_cmake_dir}
)

# pkg-config.  A C program that links the static library needs the C++
# runtime too (CFGFILE_CXX_RUNTIME, from config/CMakeLists.txt); an archive
# cannot record it, so it goes into Libs and a plain `pkg-config --libs`
# links.  A shared library records it itself: there it is only Libs.private.
set(cfgfile_runtime_flags "")
foreach(lib IN LISTS CFGFILE_CXX_RUNTIME)
  if(lib MATCHES "^-" OR IS_ABSOLUTE "${lib}")
    string(APPEND cfgfile_runtime_flags " ${lib}")
  else()
    string(APPEND cfgfile_runtime_flags " -l${lib}")
  endif()
endforeach()

get_target_property(cfgfile_type cfgfile TYPE)
if(cfgfile_type STREQUAL "STATIC_LIBRARY")
  set(CFGFILE_PC_LIBS "${cfgfile_runtime_flags}")
  set(CFGFILE_PC_LIBS_PRIVATE "")
  set(CFGFILE_PC_CFLAGS "")
else()
  set(CFGFILE_PC_LIBS "")
  set(CFGFILE_PC_LIBS_PRIVATE "${cfgfile_runtime_flags}")
  # The users of a DLL import its names (see CFGFILE_API in cfgfile.h).
  set(CFGFILE_PC_CFLAGS " -DCFGFILE_SHARED")
endif()

foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(CFGFILE_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(CFGFILE_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()

# The prefix is only known when installing (`cmake --install --prefix` can
# change it), so the file is finished then: everything else is filled in now,
# and @CMAKE_INSTALL_PREFIX@ is left for the install step.
set(CFGFILE_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/cfgfile.pc.in ${PROJECT_BINARY_DIR}/cfgfile.pc.install @ONLY)
install(CODE "
  configure_file(\"${PROJECT_BINARY_DIR}/cfgfile.pc.install\" \"${PROJECT_BINARY_DIR}/cfgfile.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/cfgfile.pc DESTINATION ${cfgfile_pkgconfig_dir})

# The licence travels with every install: <prefix>/share/doc/cfgfile/LICENSE,
# and beside it the README and docs/, laid out as in the source tree so that
# the README's links to docs/ hold there too.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md")
