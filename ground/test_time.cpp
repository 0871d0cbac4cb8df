/*
 * Reads the divisor from the environment on each call; empty text, trailing characters, zero,
 * negatives and NaN count as unset.
 */
#include "test_time.hpp"

#include <cstdlib>

namespace tillerd {

std::optional<double> test_time_scale() {
  const char* scale = std::getenv("TILLERD_TEST_TIME_SCALE");
  if (!scale || !*scale) return std::nullopt;
  char* end = nullptr;
  double divisor = std::strtod(scale, &end);
  if (*end || !(divisor > 0)) return std::nullopt;
  return divisor;
}

}  // namespace tillerd
