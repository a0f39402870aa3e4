# whisper.cpp 1.9.1, unpacked into third_party/ by scripts/bootstrap (never committed).
set(SAYQUILL_WHISPER_DIR "${PROJECT_SOURCE_DIR}/third_party/whisper.cpp" CACHE PATH "whisper.cpp source tree")
if(NOT EXISTS "${SAYQUILL_WHISPER_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "whisper.cpp source not found in ${SAYQUILL_WHISPER_DIR}: run scripts/bootstrap first")
endif()

set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
set(GGML_CUDA ${SAYQUILL_CUDA} CACHE BOOL "" FORCE)
add_subdirectory("${SAYQUILL_WHISPER_DIR}" "${PROJECT_BINARY_DIR}/whisper.cpp" EXCLUDE_FROM_ALL SYSTEM)

# Inference at -O0 is unusably slow; keep the engine optimised in debug builds too.
if(NOT MSVC)
    foreach(t whisper parakeet ggml ggml-base ggml-cpu)
        if(TARGET ${t})
            target_compile_options(${t} PRIVATE $<$<CONFIG:Debug>:-O2>)
        endif()
    endforeach()
endif()

if(MINGW AND TARGET ggml-cpu)
    target_compile_options(ggml-cpu PRIVATE
        "$<$<COMPILE_LANGUAGE:C>:SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/mingw/ggml_compat.h>")
endif()
