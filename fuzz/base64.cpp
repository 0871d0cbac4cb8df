// The base64 decoder (text::unbase64), which reads only canonical standard
// base64 with padding: whatever it accepts encodes back to itself, what it
// refuses it says why, and any bytes encoded decode back to themselves.
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "text.hpp"

using namespace tillerd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto decoded = text::unbase64(input);
  if (decoded) {
    FUZZ_CHECK(text::base64(*decoded) == input);
  } else {
    FUZZ_CHECK(!decoded.error().message().empty());
  }

  std::string encoded = text::base64(input);
  auto back = text::unbase64(encoded);
  FUZZ_CHECK(back && *back == input);
  return 0;
}
