# Helpers that keep the top-level build file short: a library is every .cpp file in its
# folders, a test program is every tests/<name>/test_*.cpp file.

set(QV_PCH ${CMAKE_SOURCE_DIR}/cmake/pch.hpp)

# PLAIN leaves out the precompiled Asio headers: base/ and its tests must not depend on Asio.
function(qv_library name)
    cmake_parse_arguments(ARG "PLAIN" "" "DIRS;LINK" ${ARGN})
    set(sources "")
    foreach(dir IN LISTS ARG_DIRS)
        file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
        list(APPEND sources ${found})
    endforeach()
    if(sources)
        add_library(${name} STATIC ${sources})
        if(NOT ARG_PLAIN)
            target_precompile_headers(${name} PRIVATE ${QV_PCH})
        endif()
        set(scope PUBLIC)
    else()
        add_library(${name} INTERFACE)
        set(scope INTERFACE)
    endif()
    target_include_directories(${name} ${scope} ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} ${scope} ${ARG_LINK})
endfunction()

# WHOLE runs the program as one test instead of one test per case, for programs whose cases
# share one costly peer (a real browser).
function(qv_tests name)
    cmake_parse_arguments(ARG "PLAIN;WHOLE" "" "LINK" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
    if(NOT sources)
        return()
    endif()
    set(target test_${name})
    add_executable(${target} ${sources})
    if(NOT ARG_PLAIN)
        target_precompile_headers(${target} PRIVATE ${QV_PCH})
    endif()
    target_link_libraries(${target} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE
        QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
    if(ARG_WHOLE)
        add_test(NAME ${name} COMMAND ${target} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
        set_tests_properties(${name} PROPERTIES TIMEOUT 600)
        return()
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTIES TIMEOUT 120)
endfunction()
