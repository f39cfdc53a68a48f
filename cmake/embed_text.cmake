# Writes OUTPUT, a C++ file defining the bytes of INPUT as a NUL-terminated
# character array named NAME (and NAME##Size, its length without the NUL) in
# namespace NAMESPACE. Run as a script (cmake -P) by the build, so the text
# is the file's at build time, never a second copy kept in the sources.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# One line of C++ per line of text.
string(REPLACE "'\\x0a'," "'\\x0a',\n" bytes "${bytes}")
set(out "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\n\nnamespace ${NAMESPACE} {\n")
string(APPEND out "extern const char ${NAME}[];\nconst char ${NAME}[] = {\n${bytes}'\\0'};\n")
string(APPEND out "extern const std::size_t ${NAME}Size;\nconst std::size_t ${NAME}Size = ${size};\n}\n")
file(WRITE ${OUTPUT}.tmp "${out}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
