#include "linked/http.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "linked/address.hpp"
#include "linked/roots.hpp"
#include "line.hpp"

namespace tillerd::linked {
namespace {

constexpr long redirect_limit = 10;

struct Transfer {
  std::string body;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

// Plain http carries the link code in the clear: allowed only to loopback hosts.
std::optional<Error> refusal(const char* url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url, CURLU_GUESS_SCHEME) != CURLUE_OK) {
    return std::nullopt;  // curl itself reports an address it cannot read
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  std::string s = scheme ? scheme : "";
  std::string h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (s == "http" && !loopback(h)) return not_loopback(url);
  return std::nullopt;
}

// The client's sockets are not inherited by children started meanwhile.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

Result<HttpAnswer> post_json(const std::string& url, const std::string& body, bool& unsent,
                             std::string_view extra_roots) {
  unsent = true;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error("couldn't start the HTTP client");
  CURL* c = curl.get();
  char message[CURL_ERROR_SIZE] = {};
  std::string roots(roots_pem());
  roots += "\n";
  roots += extra_roots;
  curl_blob blob{roots.data(), roots.size(), CURL_BLOB_NOCOPY};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, not by curl, so that each new address is
  // checked before anything connects to it.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Only the built-in roots: no bundle file, no folder of the system's.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tillerd/0.1.0");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);

  std::string at = url;
  bool post = true;
  for (long hop = 0;; ++hop) {
    if (auto refused = refusal(at.c_str())) return *refused;
    Transfer transfer;
    message[0] = 0;
    curl_easy_setopt(c, CURLOPT_URL, at.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    if (post) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    CURLcode done = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (done != CURLE_OK) {
      std::string text = message[0] ? message : curl_easy_strerror(done);
      text.resize(trimmed_end(text, White::ascii).size());
      // An answer that broke off after its status is a failure to read it, not to reach the server.
      unsent = status == 0;
      return Error(text);
    }
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (status >= 300 && status < 400 && location) {
      if (hop >= redirect_limit) return Error(fmt::format("more than {} redirects", redirect_limit));
      at = location;
      // As browsers and curl do: 307 and 308 repeat the POST, the others turn it into a GET.
      if (status != 307 && status != 308) post = false;
      continue;
    }
    unsent = false;
    return HttpAnswer{status, std::move(transfer.body)};
  }
}

}  // namespace tillerd::linked
