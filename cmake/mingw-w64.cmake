# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, which C++20 threads need). scripts/build-windows.sh uses it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(COURIO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${COURIO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${COURIO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${COURIO_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${COURIO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static: the programs need no DLL beyond Windows' own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# The test programs run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
