# What the Windows program's tests take from the build host (preset mingw-app): a host program makes the
# recognition models, and espeak-ng and sox, which make the speech, do not run under Wine.

# The Linux build: its models, its program (whose transcription the Windows program must match) and the driver
# of the end-to-end dictation under Wine.
set(SAYQUILL_LINUX_BUILD "${PROJECT_SOURCE_DIR}/build/linux-debug" CACHE PATH
    "Linux build whose models, program and end-to-end test the Windows program's tests use")
set(linux_build_outputs sayquill tests/fixtures/whisper/tiny-whisper.bin tests/wine_e2e_test)
set(missing_outputs)
foreach(output IN LISTS linux_build_outputs)
    if(NOT EXISTS "${SAYQUILL_LINUX_BUILD}/${output}")
        list(APPEND missing_outputs "${output}")
    endif()
endforeach()
if(missing_outputs)
    list(JOIN missing_outputs ", " missing_outputs)
    message(FATAL_ERROR "The Windows program's tests need ${missing_outputs} from the Linux build in "
        "${SAYQUILL_LINUX_BUILD}. Build it first:\n"
        "  cmake --preset linux-debug && cmake --build build/linux-debug --target sayquill wine_e2e_test\n"
        "or name another Linux build with -DSAYQUILL_LINUX_BUILD=<folder>.")
endif()
set(SAYQUILL_WHISPER_FIXTURES "${SAYQUILL_LINUX_BUILD}/tests/fixtures/whisper")

# The speech, made by the host's espeak-ng and sox as the Linux tests make theirs.
set(speech_f32 "${CMAKE_CURRENT_BINARY_DIR}/speech.f32")
add_custom_command(OUTPUT "${speech_f32}"
    COMMAND sh -c "espeak-ng -v ru -w \"$1.wav\" 'Проверка, раз, два, три.' && sox \"$1.wav\" -t raw -e floating-point -b 32 -r 16000 -c 1 \"$1\" && rm -f \"$1.wav\"" sh "${speech_f32}"
    VERBATIM)
add_custom_target(windows_speech_sample DEPENDS "${speech_f32}")
add_library(sayquill_test_speech_file STATIC support/speech_sample_file.cpp)
target_include_directories(sayquill_test_speech_file PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
target_compile_definitions(sayquill_test_speech_file PRIVATE SAYQUILL_SPEECH_F32="${speech_f32}")
add_dependencies(sayquill_test_speech_file windows_speech_sample)
sayquill_set_warnings(sayquill_test_speech_file)
set(sayquill_speech_sample sayquill_test_speech_file)
