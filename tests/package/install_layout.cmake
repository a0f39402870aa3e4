# Installs the application into a fresh prefix, as a package does, and checks the folder: exactly the executable,
# ggml's libraries (ggml-base, ggml and every variant of its CPU backend the build made) and the voice-activity
# model at the root with ui/ and assets/ (logo, invented phrases) beside them and the
# licences of whisper.cpp and Silero VAD, each data file equal to its source.
# Arguments: -DBUILD_DIR= -DPREFIX= -DSOURCE_DIR= -DEXE_NAME= -DWHISPER_DIR= -DVAD_MODEL= -DGGML_FILES=a|b|...
# -DALL_VARIANTS=
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}" --component Application
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install failed (${rc}):\n${out}\n${err}")
endif()

file(GLOB_RECURSE got LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT got)
string(REPLACE "|" ";" ggml_files "${GGML_FILES}")
set(expected "${EXE_NAME}" ${ggml_files} assets/invented_phrases.txt assets/logo.png ggml-silero-vad.bin
    licenses/silero-vad-LICENSE.txt licenses/whisper.cpp-LICENSE.txt ui/style.qss)
list(SORT expected)
if(NOT got STREQUAL expected)
    message(FATAL_ERROR "installed files differ\n  expected: ${expected}\n  got:      ${got}")
endif()

# A build with every variant carries all of ggml's x86-64 ones, down to the plainest.
if(ALL_VARIANTS)
    foreach(variant x64 sse42 sandybridge ivybridge piledriver haswell alderlake skylakex cannonlake cascadelake
            icelake cooperlake zen4 sapphirerapids)
        if(NOT got MATCHES "(^|;)(lib)?ggml-cpu-${variant}\\.(so|dll)(;|$)")
            message(FATAL_ERROR "the CPU variant ${variant} is missing from the installed folder: ${got}")
        endif()
    endforeach()
endif()

foreach(pair "ui/style.qss=src/ui/style.qss" "assets/logo.png=assets/logo.png"
        "licenses/silero-vad-LICENSE.txt=licenses/silero-vad-LICENSE.txt"
        "assets/invented_phrases.txt=assets/invented_phrases.txt")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 installed)
    list(GET pair 1 source)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${PREFIX}/${installed}" "${SOURCE_DIR}/${source}"
        RESULT_VARIABLE same)
    if(NOT same EQUAL 0)
        message(FATAL_ERROR "${installed} differs from ${source}")
    endif()
endforeach()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${PREFIX}/licenses/whisper.cpp-LICENSE.txt"
    "${WHISPER_DIR}/LICENSE" RESULT_VARIABLE same)
if(NOT same EQUAL 0)
    message(FATAL_ERROR "the licence differs from whisper.cpp's LICENSE")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${PREFIX}/ggml-silero-vad.bin" "${VAD_MODEL}"
    RESULT_VARIABLE same)
if(NOT same EQUAL 0)
    message(FATAL_ERROR "the voice-activity model differs from the converted one")
endif()

file(GET_RUNTIME_DEPENDENCIES EXECUTABLES "${PREFIX}/${EXE_NAME}" UNRESOLVED_DEPENDENCIES_VAR missing
    PRE_EXCLUDE_REGEXES "^ld-linux" POST_EXCLUDE_REGEXES ".*")
if(missing)
    message(FATAL_ERROR "the installed executable needs libraries that cannot be found: ${missing}")
endif()
message(STATUS "installed layout in ${PREFIX}: ${got}")
