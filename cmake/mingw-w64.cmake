# Cross-build for 64-bit Windows with the MinGW-w64 toolchain (Debian: g++-mingw-w64-x86-64).
# Used by the "mingw" preset; the Windows build settings themselves (static runtime, C99 stdio)
# are in cmake/windows.cmake, so that a native MinGW build gets them too.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARNVEL_MINGW_TRIPLE x86_64-w64-mingw32)

# The posix thread model: its std::thread and std::mutex (winpthreads, linked in statically) are
# what the rewrite on several threads uses; this GCC's win32 model has neither.
find_program(CMAKE_CXX_COMPILER NAMES ${TARNVEL_MINGW_TRIPLE}-g++-posix ${TARNVEL_MINGW_TRIPLE}-g++
             REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${TARNVEL_MINGW_TRIPLE}-gcc-posix ${TARNVEL_MINGW_TRIPLE}-gcc)
find_program(CMAKE_RC_COMPILER NAMES ${TARNVEL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TARNVEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
