# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
# Compiler settings shared by every target of the project (library, tests, tools, benchmarks).
#
#   rylutils_target_settings(<target>)
#
# adds the warning set (errors when RYLUTILS_WARNINGS_AS_ERRORS is ON) and Qt's strictness
# defines. Both are PRIVATE: they never leak into applications that link the library.
function(rylutils_target_settings target)
    target_compile_features(${target} PRIVATE cxx_std_17)
    set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
    if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        target_compile_options(${target} PRIVATE
            -Wall -Wextra -Wpedantic
            -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
            -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-qual -Wformat=2
            -Wundef -Wmissing-declarations)
        if(RYLUTILS_WARNINGS_AS_ERRORS)
            target_compile_options(${target} PRIVATE -Werror)
        endif()
    endif()
    target_compile_definitions(${target} PRIVATE
        QT_NO_CAST_FROM_ASCII
        QT_NO_CAST_TO_ASCII
        QT_NO_CAST_FROM_BYTEARRAY
        QT_NO_KEYWORDS
        QT_NO_FOREACH
        QT_NO_URL_CAST_FROM_STRING
        QT_STRICT_ITERATORS)
endfunction()

# Sets <out_var> to SHARED unless BUILD_SHARED_LIBS is set and OFF (then STATIC): the libraries are
# shared by default, as a Qt user expects of them, whatever CMake's own default.
function(rylutils_library_type out_var)
    if(NOT DEFINED BUILD_SHARED_LIBS OR BUILD_SHARED_LIBS)
        set(${out_var} SHARED PARENT_SCOPE)
    else()
        set(${out_var} STATIC PARENT_SCOPE)
    endif()
endfunction()

# Links the shared library <target> with the Core library's version script, so that only namespace
# RylUtils is exported: no instantiated standard-library template, no Qt inline (see the script).
# Nothing for a static library, another compiler or Apple's linker.
function(rylutils_export_namespace_only target)
    get_target_property(_type ${target} TYPE)
    if(_type STREQUAL "SHARED_LIBRARY" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT APPLE)
        set(_script "${PROJECT_SOURCE_DIR}/Common/RylUtils/RylUtilsCore/exported_symbols.map")
        target_link_options(${target} PRIVATE "LINKER:--version-script=${_script}")
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${_script}")
    endif()
endfunction()
