# quarnel_embed(<out-var> <symbol> <file> [BROTLI])
#
# Generates a C++ source that defines
#   extern const unsigned char <symbol>[];  extern const std::size_t <symbol>_size;
# holding the bytes of <file> (Brotli-compressed at build time with BROTLI, in
# which case <symbol>_raw_size holds the decoded size). Appends the generated
# source to <out-var>.
find_program(BROTLI_EXECUTABLE brotli)

function(quarnel_embed out_var symbol file)
  cmake_parse_arguments(E "BROTLI" "" "" ${ARGN})
  get_filename_component(abs "${file}" ABSOLUTE)
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(out ${gen_dir}/${symbol}.cpp)
  set(input ${abs})
  set(extra_deps)
  if(E_BROTLI)
    if(NOT BROTLI_EXECUTABLE)
      message(FATAL_ERROR "the brotli program is needed to embed ${file}")
    endif()
    set(input ${gen_dir}/${symbol}.br)
    add_custom_command(OUTPUT ${input}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_dir}
      COMMAND ${BROTLI_EXECUTABLE} -q 11 -f -o ${input} ${abs}
      COMMAND ${CMAKE_COMMAND} -E touch ${input}
      DEPENDS ${abs} VERBATIM)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DSYMBOL=${symbol} -DINPUT=${input} -DRAW=${abs}
            -DOUTPUT=${out} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS ${input} ${abs} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake VERBATIM)
  set(${out_var} ${${out_var}} ${out} PARENT_SCOPE)
endfunction()
