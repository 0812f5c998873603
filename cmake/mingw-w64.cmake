# Cross-compiles the Windows console program with MinGW-w64 (Debian's
# g++-mingw-w64-x86-64): cmake --preset windows && cmake --build --preset windows
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DSKPORT_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DSKPORT_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${DSKPORT_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${DSKPORT_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${DSKPORT_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One .exe that needs no MinGW runtime DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
