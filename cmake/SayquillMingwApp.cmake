# The whole Windows program cross-built with MinGW-w64 (preset mingw-app): the Qt and PortAudio that
# scripts/windows-toolchain builds into its cache, the host's Qt tools and nlohmann/json, the DLLs every program
# of the build needs at run time, and Wine to run them with. Included once per configure, before the first
# find_package and the first target; the toolchain file (read again for every compiler check) holds only the
# compilers.

# The cached libraries: given on the command line, else asked of the toolchain script (which only looks).
if(NOT SAYQUILL_QT_DIR OR NOT SAYQUILL_PORTAUDIO_DIR)
    execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/windows-toolchain" locate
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
set(ENV{PKG_CONFIG_LIBDIR} "${SAYQUILL_PORTAUDIO_DIR}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Qt's code generators (moc, rcc, uic) are the host's; their CMake files live in its multiarch folder.
execute_process(COMMAND dpkg-architecture -qDEB_HOST_MULTIARCH OUTPUT_VARIABLE sayquill_host_multiarch
    RESULT_VARIABLE sayquill_multiarch_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT sayquill_multiarch_status EQUAL 0 OR sayquill_host_multiarch STREQUAL "")
    message(FATAL_ERROR "dpkg-architecture (package dpkg-dev) did not name the host's multiarch triplet, which "
        "locates the host Qt tools' CMake files under /usr/lib/<triplet>/cmake")
endif()
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR "/usr/lib/${sayquill_host_multiarch}/cmake")

# nlohmann/json is header-only, the same for every target: the host's package, moved under a prefix of its
# own so that its include folder is not /usr/include (whose C library headers would shadow MinGW's).
set(sayquill_json "${CMAKE_BINARY_DIR}/host-json")
if(NOT EXISTS "${sayquill_json}/include/nlohmann")
    file(MAKE_DIRECTORY "${sayquill_json}/include" "${sayquill_json}/share/cmake")
    file(CREATE_LINK /usr/include/nlohmann "${sayquill_json}/include/nlohmann" SYMBOLIC)
    file(COPY /usr/share/cmake/nlohmann_json DESTINATION "${sayquill_json}/share/cmake")
endif()
set(nlohmann_json_DIR "${sayquill_json}/share/cmake/nlohmann_json")

# The DLLs every program of the build needs at run time: Qt's, PortAudio's and the MinGW runtime's (libgomp:
# whisper.cpp's CPU backend runs its threads with OpenMP, as on Linux).
set(SAYQUILL_MINGW_RUNTIME_DLLS)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll libgomp-1.dll)
    execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${dll}
        OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(dll_path "${dll_path}" REALPATH)
    list(APPEND SAYQUILL_MINGW_RUNTIME_DLLS "${dll_path}")
endforeach()
set(sayquill_dll_dirs "${SAYQUILL_QT_DIR}/bin" "${SAYQUILL_PORTAUDIO_DIR}/lib")
foreach(dll_path IN LISTS SAYQUILL_MINGW_RUNTIME_DLLS)
    get_filename_component(dll_dir "${dll_path}" DIRECTORY)
    list(APPEND sayquill_dll_dirs "${dll_dir}")
endforeach()
list(REMOVE_DUPLICATES sayquill_dll_dirs)
# Tests and build steps start the programs through Wine with those folders on its DLL search path (WINEPATH:
# Windows paths separated by ";"; Z: is the Unix root).
list(TRANSFORM sayquill_dll_dirs PREPEND "Z:")
list(JOIN sayquill_dll_dirs ";" sayquill_winepath)
file(WRITE "${CMAKE_BINARY_DIR}/wine-run" "#!/bin/sh\nWINEPATH=\"${sayquill_winepath}\" exec /usr/lib/wine/wine64 \"$@\"\n")
file(CHMOD "${CMAKE_BINARY_DIR}/wine-run" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_BINARY_DIR}/wine-run")
