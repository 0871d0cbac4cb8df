/*
 * Runs the helper as a child with three pipes. The input text is written to its standard input,
 * which is then closed; standard output is read for the first line, which gives the port; standard
 * error is collected when asked for. The child's environment is this process's, minus every name
 * in unset or env, plus the env pairs. The free functions make one TCP connection per exchange
 * through Peer, build HTTP/1.1 requests with a bearer token, and split a raw response into status
 * and body.
 */
#include "support/helper_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "process.hpp"
#include "support/peer.hpp"

namespace helper::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads what is there within the time left; false at the end or the limit.
bool read_some(int fd, std::string& into, Clock::time_point until) {
  // Returns false without reading when nothing arrives by until; a read of 0 bytes means end of
  // file.
  if (!readable(fd, until)) return false;
  char bytes[65536];
  ssize_t n = ::read(fd, bytes, sizeof bytes);
  if (n <= 0) return false;
  into.append(bytes, static_cast<size_t>(n));
  return true;
}

}  // namespace

HelperProcess::HelperProcess(Options options) {
  auto in = tillerd::process::pipe();
  auto out = tillerd::process::pipe();
  auto err = tillerd::process::pipe();
  if (!in || !out || !err) throw std::runtime_error("no pipes");
  std::vector<std::string> env;
  for (const auto& entry : tillerd::process::environment()) {
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    // The name is the text before the first '='; for example, "HOME=/x" gives "HOME".
    for (const auto& u : options.unset) drop = drop || u == name;
    for (const auto& [n, v] : options.env) drop = drop || n == name;
    if (!drop) env.push_back(entry);
  }
  // The pairs go after the filtered inherited entries, so they replace any inherited value of the
  // same name.
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  tillerd::process::Spawn launch;
  launch.argv = {options.program};
  launch.argv.insert(launch.argv.end(), options.arguments.begin(), options.arguments.end());
  launch.env = env;
  launch.in = in->first;
  launch.out = out->second;
  launch.err = err->second;
  auto started = tillerd::process::spawn(launch);
  // The parent closes the child's ends, so the output pipes reach end of file when the helper
  // exits.
  tillerd::process::close(in->first);
  tillerd::process::close(out->second);
  tillerd::process::close(err->second);
  if (!started) throw std::runtime_error(started.error().short_form());
  pid_ = *started;
  out_ = out->first;
  err_ = err->first;
  // The token goes in whole and standard input ends: the helper reads one line only.
  if (!options.input.empty()) (void)!::write(in->second, options.input.data(), options.input.size());
  // Closing the write end signals end of input, even when no input was written.
  tillerd::process::close(in->second);
}

HelperProcess::~HelperProcess() {
  // status_ is set only by ended(); a helper never seen to end is killed and reaped here.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    (void)tillerd::process::wait(pid_);
  }
  tillerd::process::close(out_);
  tillerd::process::close(err_);
}

std::optional<uint16_t> HelperProcess::ready(std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  std::string out;
  // Reading stops at the first newline, at end of file, or at the deadline. Anything read past the
  // first line is discarded with the local buffer.
  while (out.find('\n') == std::string::npos && read_some(out_, out, until)) {
  }
  line_ = out.substr(0, out.find('\n'));
  const std::string start = "Ostrel Computer: MCP at http://127.0.0.1:";
  if (!line_.starts_with(start) || !line_.ends_with("/mcp")) return std::nullopt;
  // stoi stops at the first non-digit; for example, a line ending ":40123/mcp" gives 40123.
  return static_cast<uint16_t>(std::stoi(line_.substr(start.size())));
}

std::optional<int> HelperProcess::ended(std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  // The status is cached, so later calls return it at once; until then the child is polled every
  // 10 ms.
  while (!status_) {
    auto done = tillerd::process::poll(pid_);
    if (done && *done) {
      status_ = **done;
      break;
    }
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

std::string HelperProcess::err() {
  // Each read allows 100 ms, so this returns once the pipe has been quiet that long or has closed.
  while (read_some(err_, err_text_, Clock::now() + 100ms)) {
  }
  return err_text_;
}

std::optional<std::string> exchange(uint16_t port, const std::vector<std::string>& pieces, bool finish,
                                    std::chrono::milliseconds pause, std::chrono::milliseconds limit) {
  Peer peer(port);
  if (!peer.connected()) return std::nullopt;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    // Sending stops at the first failed write, but whatever the helper answered is still read.
    if (!peer.send(pieces[i])) break;
  }
  if (finish) peer.finish();
  return peer.response(limit);
}

std::string http(const std::string& method, const std::string& path, const std::string& body, const std::string& token) {
  // Content-Length counts the body's bytes, as std::string::size does.
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}",
                     method, path, token, body.size(), body);
}

int status_of(const std::optional<std::string>& response) {
  if (!response || !response->starts_with("HTTP/1.1 ")) return 0;
  // The number after the 9-character "HTTP/1.1 " prefix is parsed; for example, "HTTP/1.1 401
  // Unauthorized" gives 401.
  return std::atoi(response->c_str() + 9);
}

std::string body_of(const std::optional<std::string>& response) {
  if (!response) return "";
  size_t at = response->find("\r\n\r\n");
  // The body is everything after the first blank line; the +4 skips the CRLF pair that ends the
  // headers.
  return at == std::string::npos ? "" : response->substr(at + 4);
}

}  // namespace helper::testing
