# The application folder (executable and voice-activity model at the root, ui/ and assets/ beside it) and its archive: a zip on Windows,
# a tarball elsewhere. Only the component "Application" is packaged: whisper.cpp's own install rules (static
# libraries, headers) stay out.
set(SAYQUILL_INSTALL_COMPONENT Application)

install(TARGETS sayquill RUNTIME DESTINATION . COMPONENT ${SAYQUILL_INSTALL_COMPONENT})
# ggml and its backends, every CPU variant among them, beside the executable where the worker loads them.
install(TARGETS ${SAYQUILL_GGML_LIBRARIES}
    RUNTIME DESTINATION . COMPONENT ${SAYQUILL_INSTALL_COMPONENT}
    LIBRARY DESTINATION . COMPONENT ${SAYQUILL_INSTALL_COMPONENT}
    ARCHIVE DESTINATION lib COMPONENT Development
    PUBLIC_HEADER DESTINATION include COMPONENT Development)
install(FILES "${PROJECT_SOURCE_DIR}/src/ui/style.qss" DESTINATION ui COMPONENT ${SAYQUILL_INSTALL_COMPONENT})
install(FILES "${PROJECT_SOURCE_DIR}/assets/logo.png" DESTINATION assets COMPONENT ${SAYQUILL_INSTALL_COMPONENT})
install(FILES "${PROJECT_SOURCE_DIR}/assets/invented_phrases.txt" DESTINATION assets
    COMPONENT ${SAYQUILL_INSTALL_COMPONENT})
# whisper.cpp is MIT-licensed: its licence travels with every binary.
install(FILES "${SAYQUILL_WHISPER_DIR}/LICENSE" DESTINATION licenses RENAME whisper.cpp-LICENSE.txt
    COMPONENT ${SAYQUILL_INSTALL_COMPONENT})
# The voice-activity model lives beside the executable; Silero VAD's weights are MIT-licensed.
install(FILES "${SAYQUILL_VAD_MODEL}" DESTINATION . COMPONENT ${SAYQUILL_INSTALL_COMPONENT})
install(FILES "${PROJECT_SOURCE_DIR}/licenses/silero-vad-LICENSE.txt" DESTINATION licenses
    COMPONENT ${SAYQUILL_INSTALL_COMPONENT})

