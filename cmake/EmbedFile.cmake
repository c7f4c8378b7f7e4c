# Turns a binary file into a C++ source holding it as an array, for the
# framework's binary-resource helper is not available in this build.
# Run as: cmake -DINPUT=file -DOUTPUT=file.cpp -DNAMESPACE=ns -DSYMBOL=name -P EmbedFile.cmake

file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _hexLength)
math(EXPR _size "${_hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
# Sixteen bytes a line keeps the generated file readable in a diff tool.
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " _bytes "${_bytes}")
get_filename_component(_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${_name} by cmake/EmbedFile.cmake; do not edit.
#include <cstddef>
namespace ${NAMESPACE}
{
extern const unsigned char ${SYMBOL}[];
extern const std::size_t ${SYMBOL}Size;
const unsigned char ${SYMBOL}[] = {
    ${_bytes}
};
const std::size_t ${SYMBOL}Size = ${_size};
}
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
