# Cross-builds the Windows programs on Debian with MinGW-w64 (g++-mingw-w64-x86-64-posix):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The posix thread model by name: the win32 one has no std::mutex or std::thread. Libraries,
# headers and pkg-config files are looked for in the MinGW root only, so nothing of the
# host (its ncurses, its GoogleTest) is taken for the Windows build; programs (objdump,
# wine) are the host's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(RB_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${RB_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RB_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${RB_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${RB_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${RB_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "ranlib")

set(CMAKE_FIND_ROOT_PATH /usr/${RB_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config of the MinGW root (mingw-w64-tools), never the host's: the host's would hand
# the Windows build the Linux ncurses.
set(PKG_CONFIG_EXECUTABLE ${RB_MINGW_TRIPLE}-pkg-config CACHE FILEPATH "pkg-config of the MinGW root")
set(ENV{PKG_CONFIG_LIBDIR} /usr/${RB_MINGW_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The tools that read the programs: the PE check's objdump and nm. ctest runs each test
# program through wine, by way of the guard that lets wine run only inside the Windows
# tests' own run (tests/windows/run.sh: no serial port of this machine in reach).
find_program(RB_MINGW_OBJDUMP ${RB_MINGW_TRIPLE}-objdump)
find_program(RB_MINGW_NM ${RB_MINGW_TRIPLE}-nm)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine_guard.sh)
set(CMAKE_STRIP ${RB_MINGW_TRIPLE}-strip CACHE FILEPATH "strip")
