# Turns the PEM bundle IN into a C++ source OUT that returns it as text, so
# the trusted roots are part of the binary rather than read at run time.
file(READ "${IN}" content)
string(FIND "${content}" ")PEM\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw-string terminator")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.
#include <string_view>
#include \"linked/roots.hpp\"
namespace tillerd::linked {
std::string_view roots_pem() {
  static constexpr char text[] = R\"PEM(${content})PEM\";
  return {text, sizeof text - 1};
}
}  // namespace tillerd::linked
")
file(RENAME "${OUT}.tmp" "${OUT}")
