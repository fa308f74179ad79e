# Build-time settings of the launcher. They are compiled into a generated header; nothing in a
# shipped build changes them at run time.

set(VELK_SERVER_BASE_URL "https://localhost:8443/launcher" CACHE STRING
    "Absolute https URL of the launcher server's API root")
set(VELK_SITE_URL "https://localhost:8443/" CACHE STRING "The maker's web site")
set(VELK_SNOWDROP_DOWNLOAD_URL "https://localhost:8443/loaders/snowdrop" CACHE STRING
    "Where users get the Snowdrop mod loader")
set(VELK_RAINDROP_DOWNLOAD_URL "https://localhost:8443/loaders/raindrop" CACHE STRING
    "Where users get the Raindrop mod loader")
set(VELK_DISCORD_AUTH_HOST "discord.com" CACHE STRING
    "Host of Discord's OAuth2 authorization page")
set(VELK_PATREON_AUTH_HOST "www.patreon.com" CACHE STRING
    "Host of Patreon's OAuth2 authorization page")
set(VELK_SEAL_PUBLIC_KEY "" CACHE FILEPATH
    "PEM file of the RSA-3072 public key that verifies launcher seals")
set(VELK_SEAL_PRIVATE_KEY "" CACHE FILEPATH
    "PEM file of the matching private key, used only to seal the built launcher")
option(VELK_DEV_SEAL_KEYS "Generate a throw-away seal key pair in the build folder" OFF)

if(NOT VELK_SERVER_BASE_URL MATCHES "^https://")
    message(FATAL_ERROR "VELK_SERVER_BASE_URL must be an https URL: ${VELK_SERVER_BASE_URL}")
endif()
if(NOT VELK_SITE_URL MATCHES "^https?://([^/:?#]+)")
    message(FATAL_ERROR "VELK_SITE_URL must be an http(s) URL with a host: ${VELK_SITE_URL}")
endif()
set(VELK_SITE_HOST "${CMAKE_MATCH_1}")

# The Windows archiver keeps its codecs in a library of its own (resource 202); the console
# program built for other systems carries them inside.
if(WIN32)
    set(VELK_ARCHIVER_CODEC_LIBRARY true)
else()
    set(VELK_ARCHIVER_CODEC_LIBRARY false)
endif()

set(VELK_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)

if(VELK_DEV_SEAL_KEYS)
    set(VELK_SEAL_PUBLIC_KEY ${PROJECT_BINARY_DIR}/dev-keys/seal-public.pem CACHE FILEPATH "" FORCE)
    set(VELK_SEAL_PRIVATE_KEY ${PROJECT_BINARY_DIR}/dev-keys/seal-private.pem CACHE FILEPATH ""
        FORCE)
    set(velk_seal_key_generated TRUE)
elseif(NOT VELK_SEAL_PUBLIC_KEY OR NOT VELK_SEAL_PRIVATE_KEY)
    message(FATAL_ERROR "Set VELK_SEAL_PUBLIC_KEY and VELK_SEAL_PRIVATE_KEY to the seal key pair "
                        "(PEM): the build seals the launcher it makes. Or turn on "
                        "VELK_DEV_SEAL_KEYS for a development build.")
elseif(NOT EXISTS "${VELK_SEAL_PUBLIC_KEY}")
    message(FATAL_ERROR "VELK_SEAL_PUBLIC_KEY names a missing file: ${VELK_SEAL_PUBLIC_KEY}")
elseif(NOT EXISTS "${VELK_SEAL_PRIVATE_KEY}")
    message(FATAL_ERROR "VELK_SEAL_PRIVATE_KEY names a missing file: ${VELK_SEAL_PRIVATE_KEY}")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/settings.h.in ${VELK_GENERATED_DIR}/build/settings.h
               @ONLY)

configure_file(${CMAKE_CURRENT_LIST_DIR}/launcher_version.cpp.in
               ${VELK_GENERATED_DIR}/build/launcher_version.cpp @ONLY)

add_library(tolvane_build_settings INTERFACE)
target_include_directories(tolvane_build_settings INTERFACE ${VELK_GENERATED_DIR})

# The version text of code that is not a launcher executable: suites, tools, benchmarks. A
# launcher executable defines its own, so this archive member is never linked into one.
add_library(tolvane_launcher_version STATIC ${VELK_GENERATED_DIR}/build/launcher_version.cpp)
target_include_directories(tolvane_launcher_version PRIVATE ${VELK_GENERATED_DIR})
set_target_properties(tolvane_launcher_version PROPERTIES AUTOMOC OFF)
target_link_libraries(tolvane_build_settings INTERFACE tolvane_launcher_version)

# Turns the seal key into a header once velk-seal is built (see tools/seal).
function(velk_add_seal_key_header)
    set(header ${VELK_GENERATED_DIR}/build/seal_key.h)
    if(velk_seal_key_generated)
        add_custom_command(
            OUTPUT ${VELK_SEAL_PUBLIC_KEY} ${VELK_SEAL_PRIVATE_KEY}
            COMMAND velk-seal keygen ${VELK_SEAL_PRIVATE_KEY} ${VELK_SEAL_PUBLIC_KEY}
                    --keep-existing
            COMMENT "Making the throw-away development seal key pair"
            VERBATIM)
    endif()
    add_custom_command(
        OUTPUT ${header}
        COMMAND velk-seal key-header ${VELK_SEAL_PUBLIC_KEY} ${header}
        DEPENDS ${VELK_SEAL_PUBLIC_KEY}
        COMMENT "Compiling the seal verification key into a header"
        VERBATIM)
    add_custom_target(velk_seal_key_header DEPENDS ${header})
    add_dependencies(tolvane_build_settings velk_seal_key_header)
endfunction()
