# What `cmake --install` places: the module with its soname links, the host's header, the two
# tools, a CMake package (find_package(msgproxy 1.0 CONFIG)) and msgproxy.pc for pkg-config.
include(CMakePackageConfigHelpers)

set(msgproxy_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/msgproxy)

install(TARGETS msgproxy msgproxy_headers EXPORT msgproxyTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/msgproxy/msgproxy.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/msgproxy)
foreach(tool msgproxy-host msgproxy-sim)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(EXPORT msgproxyTargets NAMESPACE msgproxy:: DESTINATION ${msgproxy_package_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/msgproxyConfig.cmake.in
  ${PROJECT_BINARY_DIR}/msgproxyConfig.cmake INSTALL_DESTINATION ${msgproxy_package_dir}
  PATH_VARS CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/msgproxyConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/msgproxyConfig.cmake
  ${PROJECT_BINARY_DIR}/msgproxyConfigVersion.cmake DESTINATION ${msgproxy_package_dir})

# pkg-config finds the prefix from the file's own place, so the installation can be moved.
file(RELATIVE_PATH msgproxy_pc_to_prefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" msgproxy_pc_to_prefix "${msgproxy_pc_to_prefix}")  # no '//' in paths
configure_file(${CMAKE_CURRENT_LIST_DIR}/msgproxy.pc.in ${PROJECT_BINARY_DIR}/msgproxy.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/msgproxy.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
