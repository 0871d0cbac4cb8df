// OstrelComputer: menu-bar mode (--background) keeps `tillerd connect`
// running; server mode serves the desktop tools over MCP on 127.0.0.1 to the
// program that started it, which gives the token on standard input.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "start/argument.hpp"
#include "http/http_server.hpp"
#include "platform/platform.hpp"
#include "start/responsibility.hpp"
#include "routes/routes.hpp"
#include "tray/tray.hpp"

namespace {

// Handlers wait on timers, not on threads; a few threads let the requests
// of different connections run at the same time.
constexpr unsigned pool_threads = 4;

int serve(const std::vector<std::string>& arguments) {
  using namespace helper;
  std::string token;
  if (!std::getline(std::cin, token) && token.empty()) token.clear();
  if (!token.empty() && token.back() == '\r') token.pop_back();
  if (token.empty()) {
    std::fputs("Ostrel Computer needs its token on standard input.\n", stderr);
    return 2;
  }

  uint16_t port = 7313;
  if (auto value = argument(arguments, "--port")) port = read_port(*value).value_or(7313);

  boost::asio::io_context io(1);
  boost::asio::thread_pool pool(pool_threads);
  auto platform = desktop();
  // Keys and buttons an action holds, and keys bound for typing, are let go
  // of however the helper ends: with its parent, or by a signal, which then
  // ends it as it would have.
  auto let_go = [platform] { platform->release(); };
  if (auto value = argument(arguments, "--parent")) {
    if (auto parent = read_pid(*value)) Responsibility::exitWith(io, *parent, let_go);
  }
  boost::asio::signal_set ending(io, SIGTERM, SIGINT, SIGHUP);
  ending.async_wait([let_go](boost::system::error_code error, int signal) {
    if (error) return;
    let_go();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  });

  auto server = HTTPServer::create(
      port,
      [platform, token](HTTPRequest request, std::stop_token gone) {
        return Routes::handle(*platform, std::move(request), token, std::move(gone));
      },
      [token](const HTTPRequest& head) { return Routes::authorized(head, token); }, io, pool);
  if (!server) {
    std::fputs(fmt::format("Ostrel Computer: {}\n", server.error().short_form()).c_str(), stderr);
    return 1;
  }
  (*server)->start();
  auto work = boost::asio::make_work_guard(io);
  io.run();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  helper::Responsibility::disclaimOrContinue(argc, argv);
  std::vector<std::string> arguments(argv, argv + argc);
  for (const auto& argument : arguments) {
    if (argument == "--background") return helper::run_background();
  }
  return serve(arguments);
}
