# The launcher's code is stacked in layers, lowest first:
#   platform -> protocol -> core -> game, net -> install -> hotkeys, update -> ui -> app
# and, beside ui and app, the command line's layer cli above hotkeys and update.
# Each layer is a folder below src/ and a library that links only the layers below it. A layer's
# headers are reachable only through an include folder of its own that holds one link named
# after the layer, and a library sees the include folders of itself and of what it links: an
# include of a higher layer does not build. tests/check-layers keeps the same order for the
# repository as a whole.

set(VELK_LAYER_INCLUDE_ROOT ${PROJECT_BINARY_DIR}/layers)

# velk_add_layer(<layer> [QT <component>...] [LINKS <library>...] [SOURCES <file>...])
# Makes tolvane_<layer> from the folder src/<layer>. A layer without sources yet is an
# interface library, so the layers above can already name it.
function(velk_add_layer layer)
    cmake_parse_arguments(arg "" "" "LINKS;SOURCES" ${ARGN})
    set(target tolvane_${layer})
    set(include_dir ${VELK_LAYER_INCLUDE_ROOT}/${layer})
    file(MAKE_DIRECTORY ${include_dir})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${layer} ${include_dir}/${layer} SYMBOLIC)
    if(arg_SOURCES)
        add_library(${target} STATIC ${arg_SOURCES})
        target_include_directories(${target} PUBLIC ${include_dir})
        target_link_libraries(${target} PUBLIC ${arg_LINKS})
        velk_target_warnings(${target})
    else()
        add_library(${target} INTERFACE)
        target_include_directories(${target} INTERFACE ${include_dir})
        target_link_libraries(${target} INTERFACE ${arg_LINKS})
    endif()
endfunction()
