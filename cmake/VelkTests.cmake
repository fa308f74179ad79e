# Test registration. Every suite is its own executable and its own CTest test, named after
# its path below tests/ ("install/tst_transaction.cpp" becomes "install.transaction").

set(VELK_TEST_ENVIRONMENT
    "QT_QPA_PLATFORM=offscreen"
    "QT_FATAL_WARNINGS=0"
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

function(_velk_test_name out source)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR}/tests ${source})
    string(REGEX REPLACE "\\.cpp$" "" relative ${relative})
    string(REGEX REPLACE "(^|/)(tst|test)_" "\\1" relative ${relative})
    string(REPLACE "/" "." relative ${relative})
    set(${out} ${relative} PARENT_SCOPE)
endfunction()

# Makes the executable test_<folder>_<name> for one suite and registers it.
function(_velk_add_suite source libraries)
    _velk_test_name(test_name ${source})
    string(MAKE_C_IDENTIFIER "test_${test_name}" target)
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE ${libraries})
    velk_target_warnings(${target})
    add_test(NAME ${test_name} COMMAND ${target})
    set_tests_properties(${test_name} PROPERTIES ENVIRONMENT "${VELK_TEST_ENVIRONMENT}"
                                                 TIMEOUT 300)
    if(VELK_SUITE_FIXTURES)
        set_tests_properties(${test_name} PROPERTIES FIXTURES_REQUIRED "${VELK_SUITE_FIXTURES}")
    endif()
    set(velk_last_suite_target ${target} PARENT_SCOPE)
endfunction()

# Qt Test suites: one executable per tst_*.cpp in the calling folder and below.
#   velk_add_qt_tests(LIBRARIES tolvane_install ...)
function(velk_add_qt_tests)
    cmake_parse_arguments(arg "" "" "LIBRARIES" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp)
    foreach(source IN LISTS sources)
        _velk_add_suite(${source} "Qt6::Test;velk_test_support;${arg_LIBRARIES}")
    endforeach()
endfunction()

# GoogleTest suites (the platform layer's, which must stay Qt-free): one executable per
# test_*.cpp in the calling folder and below. Suites in a folder named posix/ or win32/ test
# what only that platform has and are built for it alone; on Windows, so are the suites of an
# interface that has no Windows implementation yet (VELK_PLATFORM_WINDOWS_PENDING, named
# test_<interface>.cpp or test_<interface>_*.cpp).
#   velk_add_gtests(LIBRARIES tolvane_platform ...)
function(velk_add_gtests)
    cmake_parse_arguments(arg "" "" "LIBRARIES" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
    if(WIN32)
        list(FILTER sources EXCLUDE REGEX "/posix/[^/]*$")
        foreach(pending IN LISTS VELK_PLATFORM_WINDOWS_PENDING)
            list(FILTER sources EXCLUDE REGEX "/test_${pending}(_[^/]*)?\\.cpp$")
        endforeach()
    else()
        list(FILTER sources EXCLUDE REGEX "/win32/[^/]*$")
    endif()
    foreach(source IN LISTS sources)
        _velk_add_suite(${source} "GTest::gtest;GTest::gtest_main;GTest::gmock;${arg_LIBRARIES}")
        set_target_properties(${velk_last_suite_target} PROPERTIES AUTOMOC OFF)
        # Suites in subfolders share the helpers of the calling folder.
        target_include_directories(${velk_last_suite_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    endforeach()
endfunction()
