# whisper.cpp 1.9.1, unpacked into third_party/ by scripts/bootstrap (never committed).
set(SAYQUILL_WHISPER_DIR "${PROJECT_SOURCE_DIR}/third_party/whisper.cpp" CACHE PATH "whisper.cpp source tree")
if(NOT EXISTS "${SAYQUILL_WHISPER_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "whisper.cpp source not found in ${SAYQUILL_WHISPER_DIR}: run scripts/bootstrap first")
endif()
option(SAYQUILL_CPU_ALL_VARIANTS
    "Build every x86-64 variant of ggml's CPU backend, the best one for the processor chosen at run time" ON)

set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
set(GGML_CUDA ${SAYQUILL_CUDA} CACHE BOOL "" FORCE)
# ggml is shared and loads its backends at run time (the CPU backend in one library per instruction set, CUDA's
# when built); whisper.cpp and Parakeet stay static in the executable. Without every variant (the sanitizer
# builds, which would compile the CPU code a dozen times over) the one CPU backend is the AVX2 one.
set(GGML_BACKEND_DL ON CACHE BOOL "" FORCE)
set(GGML_CPU_ALL_VARIANTS ${SAYQUILL_CPU_ALL_VARIANTS} CACHE BOOL "" FORCE)
set(BUILD_SHARED_LIBS ON)
# ggml's libraries sit beside the executable, where the worker looks for its backends.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}")
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}")
add_subdirectory("${SAYQUILL_WHISPER_DIR}/ggml" "${PROJECT_BINARY_DIR}/whisper.cpp/ggml" EXCLUDE_FROM_ALL SYSTEM)
unset(CMAKE_RUNTIME_OUTPUT_DIRECTORY)
unset(CMAKE_LIBRARY_OUTPUT_DIRECTORY)
set(BUILD_SHARED_LIBS OFF)
set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
add_subdirectory("${SAYQUILL_WHISPER_DIR}" "${PROJECT_BINARY_DIR}/whisper.cpp" EXCLUDE_FROM_ALL SYSTEM)

# The CPU backends by variant name, in ggml's order; the AVX2 one alone in a build without the others.
# ggml keeps its list in the cache, where a backend of an earlier configuration stays: only today's targets count.
set(SAYQUILL_GGML_BACKENDS)
set(SAYQUILL_CPU_BACKENDS)
foreach(t IN LISTS GGML_AVAILABLE_BACKENDS)
    if(TARGET ${t})
        list(APPEND SAYQUILL_GGML_BACKENDS ${t})
        if(t MATCHES "^ggml-cpu")
            list(APPEND SAYQUILL_CPU_BACKENDS ${t})
        endif()
    endif()
endforeach()
if(NOT SAYQUILL_CPU_ALL_VARIANTS)
    set_target_properties(ggml-cpu PROPERTIES OUTPUT_NAME ggml-cpu-haswell)
endif()
set(SAYQUILL_GGML_LIBRARIES ggml-base ggml ${SAYQUILL_GGML_BACKENDS})
# Plain file names (no version links): the folder is copied and packaged as it is, and a library's name is what
# the loader looks for.
foreach(t IN LISTS SAYQUILL_GGML_LIBRARIES)
    set_property(TARGET ${t} PROPERTY VERSION)
    set_property(TARGET ${t} PROPERTY SOVERSION)
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN" PREFIX "lib")
endforeach()
if(WIN32)
    # ggml's own build names its DLLs without the prefix; the same names on both systems keep the loader simple.
    foreach(t IN LISTS SAYQUILL_GGML_LIBRARIES)
        set_target_properties(${t} PROPERTIES PREFIX "")
    endforeach()
    target_compile_definitions(ggml-base PRIVATE _DISABLE_CONSTEXPR_MUTEX_CONSTRUCTOR)
endif()

# Inference at -O0 is unusably slow; keep the engine optimised in debug builds too.
if(NOT MSVC)
    foreach(t whisper parakeet ${SAYQUILL_GGML_LIBRARIES})
        target_compile_options(${t} PRIVATE $<$<CONFIG:Debug>:-O2>)
    endforeach()
endif()

# GCC 12 gets the AMX tile intrinsics wrong (ggml_amx.h says how); ours replace them in the one variant that
# uses them, so that the pinned source stays as it was checked.
if(TARGET ggml-cpu-sapphirerapids AND NOT MSVC)
    target_compile_options(ggml-cpu-sapphirerapids PRIVATE
        "$<$<COMPILE_LANGUAGE:C,CXX>:SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/ggml_amx.h>")
endif()
if(MINGW)
    foreach(t IN LISTS SAYQUILL_CPU_BACKENDS)
        target_compile_options(${t} PRIVATE
            "$<$<COMPILE_LANGUAGE:C>:SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/mingw/ggml_compat.h>")
    endforeach()
endif()
