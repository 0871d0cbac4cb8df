// The requests and responses of the local HTTP server, and how their bytes
// are read and written.
//
// A request is read in two steps, so that the server can judge a request by
// its head before its body arrives: find the end of the head (keeping how
// far the search got, so bytes that trickle in one at a time are each looked
// at once), then read the head. The body is complete once `body_length`
// bytes follow the head; anything after them is ignored.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

struct HTTPRequest {
  std::string method;                          // as sent, case kept
  std::string path;                            // the request target as sent, query included
  std::map<std::string, std::string> headers;  // lower-cased name → value
  std::string body;
};

struct HTTPResponse {
  int status = 200;
  std::string body;  // JSON text, or empty
};

// A request's head, read.
struct HTTPHead {
  HTTPRequest request;     // with an empty body
  size_t body_start = 0;   // where the body begins in the bytes
  size_t body_length = 0;  // from "content-length"; 0 when absent, not a number or negative
};

// Where the head ends (the offset just past the first "\r\n\r\n"), or
// nothing yet. `scanned` is how far earlier calls looked: it starts at 0 and
// is kept between calls on the same growing bytes.
std::optional<size_t> head_end(std::string_view bytes, size_t& scanned);

// Reads the head that ends at `end`. Nothing when the head can never make a
// request: it is not UTF-8, or its request line has fewer than two words.
std::optional<HTTPHead> read_head(std::string_view bytes, size_t end);

// The whole request in `bytes`, or nothing while they do not hold one.
std::optional<HTTPRequest> parse(std::string_view bytes);

// The response's bytes: status line, the three headers, body.
std::string response_bytes(const HTTPResponse& response);

}  // namespace helper