if(WIN32)
    if(CMAKE_CROSSCOMPILING AND MINGW)
        # A cross build has no windeployqt: Qt's libraries and the plugins the program loads (the platform,
        # the native style, TLS), PortAudio and the MinGW runtime, by rule.
        foreach(module Core Gui Widgets Network)
            install(FILES "${SAYQUILL_QT_DIR}/bin/Qt6${module}.dll" DESTINATION . COMPONENT ${SAYQUILL_INSTALL_COMPONENT})
        endforeach()
        foreach(plugin platforms/qwindows.dll styles/qwindowsvistastyle.dll tls/qschannelbackend.dll)
            get_filename_component(plugin_dir "${plugin}" DIRECTORY)
            install(FILES "${SAYQUILL_QT_DIR}/plugins/${plugin}" DESTINATION "${plugin_dir}"
                COMPONENT ${SAYQUILL_INSTALL_COMPONENT})
        endforeach()
        install(FILES "${SAYQUILL_PORTAUDIO_DIR}/lib/libportaudio.dll" ${SAYQUILL_MINGW_RUNTIME_DLLS} DESTINATION .
            COMPONENT ${SAYQUILL_INSTALL_COMPONENT})
    else()
        # vcpkg's applocal step copies the DLLs the executable needs (PortAudio, Qt, CUDA's when linked) beside
        # it at build time; the application folder takes them from there. Only that folder's own files: a
        # directory copy would bring the build tree's folders along, empty.
        install(CODE "file(GLOB sayquill_dlls \"$<TARGET_FILE_DIR:sayquill>/*.dll\")
            file(INSTALL \${sayquill_dlls} DESTINATION \"\${CMAKE_INSTALL_PREFIX}\")"
            COMPONENT ${SAYQUILL_INSTALL_COMPONENT})
        # Qt's plugins (the Windows platform plugin, image formats, TLS) come from windeployqt.
        # Qt 6 names the tool as an imported target; vcpkg's Qt keeps it in tools/Qt6/bin.
        if(TARGET Qt6::windeployqt)
            set(SAYQUILL_WINDEPLOYQT "$<TARGET_FILE:Qt6::windeployqt>")
        else()
            find_program(SAYQUILL_WINDEPLOYQT NAMES windeployqt windeployqt6
                HINTS "${Qt6_DIR}/../../tools/Qt6/bin" "${Qt6_DIR}/../../../tools/Qt6/bin" "${Qt6_DIR}/../../../bin")
        endif()
        if(SAYQUILL_WINDEPLOYQT)
            install(CODE "execute_process(COMMAND \"${SAYQUILL_WINDEPLOYQT}\" --release --no-translations
                    --no-system-d3d-compiler --no-opengl-sw --dir \"\${CMAKE_INSTALL_PREFIX}\"
                    \"\${CMAKE_INSTALL_PREFIX}/Sayquill.exe\" COMMAND_ERROR_IS_FATAL ANY)"
                COMPONENT ${SAYQUILL_INSTALL_COMPONENT})
        else()
            message(WARNING "windeployqt not found: the installed folder will lack Qt's plugins")
        endif()
    endif()
    # A CUDA build imports the CUDA runtime and cuBLAS at start-up, before the program can extend the DLL
    # search path: the application folder carries them so that it runs without the toolkit installed.
    if(SAYQUILL_CUDA)
        find_package(CUDAToolkit REQUIRED)
        file(GLOB sayquill_cuda_dlls "${CUDAToolkit_BIN_DIR}/cudart64_*.dll" "${CUDAToolkit_BIN_DIR}/cublas64_*.dll"
            "${CUDAToolkit_BIN_DIR}/cublasLt64_*.dll")
        install(FILES ${sayquill_cuda_dlls} DESTINATION . COMPONENT ${SAYQUILL_INSTALL_COMPONENT})
    endif()
endif()

set(CPACK_PACKAGE_NAME Sayquill)
set(CPACK_PACKAGE_VENDOR "${SAYQUILL_AUTHOR_NAME}")
set(CPACK_PACKAGE_VERSION "${SAYQUILL_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Push-to-talk dictation with a local Whisper model")
set(CPACK_PACKAGE_FILE_NAME "Sayquill-${SAYQUILL_VERSION}-${CMAKE_SYSTEM_NAME}")
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    # The installer: NSIS (makensis also runs on Linux, for the MinGW cross build).
    find_program(SAYQUILL_MAKENSIS makensis)
    if(SAYQUILL_MAKENSIS)
        list(APPEND CPACK_GENERATOR NSIS64)
    endif()
    # Per machine, into Program Files: only an administrator may change the files of a program that types into
    # every window. The user's settings and models live in the profile, which the uninstaller leaves alone.
    set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
    set(CPACK_PACKAGE_INSTALL_DIRECTORY Sayquill)
    set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Sayquill)
    set(CPACK_NSIS_PACKAGE_NAME Sayquill)
    set(CPACK_NSIS_DISPLAY_NAME Sayquill)
    set(CPACK_NSIS_INSTALLED_ICON_NAME Sayquill.exe)
    set(CPACK_NSIS_URL_INFO_ABOUT "${SAYQUILL_AUTHOR_URL}")
    set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
    # A 64-bit installer for a 64-bit program: makensis's default x86 stub would write to the 32-bit registry
    # view, and Wine without its 32-bit half cannot run it at all. CPack 3.25 empties CPACK_NSIS_DEFINES and
    # splits pre-arguments at blanks, so the directive rides in the first verbatim slot ahead of any data.
    set(CPACK_NSIS_INSTALLER_MUI_ICON_CODE "Target amd64-unicode")
    set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
    set(CPACK_PACKAGE_EXECUTABLES Sayquill Sayquill)
    set(CPACK_COMPONENT_APPLICATION_REQUIRED ON)
    set(CPACK_COMPONENT_APPLICATION_HIDDEN ON)
    set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/SayquillCPackOptions.cmake")
else()
    set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_COMPONENTS_ALL ${SAYQUILL_INSTALL_COMPONENT})
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
