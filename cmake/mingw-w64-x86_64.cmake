# Cross-compiles the Win32 half with MinGW-w64 (POSIX thread model, for std::thread) and runs the results
# under Wine. Use through the mingw-wine preset; mingw-w64-x86_64-app.cmake and scripts/windows-toolchain (for Qt
# and PortAudio) build on it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SAYQUILL_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SAYQUILL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SAYQUILL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${SAYQUILL_MINGW_TRIPLET}-windres)

# Libraries and headers from the MinGW sysroot only; programs (windres, tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${SAYQUILL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread linked in, so an .exe runs under Wine with no DLLs beside it. The whole
# application and the libraries it links (SAYQUILL_MINGW_SHARED_RUNTIME) share the runtime DLLs instead; the
# compiler checks, which read this file again, link the same way.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SAYQUILL_MINGW_SHARED_RUNTIME)
if(NOT SAYQUILL_MINGW_SHARED_RUNTIME)
    set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
    set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
    set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
endif()

# Test runs and test discovery start the programs through Wine.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()
