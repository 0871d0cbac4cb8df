// The tool host of one `tillerd connect` run: the terminal owner, the
// computer description and the hidden shell, shared by reference counting
// between the session, its reply tasks and the tool calls running on the
// pool for blocking work. Built once and kept across reconnections.
//
// Threads: the fields never change after construction; `call` hands the
// tool to the blocking pool and awaits it on the caller's executor. The
// shell and the terminals have locks of their own.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "work/about.hpp"
#include "work/terminals.hpp"
#include "mcp/mcp.hpp"
#include "shell/shell.hpp"

namespace boost::asio {
class thread_pool;
}

namespace tillerd::work {

class Machine : public mcp::Server, public std::enable_shared_from_this<Machine> {
 public:
  Machine(Terminals terminals, About about, std::shared_ptr<shell::Shell> shell, boost::asio::thread_pool& blocking);

  const Terminals& terminals() const { return terminals_; }
  const About& about() const { return about_; }
  const std::shared_ptr<shell::Shell>& shell() const { return shell_; }

  std::string instructions() const override;
  Json tools() const override;
  boost::asio::awaitable<mcp::Answer> call(std::string name, Json arguments,
                                            std::optional<std::string> actor) override;

 private:
  Terminals terminals_;
  About about_;
  std::shared_ptr<shell::Shell> shell_;
  boost::asio::thread_pool& blocking_;
};

// The instructions text for a computer description and home folder.
std::string instructions(const About& about, const std::string& home);

// The answer for a tool job that failed instead of answering: "the tool
// stopped: it failed unexpectedly: {what it threw}", or "the tool stopped:
// it was cancelled".
mcp::Answer stopped(std::exception_ptr failure);

}  // namespace tillerd::work
