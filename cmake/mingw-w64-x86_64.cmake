# Cross-builds for 64-bit Windows with Debian's MinGW-w64, and runs what it builds (tests, the resource
# and packaging checks) through Wine.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_PREFIX_PATH=<Windows Qt>
#
# scripts/windows-build does this with the Qt that scripts/windows-qt keeps.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VPOD_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix thread model: with the win32 one, std::mutex and std::condition_variable are missing.
set(CMAKE_C_COMPILER ${VPOD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VPOD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VPOD_MINGW_TRIPLE}-windres)

# Libraries and headers come from MinGW and the Windows Qt only; programs (moc, rcc, lrelease, Python)
# are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${VPOD_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

find_program(VPOD_WINE NAMES wine wine64)
if(VPOD_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VPOD_WINE})
endif()
