# Writes a C++ source that holds the shell-integration scripts, so that the
# daemon carries them inside its binary. Run with -DOUTPUT, -DBASH and -DZSH.
function(bytes_of file var)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" hex "${hex}")
  set(${var} "${hex}" PARENT_SCOPE)
endfunction()

bytes_of("${BASH}" bash)
bytes_of("${ZSH}" zsh)
set(source "// Made at build time from daemon/scripts: do not edit.
#include \"integration/scripts.hpp\"

namespace tillerd::integration {
namespace {
const unsigned char bash_bytes[] = {
${bash}};
const unsigned char zsh_bytes[] = {
${zsh}};
}  // namespace
const std::string_view bash_script(reinterpret_cast<const char*>(bash_bytes), sizeof bash_bytes);
const std::string_view zsh_script(reinterpret_cast<const char*>(zsh_bytes), sizeof zsh_bytes);
}  // namespace tillerd::integration
")
file(WRITE "${OUTPUT}.new" "${source}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
