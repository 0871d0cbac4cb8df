/*
 * Builds and renders Error values: the constructor starts a chain with one message, system and
 * last make one from an errno, context puts a new message in front, and short_form and long_form
 * join the chain.
 */
#include "error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tillerd {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error Error::system(int errnum) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
#else
  // The XSI strerror_r returns 0 when it filled the buffer; any other result gives a fixed text.
  const char* text = strerror_r(errnum, buffer, sizeof buffer) == 0 ? buffer : "unknown error";
#endif
  return Error(text);
}

Error Error::last() { return system(errno); }

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

std::string Error::short_form() const {
  std::string out = chain_.front();
  for (const auto& cause : causes()) {
    out += ": ";
    out += cause;
  }
  return out;
}

namespace {

// Continuation lines of a multi-line text are indented to line up with its first.
std::string indented(std::string_view text, std::string_view indent) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

}  // namespace

std::string Error::long_form() const {
  std::string out = chain_.front();
  auto list = causes();
  if (list.empty()) return out;
  out += "\n\nCaused by:";
  // One cause is indented four spaces with no number; two or more get an index right-aligned in
  // five columns plus ": ", so their continuation lines are indented seven.
  if (list.size() == 1) {
    out += "\n    ";
    out += indented(list.front(), "    ");
    return out;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    out += fmt::format("\n{:>5}: {}", i, indented(list[i], "       "));
  }
  return out;
}

}  // namespace tillerd
