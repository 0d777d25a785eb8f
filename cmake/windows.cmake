# The Windows build: what differs from the Linux one, in one place. Included by the top-level list.
#
# Left out on Windows, as Linux by nature: the simulated flight controller program (it lives on a
# pseudo-terminal; sim/), the udev rule, the desktop entry and the Debian package (packaging/linux/),
# and the suites that need a pseudo-terminal (tests/). The window and vpod-upload are Windows programs:
# the window in the GUI subsystem with its icon, manifest and version record (app/, resources/),
# vpod-upload a console program.

# Where the MinGW runtime DLLs are that the programs load: beside the compiler's own libraries, and
# libwinpthread with the MinGW headers.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                OUTPUT_VARIABLE vpod_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libwinpthread-1.dll
                OUTPUT_VARIABLE vpod_winpthread OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(vpod_gcc_dll_dir "${vpod_libstdcxx}" DIRECTORY)
if(NOT IS_ABSOLUTE "${vpod_winpthread}" OR NOT EXISTS "${vpod_winpthread}")
  set(vpod_winpthread /usr/${VPOD_MINGW_TRIPLE}/lib/libwinpthread-1.dll)
endif()
get_filename_component(vpod_pthread_dll_dir "${vpod_winpthread}" DIRECTORY)
get_filename_component(vpod_qt_prefix "${Qt5Core_DIR}/../../.." ABSOLUTE)
set(VPOD_WINDOWS_DLL_DIRS "${vpod_qt_prefix}/bin;${vpod_gcc_dll_dir};${vpod_pthread_dll_dir}"
    CACHE INTERNAL "Where the Windows programs' DLLs are on this machine")
set(VPOD_WINDOWS_QT_PREFIX "${vpod_qt_prefix}" CACHE INTERNAL "The Windows Qt")

# Tests run under Wine, in a Wine prefix of the build tree's own, headless.
find_program(VPOD_WINE NAMES wine)
if(VPOD_WINE)
  set(VPOD_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
  string(REPLACE ";" ":" vpod_dll_dirs_colon "${VPOD_WINDOWS_DLL_DIRS}")
  configure_file(${CMAKE_SOURCE_DIR}/tests/wine/wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
else()
  message(STATUS "Wine not found: the Windows tests cannot run here")
endif()
