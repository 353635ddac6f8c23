# Script mode: writes OUTPUT, a C++ file with the bytes of INPUT as SYMBOL.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
file(SIZE "${RAW}" raw_size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" body "${body}")
file(WRITE "${OUTPUT}" "// Generated from ${RAW}; do not edit.\n#include <cstddef>\n"
  "extern const unsigned char ${SYMBOL}[];\nextern const std::size_t ${SYMBOL}_size;\n"
  "extern const std::size_t ${SYMBOL}_raw_size;\n"
  "alignas(16) const unsigned char ${SYMBOL}[] = {\n${body}0x00};\n"
  "const std::size_t ${SYMBOL}_size = ${size};\n"
  "const std::size_t ${SYMBOL}_raw_size = ${raw_size};\n")
