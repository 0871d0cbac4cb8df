/*
 * Turns raw bytes into an HTTPRequest and an HTTPResponse into bytes. `head_end` finds the blank
 * line that closes the head, picking up the search where `scanned` says it stopped. `read_head`
 * then takes the request line, the headers and the body length from that head. `parse` chains both
 * for bytes that have already all come, and `response_bytes` writes every answer as JSON with the
 * connection to be closed.
 */
#include "http/http_message.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "line.hpp"
#include "text.hpp"

namespace helper {
namespace {

constexpr std::string_view head_ending = "\r\n\r\n";

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    // Any other status still gets a reason phrase, so the status line always has its three parts.
    default: return "Status";
  }
}

std::vector<std::string_view> split(std::string_view text, std::string_view by) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(by, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + by.size();
  }
}

// A decimal integer as a whole: an optional sign, then digits only.
std::optional<long long> integer(std::string_view text) {
  // from_chars takes a leading minus but not a plus, so a plus is stripped here: "+12" gives 12,
  // while "12a", "+" and "" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<size_t> head_end(std::string_view bytes, size_t& scanned) {
  // The ending may have begun in the bytes already looked at.
  size_t from = scanned >= head_ending.size() - 1 ? scanned - (head_ending.size() - 1) : 0;
  // Stepping back three bytes finds an ending split across calls: with scanned at 10 and "\r\n\r"
  // at 7 to 9, the search starts at 7.
  size_t at = bytes.find(head_ending, from);
  if (at == std::string_view::npos) {
    scanned = bytes.size();
    return std::nullopt;
  }
  return at + head_ending.size();
}

std::optional<HTTPHead> read_head(std::string_view bytes, size_t end) {
  std::string_view head = bytes.substr(0, end - head_ending.size());
  if (!tillerd::text::valid_utf8(head)) return std::nullopt;
  auto lines = split(head, "\r\n");
  std::vector<std::string_view> words;
  for (auto word : split(lines.front(), " ")) {
    if (!word.empty()) words.push_back(word);
  }
  if (words.size() < 2) return std::nullopt;

  HTTPHead out;
  out.request.method = std::string(words[0]);
  out.request.path = std::string(words[1]);
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(lines[i].substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // A repeated header name keeps only its last value, and names that differ only in case count
    // as the same name.
    out.request.headers[name] = std::string(tillerd::trimmed(lines[i].substr(colon + 1)));
  }
  out.body_start = end;
  if (auto length = out.request.headers.find("content-length"); length != out.request.headers.end()) {
    auto value = integer(length->second);
    // A zero, negative or unreadable length leaves body_length at 0, so such a request has no
    // body.
    if (value && *value > 0) out.body_length = static_cast<size_t>(*value);
  }
  return out;
}

std::optional<HTTPRequest> parse(std::string_view bytes) {
  size_t scanned = 0;
  auto end = head_end(bytes, scanned);
  if (!end) return std::nullopt;
  auto head = read_head(bytes, *end);
  // Too few bytes after the head means the body has not all come yet; bytes past body_length are
  // left out of the body.
  if (!head || bytes.size() - head->body_start < head->body_length) return std::nullopt;
  head->request.body = std::string(bytes.substr(head->body_start, head->body_length));
  return std::move(head->request);
}

std::string response_bytes(const HTTPResponse& response) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      response.status, reason(response.status), response.body.size(), response.body);
}

}  // namespace helper
