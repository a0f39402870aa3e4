# Warnings and sanitizers for our own targets only; third-party code keeps its own flags.
function(sayquill_set_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 /permissive- /utf-8 /Zc:__cplusplus /external:W0)
        if(SAYQUILL_WERROR)
            target_compile_options(${target} PRIVATE /WX)
        endif()
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wold-style-cast
            -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough -Wformat=2)
        if(SAYQUILL_WERROR)
            target_compile_options(${target} PRIVATE -Werror)
        endif()
    endif()
    if(WIN32)
        target_compile_definitions(${target} PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
    endif()
    if(SAYQUILL_SANITIZE)
        target_compile_options(${target} PRIVATE -fsanitize=${SAYQUILL_SANITIZE} -fno-omit-frame-pointer
            -fno-sanitize-recover=all)
        target_link_options(${target} PRIVATE -fsanitize=${SAYQUILL_SANITIZE})
    endif()
endfunction()

# Qt settings shared by every target that uses Qt.
function(sayquill_use_qt target)
    target_compile_definitions(${target} PRIVATE QT_NO_CAST_FROM_ASCII QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
        QT_DISABLE_DEPRECATED_UP_TO=0x060000)
endfunction()

# One static library per subsystem folder.
function(sayquill_library name)
    cmake_parse_arguments(ARG "QT" "" "SOURCES;LIBS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/generated")
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    sayquill_set_warnings(${name})
    if(ARG_QT)
        sayquill_use_qt(${name})
    endif()
endfunction()

# Copies the data files that the program looks up beside its executable next to `target`: STYLE the style sheet
# (ui/style.qss), LOGO the logo (assets/logo.png, when the source tree has it), PHRASES Whisper's invented phrases
# (assets/invented_phrases.txt). Relinking on a data change reruns
# the copies; a POST_BUILD step alone would leave stale files.
function(sayquill_copy_data_files target)
    cmake_parse_arguments(ARG "STYLE;LOGO;PHRASES" "" "" ${ARGN})
    set(copies)
    if(ARG_STYLE)
        list(APPEND copies "src/ui/style.qss|ui")
    endif()
    if(ARG_LOGO AND EXISTS "${PROJECT_SOURCE_DIR}/assets/logo.png")
        list(APPEND copies "assets/logo.png|assets")
    endif()
    if(ARG_PHRASES)
        list(APPEND copies "assets/invented_phrases.txt|assets")
    endif()
    foreach(copy IN LISTS copies)
        string(REPLACE "|" ";" parts "${copy}")
        list(GET parts 0 source)
        list(GET parts 1 folder)
        get_filename_component(name "${source}" NAME)
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND ${CMAKE_COMMAND} -E make_directory "$<TARGET_FILE_DIR:${target}>/${folder}"
            COMMAND ${CMAKE_COMMAND} -E copy_if_different "${PROJECT_SOURCE_DIR}/${source}"
                    "$<TARGET_FILE_DIR:${target}>/${folder}/${name}")
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/${source}")
    endforeach()
endfunction()
