# What `cmake --install` puts under the prefix, and the two ways a program
# builds against it: the CMake package (find_package(Horvane CONFIG), imported
# targets Horvane::contract, Horvane::kel, Horvane::records, Horvane::horvane,
# Horvane::client) and pkg-config (kel.pc, ptprecords.pc, horvane.pc,
# horvane-client.pc).
#
# Components: Runtime holds the versioned libraries and the tool (with its
# manual page, sample files and Prometheus rules); Development
# the headers, the unversioned library links, the CMake package and the
# pkg-config files.

include(CMakePackageConfigHelpers)

set(HORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Horvane)

# The libraries find each other in their own folder, the tool finds them from
# its folder; both keep working when the prefix is moved.
cmake_path(RELATIVE_PATH CMAKE_INSTALL_FULL_LIBDIR BASE_DIRECTORY ${CMAKE_INSTALL_FULL_BINDIR}
  OUTPUT_VARIABLE horvane_bin_to_lib)
set_target_properties(kel ptprecords horvane horvane_client PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(kel_contract PROPERTIES EXPORT_NAME contract)
set_target_properties(kel PROPERTIES EXPORT_NAME kel)
set_target_properties(ptprecords PROPERTIES EXPORT_NAME records)
set_target_properties(horvane PROPERTIES EXPORT_NAME horvane)

install(TARGETS kel_contract kel ptprecords horvane horvane_client EXPORT HorvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)

# The command-line tool, once it is part of the build.
if(TARGET horvane_tool)
  set_target_properties(horvane_tool PROPERTIES INSTALL_RPATH "$ORIGIN/${horvane_bin_to_lib}")
  install(TARGETS horvane_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  # Its manual page, and the sample files that the page and the manual's
  # replay example name: PREFIX/share/horvane/samples/.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/horvane.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/samples/
    DESTINATION ${CMAKE_INSTALL_DATADIR}/horvane/samples COMPONENT Runtime)
  # The Prometheus rules for `horvane ptp4l --metrics`: PREFIX/share/horvane/prometheus/.
  install(FILES ${PROJECT_SOURCE_DIR}/share/prometheus/horvane-ptp4l.rules.yml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/horvane/prometheus COMPONENT Runtime)
  # The systemd unit where systemd looks for a package's units,
  # PREFIX/lib/systemd/system, and its environment file, SYSCONFDIR/default.
  # Both name absolute paths of the install (the tool, the environment
  # file), so they are written at install time, when the prefix is known;
  # the prefix /usr keeps its configuration in /etc, as GNUInstallDirs has it.
  set(unit_template ${PROJECT_SOURCE_DIR}/share/systemd/horvane-ptp4l@.service.in)
  set(unit_staged ${PROJECT_BINARY_DIR}/systemd/horvane-ptp4l@.service)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    set(sysconfdir [[${CMAKE_INSTALL_SYSCONFDIR}]])
    if(NOT IS_ABSOLUTE \"\${sysconfdir}\")
      if(prefix STREQUAL \"/usr\")
        set(sysconfdir /etc)
      else()
        set(sysconfdir \"\${prefix}/\${sysconfdir}\")
      endif()
    endif()
    set(HORVANE_SYSCONFDIR \"\${sysconfdir}\")
    set(HORVANE_BINDIR \"\${prefix}/${CMAKE_INSTALL_BINDIR}\")
    configure_file([[${unit_template}]] [[${unit_staged}]] @ONLY)
    file(INSTALL [[${unit_staged}]] DESTINATION \"\${prefix}/lib/systemd/system\")
    file(INSTALL [[${PROJECT_SOURCE_DIR}/share/systemd/horvane-ptp4l.default]] DESTINATION \"\${sysconfdir}/default\"
      RENAME horvane-ptp4l)
  " COMPONENT Runtime)
endif()

# Public headers: the contract, the network value, the agent records and the
# state machine. ScaledProduct.h is the library's own arithmetic, not API.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/Kel ${PROJECT_SOURCE_DIR}/include/Net
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/agent-records/Ptp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/Ptp/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/Ptp COMPONENT Development
  FILES_MATCHING PATTERN "*.h" PATTERN "ScaledProduct.h" EXCLUDE)

# The clock segment's reader: its headers (C, and the C++ wrapper) and its
# manual page, section 3.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/client/include/horvane
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/docs/libhorvane-client.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
  COMPONENT Development)

install(EXPORT HorvaneTargets NAMESPACE Horvane:: DESTINATION ${HORVANE_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/HorvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/HorvaneConfig.cmake INSTALL_DESTINATION ${HORVANE_CMAKE_DIR})
# 0.x releases share SONAME major 0, so the same major is the ABI promise.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/HorvaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/HorvaneConfig.cmake ${PROJECT_BINARY_DIR}/HorvaneConfigVersion.cmake
  DESTINATION ${HORVANE_CMAKE_DIR} COMPONENT Development)

# horvane_install_pkg_config(NAME LIB DESCRIPTION [REQUIRES ...])
# The .pc file names the prefix, which `cmake --install --prefix` may choose
# only at install time: it is written then, from pkg-config.pc.in.
function(horvane_install_pkg_config name lib description)
  list(JOIN ARGN " " requires)
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
      set(pc_${dir} ${CMAKE_INSTALL_${dir}})
    else()
      set(pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  set(template ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pkg-config.pc.in)
  set(staged ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc)
  install(CODE "
    set(PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(PC_LIBDIR [[${pc_LIBDIR}]])
    set(PC_INCLUDEDIR [[${pc_INCLUDEDIR}]])
    set(PC_NAME [[${name}]])
    set(PC_DESCRIPTION [[${description}]])
    set(PC_VERSION [[${PROJECT_VERSION}]])
    set(PC_REQUIRES [[${requires}]])
    set(PC_LIB [[${lib}]])
    configure_file([[${template}]] [[${staged}]] @ONLY)
    file(INSTALL [[${staged}]] DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
  " COMPONENT Development)
endfunction()

horvane_install_pkg_config(kel kel "Framework runtime: counted objects, notification, tracing, logging, modules")
horvane_install_pkg_config(ptprecords ptprecords "Records of the PTP agent" kel)
horvane_install_pkg_config(horvane Horvane "${PROJECT_DESCRIPTION}" ptprecords kel)
horvane_install_pkg_config(horvane-client horvane-client
  "PTP time and UTC as an interval that contains true time, from the clock segment of horvane ptp4l --publish")
