// Command marks in a terminal's output. Marks::feed keeps its place across
// chunks, so as long as no mark outgrows what it holds back, the stream gives
// the same marks (and captured output) however it is cut; and what it holds
// back stays within its bound.
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "integration/marks.hpp"

using namespace tillerd;

namespace {

constexpr std::string_view key = "K7";

std::vector<integration::Mark> in_pieces(std::string_view stream, uint32_t seed, bool& bounded) {
  integration::Marks marks{std::string(key)};
  std::vector<integration::Mark> out;
  std::minstd_rand cut(seed);
  while (!stream.empty()) {
    // Mostly short pieces, down to single bytes, where the held state matters.
    size_t n = std::min<size_t>(stream.size(), cut() % 4 == 0 ? cut() % 64 : cut() % 4);
    auto got = marks.feed(stream.substr(0, n));
    out.insert(out.end(), got.begin(), got.end());
    bounded = bounded && marks.pending() <= integration::Marks::pending_limit;
    stream.remove_prefix(n);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  integration::Marks whole{std::string(key)};
  auto at_once = whole.feed(stream);
  FUZZ_CHECK(whole.pending() <= integration::Marks::pending_limit);

  bool bounded = true;
  auto cut = in_pieces(stream, static_cast<uint32_t>(size) * 2654435761u + 1, bounded);
  FUZZ_CHECK(bounded);
  if (size < integration::Marks::pending_limit) FUZZ_CHECK(cut == at_once);
  return 0;
}
