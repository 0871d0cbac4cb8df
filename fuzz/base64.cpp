// The two base64 decoders: the ground's (text::unbase64) and the file tools'
// (files::decoded, which names what is wrong). Both read canonical standard
// base64 with padding, so they accept the same texts with the same bytes,
// whatever they accept encodes back to itself, and any bytes encoded decode
// back to themselves.
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "files/files.hpp"
#include "text.hpp"

using namespace tillerd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto ground = text::unbase64(input);
  auto files = files::decoded(input);
  FUZZ_CHECK(ground.has_value() == files.ok());
  if (ground) {
    FUZZ_CHECK(*ground == *files);
    FUZZ_CHECK(text::base64(*ground) == input);
  }

  std::string encoded = text::base64(input);
  auto back = text::unbase64(encoded);
  FUZZ_CHECK(back && *back == input);
  auto files_back = files::decoded(encoded);
  FUZZ_CHECK(files_back && *files_back == input);
  return 0;
}
