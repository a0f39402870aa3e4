# The whole Windows application cross-compiled with MinGW-w64 against the Qt and PortAudio that
# scripts/windows-toolchain builds into its cache. Use through the mingw-app preset.
set(SAYQUILL_MINGW_SHARED_RUNTIME ON)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake")

# The cached libraries: given on the command line, else asked of the toolchain script (which only looks).
if(NOT SAYQUILL_QT_DIR OR NOT SAYQUILL_PORTAUDIO_DIR)
    execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-toolchain" locate
        OUTPUT_VARIABLE sayquill_toolchain_dirs RESULT_VARIABLE sayquill_toolchain_status)
    if(NOT sayquill_toolchain_status EQUAL 0)
        message(FATAL_ERROR "The Windows Qt and PortAudio are not built yet: run scripts/windows-toolchain")
    endif()
    string(REGEX MATCH "SAYQUILL_QT_DIR=([^\n]*)" _ "${sayquill_toolchain_dirs}")
    set(SAYQUILL_QT_DIR "${CMAKE_MATCH_1}" CACHE PATH "Qt for Windows (scripts/windows-toolchain)")
    string(REGEX MATCH "SAYQUILL_PORTAUDIO_DIR=([^\n]*)" _ "${sayquill_toolchain_dirs}")
    set(SAYQUILL_PORTAUDIO_DIR "${CMAKE_MATCH_1}" CACHE PATH "PortAudio for Windows (scripts/windows-toolchain)")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH "${SAYQUILL_QT_DIR}" "${SAYQUILL_PORTAUDIO_DIR}")
list(APPEND CMAKE_PREFIX_PATH "${SAYQUILL_QT_DIR}")
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
# Header-only and the same for every target: the host's package.
set(nlohmann_json_DIR /usr/share/cmake/nlohmann_json)
set(ENV{PKG_CONFIG_LIBDIR} "${SAYQUILL_PORTAUDIO_DIR}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
