// JPEG with TurboJPEG, straight from the captured pixel layout.
#include <turbojpeg.h>

#include "screen/screen.hpp"

namespace helper {

// Compresses straight from the BGRX rows at their stride, with 4:2:0 chroma. Gives empty bytes
// when the handle or the compression fails; TurboJPEG's buffer is freed either way.
std::string Screen::jpeg(const Pixels& pixels) {
  tjhandle encoder = tjInitCompress();
  if (!encoder) return {};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int failed = tjCompress2(encoder, pixels.bytes.data(), pixels.width, pixels.stride, pixels.height, TJPF_BGRX, &out,
                           &size, TJSAMP_420, quality, 0);
  std::string bytes;
  if (!failed && out) bytes.assign(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(encoder);
  return bytes;
}

}  // namespace helper
