# Tests of the whole Windows application (preset mingw-app), run under Wine by scripts/wine-tests.

# The Linux build whose output the Windows program must match (scripts/test builds it first).
set(SAYQUILL_LINUX_BUILD "${PROJECT_SOURCE_DIR}/build/linux-debug" CACHE PATH
    "Linux build folder to compare the Windows program's transcription with")
add_test(NAME transcribe_matches_linux
    COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/windows/transcribe_matches_linux.sh" "${CMAKE_CROSSCOMPILING_EMULATOR}"
            "$<TARGET_FILE:sayquill>" "${SAYQUILL_LINUX_BUILD}/sayquill"
            "${SAYQUILL_LINUX_BUILD}/tests/fixtures/whisper/tiny-whisper.bin" "${PROJECT_BINARY_DIR}")
set_tests_properties(transcribe_matches_linux PROPERTIES TIMEOUT 600 LABELS windows)
add_test(NAME installed_app
    COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/windows/installed_app.sh" "${PROJECT_BINARY_DIR}"
            "${SAYQUILL_LINUX_BUILD}/tests/fixtures/whisper/tiny-whisper.bin")
set_tests_properties(installed_app PROPERTIES TIMEOUT 300 LABELS "windows;package")

# The Qt side's own tests that have nothing of X11 or PulseAudio in them: the settings file (CR LF, %APPDATA%,
# the key in the Credential Manager), the log, the recognition channel, and the worker process over its named
# pipe. Models come from the Linux build (the generator is a host program there).
set(SAYQUILL_WHISPER_FIXTURES "${SAYQUILL_LINUX_BUILD}/tests/fixtures/whisper")
sayquill_test(config_test QT_MAIN SOURCES config/config_test.cpp LIBS sayquill_config)
sayquill_test(log_test QT_MAIN SOURCES app/log_test.cpp LIBS sayquill_app)
sayquill_test(channel_test SOURCES speech/channel_test.cpp LIBS sayquill_speech)
# The worker's speech, made here by the host's espeak-ng and sox as the Linux tests make theirs.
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
sayquill_test(worker_test SOURCES speech/worker_test.cpp LIBS sayquill_speech sayquill_test_speech_file
    ENV "SAYQUILL_MODELS_DIR=${SAYQUILL_WHISPER_FIXTURES}")
target_compile_definitions(worker_test PRIVATE SAYQUILL_EXECUTABLE="$<TARGET_FILE:sayquill>"
    SAYQUILL_TINY_MODEL="${SAYQUILL_WHISPER_FIXTURES}/tiny-whisper.bin")
add_dependencies(worker_test sayquill)

# The dictation state machine on recording stand-ins, the tray icon, and the invented-phrase filter.
sayquill_test(dictation_controller_test QT_MAIN SOURCES app/dictation_controller_test.cpp LIBS sayquill_app)
sayquill_test(tray_test QT_MAIN SOURCES app/tray_test.cpp LIBS sayquill_app)
add_custom_command(TARGET tray_test POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${PROJECT_SOURCE_DIR}/assets/logo.png"
            "$<TARGET_FILE_DIR:tray_test>/assets/logo.png")
sayquill_test(invented_phrases_test QT_MAIN SOURCES app/invented_phrases_test.cpp LIBS sayquill_app)
target_compile_definitions(invented_phrases_test PRIVATE
    SAYQUILL_PHRASES_SOURCE="${PROJECT_SOURCE_DIR}/assets/invented_phrases.txt")

# The installer (CPack NSIS64; makensis from Debian's nsis).
if(SAYQUILL_MAKENSIS)
    add_test(NAME installer COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/windows/installer.sh" "${PROJECT_BINARY_DIR}"
        "${SAYQUILL_WHISPER_FIXTURES}/tiny-whisper.bin")
    set_tests_properties(installer PROPERTIES TIMEOUT 600 LABELS "windows;package" RUN_SERIAL TRUE)
endif()
# GCC takes the `info` parameter of a test-name lambda as shadowing the one inside GoogleTest's
# INSTANTIATE_TEST_SUITE_P (Clang does not).
foreach(test_program config_test channel_test worker_test dictation_controller_test invented_phrases_test tray_test)
    target_compile_options(${test_program} PRIVATE -Wno-shadow)
endforeach()

# Small Win32 programs the tests drive: wide entry point, no DLLs of their own, built with the program.
function(sayquill_windows_test_program name)
    add_executable(${name} windows/${name}.cpp)
    target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
    target_link_options(${name} PRIVATE -municode -static)
    sayquill_set_warnings(${name})
    add_dependencies(sayquill ${name})
endfunction()

# The window the end-to-end dictation under Wine types into (driven by the Linux build's wine_e2e_test).
sayquill_windows_test_program(edit_target)
add_test(NAME dictation_under_wine COMMAND "${SAYQUILL_LINUX_BUILD}/tests/wine_e2e_test")
set_tests_properties(dictation_under_wine PROPERTIES TIMEOUT 600 LABELS "windows;e2e" RUN_SERIAL TRUE
    ENVIRONMENT "SAYQUILL_WINDOWS_BUILD=${PROJECT_BINARY_DIR}")

# --transcribe typed at a command prompt: the console stands in for the missing standard streams.
sayquill_windows_test_program(console_host)
add_test(NAME transcribe_at_a_prompt
    COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/windows/console_output.sh" "${CMAKE_CROSSCOMPILING_EMULATOR}"
            "$<TARGET_FILE:sayquill>" "$<TARGET_FILE:console_host>"
            "${SAYQUILL_WHISPER_FIXTURES}/tiny-whisper.bin")
set_tests_properties(transcribe_at_a_prompt PROPERTIES TIMEOUT 600 LABELS windows)
