# Cross-builds the Windows x86-64 program on Debian with mingw-w64:
#   cmake --preset mingw && cmake --build --preset mingw && ctest --preset mingw
# The -posix compilers are needed: the -win32 ones have no std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PM_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PM_MINGW_TRIPLE}-windres)

# Libraries and packages come from the mingw sysroot only; programs (wine,
# pkg-config) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${PM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config is the host's: let it see the mingw sysroot's packages only, so a
# host library (cpp-httplib, libcurl) is never taken for a Windows one.
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR} /usr/${PM_MINGW_TRIPLE}/lib/pkgconfig)

# nlohmann-json is header-only and architecture-independent: the host's
# Debian package serves the cross build too (see nlohmann_json/ here).
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/nlohmann_json CACHE PATH "")

# The runtime libraries are linked in, so the program needs no DLL beyond
# those Windows ships.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest runs the .exe tests under Wine. A throwaway prefix inside the build
# folder keeps the user's ~/.wine out of it.
find_program(PM_WINE NAMES wine wine64)
if(PM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PM_WINE})
endif()
