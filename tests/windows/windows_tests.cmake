# Tests of the whole Windows application (preset mingw-app), run under Wine by scripts/wine-tests.

# The Linux build whose output the Windows program must match (scripts/test builds it first).
set(SAYQUILL_LINUX_BUILD "${PROJECT_SOURCE_DIR}/build/linux-debug" CACHE PATH
    "Linux build folder to compare the Windows program's transcription with")
add_test(NAME transcribe_matches_linux
    COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/windows/transcribe_matches_linux.sh" "${CMAKE_CROSSCOMPILING_EMULATOR}"
            "$<TARGET_FILE:sayquill>" "${SAYQUILL_LINUX_BUILD}/sayquill"
            "${SAYQUILL_LINUX_BUILD}/tests/fixtures/whisper/tiny-whisper.bin")
set_tests_properties(transcribe_matches_linux PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS windows)
add_test(NAME installed_app
    COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/windows/installed_app.sh" "${PROJECT_BINARY_DIR}"
            "${SAYQUILL_LINUX_BUILD}/tests/fixtures/whisper/tiny-whisper.bin")
set_tests_properties(installed_app PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS "windows;package")
