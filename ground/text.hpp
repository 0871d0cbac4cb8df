// Byte texts: lossy UTF-8 decoding and standard base64.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tillerd::text {

// The bytes as UTF-8, each maximal invalid subpart replaced by one U+FFFD.
std::string lossy(std::string_view bytes);

// True when every byte is below 0x80.
bool ascii(std::string_view bytes);

// True when the bytes are valid UTF-8.
bool valid_utf8(std::string_view bytes);

// Length of the longest prefix of `bytes` that does not end inside a valid
// but unfinished UTF-8 sequence: where a streaming decoder may stop safely.
size_t complete_prefix(std::string_view bytes);

// Lossy UTF-8 decoding of a stream that arrives in pieces: a sequence split
// between two pieces decodes as if the pieces were one text, so the result
// equals lossy() of everything added.
class LossyStream {
 public:
  // The text of `bytes`, holding back the start of a sequence cut off at their end.
  std::string add(std::string_view bytes);
  // The text of whatever was held back; the stream can then start anew.
  std::string finish();
  // Nothing is held back.
  bool idle() const { return pending_.empty(); }

 private:
  std::string pending_;
};

// Standard alphabet, with padding.
std::string base64(std::string_view bytes);
// Strict: canonical standard base64, the alphabet above with exactly the
// padding its length needs, no white space, and no stray bits in the last
// symbol. Anything else is refused with what is wrong: the first symbol
// outside the alphabet, a length that leaves a lone symbol, padding that is
// missing, misplaced or superfluous, or a last symbol with stray bits.
Result<std::string> unbase64(std::string_view text);

}  // namespace tillerd::text
