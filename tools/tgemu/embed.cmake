# cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=kName -DNAMESPACE=ns -P embed.cmake
# Writes a C++ file defining `const char NAME[]` with the bytes of INPUT (NUL
# after them) and `const std::size_t NAME##Size`, so a program carries the
# file inside it.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# Every byte as \xHH: an escape is never followed by a hex digit it could swallow.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
# 16 bytes (64 characters of escapes) a line.
string(REGEX REPLACE "(................................................................)" "\\1\"\n    \"" lines "${escaped}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by embed.cmake; edit that file instead.\n"
  "#include <cstddef>\n\nnamespace ${NAMESPACE} {\n\nextern const char ${NAME}[];\nextern const std::size_t ${NAME}Size;\n\n"
  "const char ${NAME}[] =\n    \"${lines}\";\nconst std::size_t ${NAME}Size = ${size};\n\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
