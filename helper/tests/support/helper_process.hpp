// The real OstrelComputer in a test: started with its token on standard
// input, read for its ready line, and spoken to over real sockets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace helper::testing {

using namespace std::chrono_literals;

class HelperProcess {
 public:
  struct Options {
    std::string program = OSTREL_COMPUTER_BINARY;
    std::vector<std::string> arguments = {"--port", "0"};
    std::string input = "t0ken\n";  // standard input, closed after it
    std::vector<std::pair<std::string, std::string>> env;  // set on top of this process's
    std::vector<std::string> unset;                        // taken out of it
  };

  explicit HelperProcess(Options options);
  HelperProcess() : HelperProcess(Options{}) {}
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The port of the ready line; nothing when the helper printed something
  // else, ended, or printed nothing in time.
  std::optional<uint16_t> ready(std::chrono::milliseconds limit = 10s);
  // The whole ready line, as ready() read it.
  const std::string& line() const { return line_; }
  // The raw wait status once it has ended, within `limit`.
  std::optional<int> ended(std::chrono::milliseconds limit = 10s);
  // Standard error so far.
  std::string err();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string line_;
  std::string err_text_;
  std::optional<int> status_;
};

// Connects to 127.0.0.1:port, sends the pieces one by one (each its own
// write, `pause` apart), closes its sending side when `finish`, and reads
// until the helper closes the connection or `limit` passes. Nothing when the
// connection could not be made or the limit passed with it still open.
std::optional<std::string> exchange(uint16_t port, const std::vector<std::string>& pieces, bool finish = false,
                                    std::chrono::milliseconds pause = 0ms, std::chrono::milliseconds limit = 10s);

// A whole HTTP request.
std::string http(const std::string& method, const std::string& path, const std::string& body,
                 const std::string& token = "t0ken");

// The status of a response; 0 when there is none.
int status_of(const std::optional<std::string>& response);
// The body of a response.
std::string body_of(const std::optional<std::string>& response);

}  // namespace helper::testing
