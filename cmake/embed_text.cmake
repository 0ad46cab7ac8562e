# Writes a C++ source defining `const char* <NAME>_text()` and `size_t <NAME>_size()` with the
# content of IN, so the program carries the file and needs no lookup at run time.
# Usage: cmake -DIN=<file> -DOUT=<file.cpp> -DNAME=<identifier> -P embed_text.cmake
file(READ "${IN}" _text)
string(LENGTH "${_text}" _len)
if(_text MATCHES "\\)embed\"")
  message(FATAL_ERROR "${IN} contains the raw string delimiter")
endif()
set(_out "// Made by cmake/embed_text.cmake from ${IN}; do not edit.\n#include <cstddef>\n\nnamespace {\nconst char kText[] =\n")
set(_pos 0)
while(_pos LESS _len)
  string(SUBSTRING "${_text}" ${_pos} 4096 _piece)
  string(APPEND _out "    R\"embed(${_piece})embed\"\n")
  math(EXPR _pos "${_pos} + 4096")
endwhile()
string(APPEND _out "    \"\";\n}  // namespace\n\nconst char* ${NAME}_text() { return kText; }\nsize_t ${NAME}_size() { return sizeof kText - 1; }\n")
file(WRITE "${OUT}.tmp" "${_out}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
