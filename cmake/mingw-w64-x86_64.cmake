# Cross-build for 64-bit Windows with Debian's mingw-w64. The -posix compilers
# carry std::thread, std::mutex and std::condition_variable; the win32 thread
# model of GCC 12 has none of them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOVRA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOVRA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOVRA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TOVRA_MINGW_TRIPLE}-windres)

# The header folder (boost, fmt, vulkan, vk_video only) and the glslang
# prefix are given by the caller; nothing else of the host is ever found.
set(TOVRA_WINDOWS_HEADERS "" CACHE PATH "Folder holding only the Debian header trees the Windows build uses")
set(TOVRA_GLSLANG_PREFIX "" CACHE PATH "Prefix of glslang cross-built for Windows")
set(CMAKE_FIND_ROOT_PATH /usr/${TOVRA_MINGW_TRIPLE})
foreach(_root ${TOVRA_WINDOWS_HEADERS} ${TOVRA_GLSLANG_PREFIX})
  if(_root)
    list(APPEND CMAKE_FIND_ROOT_PATH ${_root})
  endif()
endforeach()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(TOVRA_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TOVRA_WINE})
