# cmake -DINPUT=file -DSYMBOL=name -DOUTPUT=file.cpp -P embed_text.cmake
# Writes INPUT's bytes as the NUL-terminated array vevo::SYMBOL. Bytes are
# spelt as escapes, so no content of INPUT can end a literal early.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "(..)" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT}; do not edit.\n"
  "namespace vevo {\n"
  "extern const char ${SYMBOL}[];\n"
  "const char ${SYMBOL}[] = {${bytes}'\\0'};\n"
  "}  // namespace vevo\n")
