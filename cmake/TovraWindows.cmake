# Windows cross-build (cmake/mingw-w64-x86_64.cmake): the header-only
# dependencies come from the header folder, no library of the host is used,
# and libstdc++, libgcc and winpthread are shared by every DLL and program.
if(NOT TOVRA_WINDOWS_HEADERS OR NOT EXISTS ${TOVRA_WINDOWS_HEADERS}/boost)
  message(FATAL_ERROR "TOVRA_WINDOWS_HEADERS must name the folder holding boost/, fmt/ and vulkan/")
endif()

# windows.h without its min/max macros and rarely used parts; M_PI and
# the other constants of math.h, which mingw hides in strict C++.
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN _USE_MATH_DEFINES)

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${TOVRA_WINDOWS_HEADERS})
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${TOVRA_WINDOWS_HEADERS}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

# The Vulkan headers from the header folder; glslang from its cross-built
# prefix, when one is given (without it no Vulkan module is built).
add_library(Vulkan::Headers INTERFACE IMPORTED)
set_target_properties(Vulkan::Headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${TOVRA_WINDOWS_HEADERS})
if(TOVRA_GLSLANG_PREFIX)
  set(glslang_DIR ${TOVRA_GLSLANG_PREFIX}/lib/cmake/glslang)
endif()

# DLLs carry no "lib" prefix; the loader opens them by their plain names.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_SHARED_MODULE_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_PREFIX "")
# One folder for tovra.dll, the module DLLs and the programs beside them.
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})

# The C++ runtime DLLs, copied once beside the programs and into a folder of
# their own that WINEPATH names for programs in folders of their own.
set(TOVRA_WINDOWS_RUNTIME_DIR ${CMAKE_BINARY_DIR}/runtime)
foreach(_dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_dll}
    OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_path}" OR NOT EXISTS "${_path}")
    message(FATAL_ERROR "The compiler knows no ${_dll}")
  endif()
  file(COPY ${_path} DESTINATION ${TOVRA_WINDOWS_RUNTIME_DIR})
  file(COPY ${_path} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endforeach()
# The runtime folder as wine names it, for programs in folders of their own.
string(REPLACE "/" "\\" TOVRA_WINEPATH "Z:${TOVRA_WINDOWS_RUNTIME_DIR}")
