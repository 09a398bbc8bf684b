# Cross-build for 32-bit Windows with mingw-w64 (Debian's g++-mingw-w64-i686,
# posix-thread variant: the win32-thread variant has no std::thread).
#
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake
#
# Programs built here run under wine through the CTest emulator below.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KVX_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KVX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KVX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KVX_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${KVX_MINGW_TRIPLE}-dlltool)
set(CMAKE_OBJDUMP ${KVX_MINGW_TRIPLE}-objdump)

# Headers and libraries only from the mingw sysroot (libgcrypt's mingw build
# installs there too); programs of the build machine from its own PATH.
set(CMAKE_FIND_ROOT_PATH /usr/${KVX_MINGW_TRIPLE})
# A prefix given with -DCMAKE_PREFIX_PATH (an installed kvx_client_lib, say)
# is a root of its own: the modes below would otherwise look for it inside
# the sysroot only, and find_package would not find the package there.
list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's own runtime (libgcc, libstdc++, winpthread) is linked into
# every DLL and program, so nothing of the compiler is shipped beside them.
# Libraries given by full path (libgcrypt's import library) stay dynamic.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Windows programs of the build (tests) run under wine, with a wine profile
# inside the build tree.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh --prefix ${CMAKE_BINARY_DIR}/wine)
