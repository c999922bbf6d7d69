# The core libraries (src/platform, src/utility, src/zotools, src/engine, less their ui/ folders)
# link QtCore only: no file of theirs includes a QtGui or QtWidgets header, whether by module path
# (<QtGui/QColor>), class header (<QImage>) or lower-case header (<qpainter.h>). The header names
# come from the installed modules' include folders, so a class added to Qt is caught as well.
#
# Checked at configure time, and by the test Layers.CoreIncludesNoQtGuiHeaders, which runs this
# file as a script so an edit is caught without a new configure:
#   cmake -DKORU_SOURCE_DIR=... -DKORU_QT_GUI_DIR=... -DKORU_QT_WIDGETS_DIR=... -P <this file>

if(CMAKE_SCRIPT_MODE_FILE)
    cmake_minimum_required(VERSION 3.25)
endif()

set(KORU_CORE_FOLDERS platform utility zotools engine)

# Core files that draw into images for core code and so may include QtGui, each with the reason,
# as paths below src/. Empty: everything that draws lives beside the widgets.
set(KORU_CORE_QT_GUI_ALLOWED)

# The header names one Qt module's include folder offers.
function(_koru_qt_module_headers dir out)
    file(GLOB names LIST_DIRECTORIES false RELATIVE ${dir} ${dir}/*)
    set(${out} ${names} PARENT_SCOPE)
endfunction()

function(koru_check_core_qt_headers source_dir gui_dir widgets_dir)
    _koru_qt_module_headers(${gui_dir} gui)
    _koru_qt_module_headers(${widgets_dir} widgets)
    if(NOT gui OR NOT widgets)
        message(FATAL_ERROR "No Qt headers found in ${gui_dir} and ${widgets_dir}")
    endif()
    set(refused ${gui} ${widgets} QtGui QtWidgets)
    set(offences)
    foreach(folder IN LISTS KORU_CORE_FOLDERS)
        set(root ${source_dir}/src/${folder})
        file(GLOB_RECURSE files ${root}/*.h ${root}/*.cpp)
        list(FILTER files EXCLUDE REGEX "^${root}/ui/")
        foreach(file IN LISTS files)
            file(RELATIVE_PATH shown ${source_dir}/src ${file})
            if(shown IN_LIST KORU_CORE_QT_GUI_ALLOWED)
                continue()
            endif()
            file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
            foreach(line IN LISTS includes)
                if(NOT line MATCHES "#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
                    continue()
                endif()
                set(header ${CMAKE_MATCH_1})
                if(header MATCHES "^Qt(Gui|Widgets)/" OR header IN_LIST refused)
                    list(APPEND offences "src/${shown}: <${header}>")
                endif()
            endforeach()
        endforeach()
    endforeach()
    if(offences)
        list(JOIN offences "\n  " shown)
        message(FATAL_ERROR "Core libraries link QtCore only; move what draws or shows to the "
                            "folder's ui/:\n  ${shown}")
    endif()
endfunction()

# Runs the check over the source tree now and registers it as a test.
function(koru_core_qt_header_check)
    set(dirs)
    foreach(module IN ITEMS Gui Widgets)
        get_target_property(includes Qt6::${module} INTERFACE_INCLUDE_DIRECTORIES)
        list(FILTER includes INCLUDE REGEX "/Qt${module}$")
        list(GET includes 0 dir)
        list(APPEND dirs ${dir})
    endforeach()
    list(GET dirs 0 gui_dir)
    list(GET dirs 1 widgets_dir)
    koru_check_core_qt_headers(${CMAKE_SOURCE_DIR} ${gui_dir} ${widgets_dir})
    if(KORU_BUILD_TESTS)
        add_test(NAME Layers.CoreIncludesNoQtGuiHeaders
            COMMAND ${CMAKE_COMMAND} -DKORU_SOURCE_DIR=${CMAKE_SOURCE_DIR}
                -DKORU_QT_GUI_DIR=${gui_dir} -DKORU_QT_WIDGETS_DIR=${widgets_dir}
                -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE})
    endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    koru_check_core_qt_headers(${KORU_SOURCE_DIR} ${KORU_QT_GUI_DIR} ${KORU_QT_WIDGETS_DIR})
endif()
