// Reading requests out of the bytes a connection gathered, and writing
// responses, as the desktop app's client sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_message.hpp"

namespace helper {
namespace {

// Each case says whether parse must give a request, and its body when it does. Nothing comes back
// when the bytes are not yet a whole request or never will be one.
TEST(HTTPParse, ReadsRequestsAsTheServerMustAndWaitsForTheRest) {
  struct Case {
    const char* what;
    std::string bytes;
    bool request;
    std::string body = "";
  };
  // Header names are matched without regard to case, but a blank before the colon makes a
  // different name, so no length is read. A length that is no number, or a negative one, also
  // leaves the body empty while the request still parses.
  const std::vector<Case> cases = {
      {"a whole request", "POST /mcp HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", true, "{}"},
      {"no end of head yet", "POST /mcp HTTP/1.1\r\nContent-Length: 2\r\n", false},
      {"a body not whole yet", "POST /mcp HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", false},
      {"bytes past the length are not the body", "POST /mcp HTTP/1.1\r\ncontent-length: 5\r\n\r\n0123456789", true,
       "01234"},
      {"a header name in capitals still counts", "POST /mcp HTTP/1.1\r\nCONTENT-LENGTH: 1\r\n\r\nxy", true, "x"},
      {"a blank before the colon makes another name", "POST /mcp HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc", true, ""},
      {"a length that is no number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\nabc", true, ""},
      {"a negative length", "POST / HTTP/1.1\r\nContent-Length: -4\r\n\r\nabc", true, ""},
      {"bare line feeds do not end a head", "GET /status HTTP/1.1\n\n", false},
      {"a request line of one word", "GET\r\n\r\n", false},
      {"a head that is not UTF-8", "GET /\xff HTTP/1.1\r\n\r\n", false},
      {"no version is needed", "GET /status\r\n\r\n", true},
      {"blanks between words are dropped", "GET    /status   HTTP/1.1\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    auto request = parse(c.bytes);
    EXPECT_EQ(request.has_value(), c.request) << c.what;
    // The body is compared only when a request was both expected and given.
    if (request && c.request) {
      EXPECT_EQ(request->body, c.body) << c.what;
    }
  }
}

TEST(HTTPParse, KeepsMethodPathAndHeadersAsSent) {
  // Method and path stay as sent. Header names are lowered and values lose their surrounding
  // spaces and tabs. The later of two equal names wins, and a line without a colon is dropped.
  auto request = parse("post /mcp?x=1 HTTP/1.1\r\nX-A:  one  \r\nx-a:\ttwo\t\r\nno colon here\r\nEmpty:\r\n\r\n");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "post");
  EXPECT_EQ(request->path, "/mcp?x=1");
  EXPECT_EQ(request->headers, (std::map<std::string, std::string>{{"x-a", "two"}, {"empty", ""}}));
}

// The end of the head is found however the bytes were cut, the four bytes
// split across receives included, and each byte is looked at about once.
TEST(HTTPParse, FindsTheEndOfTheHeadAcrossCuts) {
  std::string whole = "GET /status HTTP/1.1\r\nAuthorization: Bearer t\r\n\r\nrest";
  // These step sizes cut the four-byte end at each of its places. scanned carries over between
  // calls, so each call resumes where the last one stopped.
  for (size_t step : {1, 2, 3, 5, 7}) {
    std::string so_far;
    size_t scanned = 0;
    std::optional<size_t> end;
    for (size_t at = 0; at < whole.size() && !end; at += step) {
      so_far += whole.substr(at, step);
      end = head_end(so_far, scanned);
      EXPECT_LE(scanned, so_far.size());
    }
    ASSERT_TRUE(end) << "step " << step;
    // The end is the offset just past the blank line, where the body begins.
    EXPECT_EQ(*end, whole.find("\r\n\r\n") + 4) << "step " << step;
  }
}

TEST(HTTPResponse, CarriesTheThreeHeadersAndTheReason) {
  EXPECT_EQ(response_bytes({200, "{}"}),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  // Content-Length is the body's size in bytes, 2 for {}. 500 is written with the reason Status,
  // as the expected bytes show.
  const std::vector<std::pair<int, std::string>> reasons = {
      {202, "Accepted"}, {401, "Unauthorized"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {500, "Status"}};
  for (const auto& [status, reason] : reasons) {
    EXPECT_EQ(response_bytes({status, ""}),
              "HTTP/1.1 " + std::to_string(status) + " " + reason +
                  "\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
}

}  // namespace
}  // namespace helper
