# Writes a C++ source whose one function gives a text file's bytes:
#   cmake -DINPUT=<file> -DOUTPUT=<source> -DFUNCTION=<qualified name> -P embed_text.cmake
# The text goes in as one raw string literal, so it must not hold the
# literal's closing delimiter; the build stops if it does.
file(READ ${INPUT} text)
set(delimiter "velnor_embedded")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string delimiter")
endif()
string(REGEX REPLACE "::[^:]*$" "" space "${FUNCTION}")
string(REGEX REPLACE "^.*::" "" name "${FUNCTION}")
file(WRITE ${OUTPUT}.new
"// Generated from ${INPUT}; do not edit.
#include <string_view>

namespace ${space} {

std::string_view ${name}() {
  static constexpr char text[] = R\"${delimiter}(${text})${delimiter}\";
  return {text, sizeof text - 1};
}

}  // namespace ${space}
")
# Unchanged output keeps its time, so nothing after it rebuilds.
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
