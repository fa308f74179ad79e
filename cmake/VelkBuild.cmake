# Compiler settings shared by every target of our own.

if(VELK_SANITIZE)
    # Applied globally so the static libraries, tools and tests are all instrumented alike.
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

# Warnings for our own code only; third-party headers come in as system headers.
function(velk_target_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                           -Wnon-virtual-dtor -Woverloaded-virtual -Wformat=2
                           -Wimplicit-fallthrough)
    if(VELK_WARNINGS_AS_ERRORS)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
