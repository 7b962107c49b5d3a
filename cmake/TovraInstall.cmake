# cmake --install: the shared libraries, their public headers, a CMake
# package (find_package(tovra) gives tovra::tovra, tovra::tovra_audio and
# tovra::tovra_pose_estimate)
# and a pkg-config file per library.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_tovra_installed tovra)
target_include_directories(tovra INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(FILES ${PROJECT_SOURCE_DIR}/library/api/tovra.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET tovra_audio)
  list(APPEND _tovra_installed tovra_audio)
  target_include_directories(tovra_audio INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(FILES ${PROJECT_SOURCE_DIR}/library/audio/tovra_audio.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
if(TARGET tovra_pose_estimate)
  list(APPEND _tovra_installed tovra_pose_estimate)
  target_include_directories(tovra_pose_estimate INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(FILES ${PROJECT_SOURCE_DIR}/library/pose_estimate/tovra_pose_estimate.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

install(TARGETS ${_tovra_installed} EXPORT tovraTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

set(_tovra_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tovra)
install(EXPORT tovraTargets NAMESPACE tovra:: DESTINATION ${_tovra_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tovraConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tovraConfig.cmake INSTALL_DESTINATION ${_tovra_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tovraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tovraConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/tovraConfigVersion.cmake
  DESTINATION ${_tovra_cmake_dir})

# The prefix is found from the file's own place, so an installed tree can be
# moved or installed with --prefix.
file(RELATIVE_PATH TOVRA_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" TOVRA_PC_PREFIX "${TOVRA_PC_PREFIX}")
foreach(_lib ${_tovra_installed})
  set(TOVRA_PC_NAME ${_lib})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/tovra.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${_lib}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${_lib}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
