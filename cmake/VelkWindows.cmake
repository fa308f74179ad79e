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
    SOURCES src/protocol/encoding.cpp src/protocol/launcher_image.cpp src/protocol/version.cpp
            src/protocol/version_block.cpp)
velk_add_layer(core LINKS tolvane_protocol SOURCES src/core/fs.cpp)
velk_add_layer(game LINKS tolvane_core SOURCES src/game/version_resource.cpp)
add_subdirectory(tools/pe-fixture)

if(NOT VELK_BUILD_TESTS)
    return()
endif()

enable_testing()
# Each suite runs through cmake/wine-suite, which keeps ctest's pipes away from the processes
# that Wine starts in the background.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/wine-suite ${VELK_WINE64})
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

# The Linux build's velk-seal, built from this same tree with the host's compiler in host-tools/
# (it needs what the dev preset needs). It makes the key pairs that the Windows suites sign and
# verify with, and seals the launcher-shaped Windows program that they check, so that what
# OpenSSL signs on Linux is held against what Windows verifies, and the other way round.
include(ExternalProject)
set(VELK_HOST_SEAL ${PROJECT_BINARY_DIR}/host-tools/tools/seal/velk-seal)
ExternalProject_Add(velk_host_seal
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${PROJECT_BINARY_DIR}/host-tools
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_TESTS=OFF -DVELK_DEV_SEAL_KEYS=ON
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target velk-seal
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${VELK_HOST_SEAL})
# The host's openssl program, for the PKCS #1 form of a private key.
find_program(VELK_OPENSSL openssl REQUIRED)

# velk_host_key_pair(<folder> <name>): <folder>/<name>-private.pem (PKCS #8) and
# <name>-public.pem, a throw-away 3072-bit pair kept across rebuilds of this build folder.
function(velk_host_key_pair folder name)
    set(private ${folder}/${name}-private.pem)
    set(public ${folder}/${name}-public.pem)
    add_custom_command(
        OUTPUT ${private} ${public}
        COMMAND ${VELK_HOST_SEAL} keygen ${private} ${public} --keep-existing
        DEPENDS velk_host_seal
        COMMENT "Making the key pair ${name} with the Linux velk-seal"
        VERBATIM)
endfunction()

add_subdirectory(tests/platform)
add_subdirectory(tests/protocol/win32)
add_subdirectory(tests/game/win32)

# The shared suites' Windows cases use the helpers of tests/platform/win32.
target_include_directories(test_platform_process_wait PRIVATE
                           ${PROJECT_SOURCE_DIR}/tests/platform/win32)
target_include_directories(test_platform_signature PRIVATE
                           ${PROJECT_SOURCE_DIR}/tests/platform/win32)
target_link_libraries(test_platform_signature PRIVATE bcrypt crypt32)
# The signature suite's two pairs, beside it.
set(signature_keys_folder ${PROJECT_BINARY_DIR}/tests/platform)
velk_host_key_pair(${signature_keys_folder} seal)
velk_host_key_pair(${signature_keys_folder} other)
add_custom_target(velk_signature_keys
    DEPENDS ${signature_keys_folder}/seal-private.pem ${signature_keys_folder}/other-private.pem)
add_dependencies(test_platform_signature velk_signature_keys)
target_link_libraries(test_platform_win32_protect_windows PRIVATE crypt32)

# Root passes over a file's read-only mark, which Windows holds against every user: as root (as
# CI runs), the file operations suite runs once more as the user nobody, in a Wine prefix of its
# own. Anyone else runs every suite unprivileged already, and this one is skipped.
add_test(NAME windows.platform_fs_unprivileged
         COMMAND ${PROJECT_SOURCE_DIR}/cmake/wine-suite-unprivileged ${VELK_WINE64}
                 ${VELK_WINESERVER} $<TARGET_FILE:test_platform_fs>)
set_tests_properties(windows.platform_fs_unprivileged PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 300
    ENVIRONMENT "WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;DISPLAY=")
