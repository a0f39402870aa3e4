# The tests only the whole Windows application (preset mingw-app) has, run under Wine by scripts/wine-tests;
# those both builds run are declared in tests/CMakeLists.txt, what they take from the build host in
# host_inputs.cmake.

add_test(NAME transcribe_matches_linux
    COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/windows/transcribe_matches_linux.sh" "${CMAKE_CROSSCOMPILING_EMULATOR}"
            "$<TARGET_FILE:sayquill>" "${SAYQUILL_LINUX_BUILD}/sayquill"
            "${SAYQUILL_LINUX_BUILD}/tests/fixtures/whisper/tiny-whisper.bin" "${PROJECT_BINARY_DIR}")
set_tests_properties(transcribe_matches_linux PROPERTIES TIMEOUT 600 LABELS windows)
add_test(NAME installed_app
    COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/windows/installed_app.sh" "${PROJECT_BINARY_DIR}"
            "${SAYQUILL_LINUX_BUILD}/tests/fixtures/whisper/tiny-whisper.bin")
set_tests_properties(installed_app PROPERTIES TIMEOUT 300 LABELS "windows;package")

# The installer (CPack NSIS64; makensis from Debian's nsis).
if(SAYQUILL_MAKENSIS)
    add_test(NAME installer COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/windows/installer.sh" "${PROJECT_BINARY_DIR}"
        "${SAYQUILL_WHISPER_FIXTURES}/tiny-whisper.bin")
    set_tests_properties(installer PROPERTIES TIMEOUT 600 LABELS "windows;package" RUN_SERIAL TRUE)
endif()
# GCC takes the `info` parameter of a test-name lambda as shadowing the one inside GoogleTest's
# INSTANTIATE_TEST_SUITE_P (Clang does not).
foreach(test_program config_test channel_test worker_test dictation_controller_test invented_phrases_test tray_test
        replacements_test)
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
