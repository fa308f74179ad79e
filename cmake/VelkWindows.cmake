# The Windows cross-build (cmake --preset windows, with cmake/toolchains/mingw-w64-x86_64.cmake).
# Debian ships no MinGW build of Qt, libcurl or OpenSSL, so this build makes what needs none of
# them: the platform layer with its Windows implementation, the parsers of the layers above that
# use only the standard library, and the GoogleTest suites of both, run under Wine.

if(NOT VELK_WINE64)
    message(FATAL_ERROR "wine64 was not found; install the packages of tools/install-deps")
endif()

option(VELK_BUILD_TESTS "Build the test suites" ON)
option(VELK_WARNINGS_AS_ERRORS "Treat compiler warnings in our code as errors" OFF)
set(VELK_SANITIZE OFF)
find_package(Threads REQUIRED)

include(cmake/VelkBuild.cmake)
include(cmake/VelkLayers.cmake)

add_subdirectory(src/platform)

# The parsers above the platform layer that need no Qt, in the same layer libraries (and so
# under the same include rules) as in the full build.
velk_add_layer(protocol LINKS tolvane_platform
    SOURCES src/protocol/encoding.cpp src/protocol/version.cpp src/protocol/version_block.cpp)
velk_add_layer(core LINKS tolvane_protocol SOURCES src/core/fs.cpp)
velk_add_layer(game LINKS tolvane_core SOURCES src/game/version_resource.cpp)
add_subdirectory(tools/pe-fixture)

if(NOT VELK_BUILD_TESTS)
    return()
endif()

enable_testing()
# GoogleTest from Debian's source package, built with the cross compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
include(cmake/VelkTests.cmake)

# Every suite runs in one Wine prefix of this build folder, made anew by the first test of each
# ctest run and shut down by the last, so no run sees what an earlier one left in the prefix.
set(VELK_WINE_PREFIX ${PROJECT_BINARY_DIR}/wine-prefix)
list(APPEND VELK_TEST_ENVIRONMENT
    "WINEPREFIX=${VELK_WINE_PREFIX}"
    "WINEDEBUG=-all"
    # No Mono or Gecko installer, and no window, when the prefix is made.
    "WINEDLLOVERRIDES=mscoree,mshtml="
    "DISPLAY=")
set(VELK_SUITE_FIXTURES wine_prefix)

add_test(NAME windows.wine_prefix
         COMMAND ${CMAKE_COMMAND} -DWINE64=${VELK_WINE64} -DWINESERVER=${VELK_WINESERVER}
                 -DPREFIX=${VELK_WINE_PREFIX} -DSTEP=make -P ${PROJECT_SOURCE_DIR}/cmake/VelkWinePrefix.cmake)
add_test(NAME windows.wine_prefix_shutdown
         COMMAND ${CMAKE_COMMAND} -DWINE64=${VELK_WINE64} -DWINESERVER=${VELK_WINESERVER}
                 -DPREFIX=${VELK_WINE_PREFIX} -DSTEP=shutdown -P ${PROJECT_SOURCE_DIR}/cmake/VelkWinePrefix.cmake)
set_tests_properties(windows.wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix
                                                    ENVIRONMENT "${VELK_TEST_ENVIRONMENT}")
set_tests_properties(windows.wine_prefix_shutdown PROPERTIES FIXTURES_CLEANUP wine_prefix
                                                             ENVIRONMENT "${VELK_TEST_ENVIRONMENT}")

add_subdirectory(tests/platform)
add_subdirectory(tests/game/win32)
