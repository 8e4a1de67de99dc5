# The installed package: find_package(Kelo) gives the imported target
# Kelo::Kelo, and kelo.pc serves pkg-config. Both describe the installed tree
# relative to their own place in it, so the tree may be moved after
# `cmake --install build --prefix P`.
include(CMakePackageConfigHelpers)

set(KELO_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kelo)
install(EXPORT KeloTargets NAMESPACE Kelo:: DESTINATION ${KELO_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KeloConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/KeloConfig.cmake
  INSTALL_DESTINATION ${KELO_CMAKE_PACKAGE_DIR})
# The exports are fixed: every 0.x and 1.x release keeps them. A 64-bit
# project does not take the 32-bit Windows package, nor the other way round.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/KeloConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/KeloConfig.cmake
              ${PROJECT_BINARY_DIR}/package/KeloConfigVersion.cmake
        DESTINATION ${KELO_CMAKE_PACKAGE_DIR})

file(RELATIVE_PATH KELO_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KELO_PC_TO_PREFIX "${KELO_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kelo.pc.in ${PROJECT_BINARY_DIR}/package/kelo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/kelo.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
