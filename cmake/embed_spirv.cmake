# cmake -DINPUT=x.spv -DOUTPUT=x_spv.cpp -DNAME=x [-DORIGIN=text] -P embed_spirv.cmake
if(NOT DEFINED ORIGIN)
  set(ORIGIN "${NAME}.comp by glslc at build time")
endif()
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
  "// Generated from ${ORIGIN}.\n"
  "#include <cstddef>\n"
  "alignas(4) extern const unsigned char torvex_spv_${NAME}[] = {\n  ${bytes}\n};\n"
  "extern const std::size_t torvex_spv_${NAME}_size = ${size};\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
