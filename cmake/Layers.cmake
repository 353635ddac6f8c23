# quarnel_library(<target> <folder> [SOURCES <files...>] [DEPS <targets...>]
#                 [PRIVATE_DEPS <targets...>])
#
# One static library for one folder of src/ (or another root). Its headers are
# included as "<folder>/<name>.h": the library's include root is a directory
# of its own in the build tree that holds one link, <folder>, to the source
# folder. A library sees only its own headers and those of the libraries it
# names in DEPS, so a header of a layer above it is not found and fails the
# build.
function(quarnel_library target folder)
  cmake_parse_arguments(L "" "ROOT" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT L_ROOT)
    set(L_ROOT ${PROJECT_SOURCE_DIR}/src)
  endif()
  set(include_root ${CMAKE_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${include_root})
  file(CREATE_LINK ${L_ROOT}/${folder} ${include_root}/${folder} SYMBOLIC)
  if(L_SOURCES)
    add_library(${target} STATIC ${L_SOURCES})
    target_include_directories(${target} PUBLIC ${include_root})
    target_link_libraries(${target} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${include_root})
    target_link_libraries(${target} INTERFACE ${L_DEPS})
  endif()
endfunction()
