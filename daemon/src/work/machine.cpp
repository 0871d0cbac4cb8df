/*
 * Machine serves the agent's MCP requests: instructions() describes the computer, tools() lists
 * the six work tools followed by the terminal tools, and call() runs one tool on the blocking
 * thread pool. call awaits that job from the caller's coroutine. Whatever the job throws,
 * including cancellation, becomes an error answer through stopped(), so every call ends with an
 * Answer.
 */
#include "work/machine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include "path.hpp"
#include "work/dispatch.hpp"

namespace tillerd::work {

Machine::Machine(Terminals terminals, About about, std::shared_ptr<shell::Shell> shell,
                 boost::asio::thread_pool& blocking)
    : terminals_(std::move(terminals)), about_(std::move(about)), shell_(std::move(shell)), blocking_(blocking) {}

// The os key maps "macos" and "windows" to display names, and anything else to "Linux". The offers
// sentence appears only for a non-empty list; for example, offers {"git", "python"} adds " It has
// git, python.".
std::string instructions(const About& about, const std::string& home) {
  std::string_view os = about.os == "macos" ? "macOS" : about.os == "windows" ? "Windows" : "Linux";
  std::string offers;
  if (!about.offers.empty()) offers = fmt::format(" It has {}.", fmt::join(about.offers, ", "));
  return fmt::format(
      "{}, a {} computer ({}) that its owner linked to Ostrel. It is a person's own machine, not a sandbox: "
      "change and delete only what the task needs, and ask before anything hard to undo.{} Its tools are bash, "
      "the file tools, and terminals; the working folder starts at the home folder, {}. A terminal keeps running "
      "between calls and its owner can watch it and take over, so use one for interactive programs, servers, and "
      "other agents. It has no screen, input, or browser tools yet.",
      about.name, os, about.arch, offers, home);
}

std::string Machine::instructions() const { return work::instructions(about_, path::home()); }

Json Machine::tools() const {
  Json list = work::list();
  // Falls back to an empty array when list isn't one, so that the terminal tools are still pushed
  // onto an array.
  if (!list.is_array()) list = Json::array();
  for (auto& tool : terminals_.tools()) list.push_back(tool);
  return list;
}

// Rethrows the stored exception to sort it. A boost system_error with operation_aborted reads as a
// cancellation, any other exception adds its what() text, and an unknown throw gives the bare "it
// failed unexpectedly".
mcp::Answer stopped(std::exception_ptr failure) {
  auto unexpected = [](std::string_view what) {
    return what.empty() ? std::string("it failed unexpectedly") : fmt::format("it failed unexpectedly: {}", what);
  };
  std::string why;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    why = e.code() == boost::asio::error::operation_aborted ? "it was cancelled" : unexpected(e.what());
  } catch (const std::exception& e) {
    why = unexpected(e.what());
  } catch (...) {
    why = unexpected("");
  }
  return mcp::Answer::of_error(fmt::format("the tool stopped: {}", why));
}

boost::asio::awaitable<mcp::Answer> Machine::call(std::string name, Json arguments,
                                                   std::optional<std::string> actor) {
  // The job holds the machine and the shell alive until it ends, even when
  // the session that asked is gone.
  auto job_body = [self = shared_from_this(), shell = shell_, name = std::move(name),
                   arguments = std::move(arguments),
                   actor = std::move(actor)]() -> boost::asio::awaitable<mcp::Answer> {
    // dispatch runs synchronously on a pool thread, so blocking file and terminal work never holds
    // the caller's executor.
    co_return work::dispatch(shell, self->terminals_, name, arguments, actor);
  };
  // The failure is kept and answered only after the try block, so an exception from the job or
  // from co_spawn still yields an Answer.
  std::exception_ptr failure;
  try {
    co_return co_await boost::asio::co_spawn(blocking_, std::move(job_body), boost::asio::use_awaitable);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return stopped(failure);
}

}  // namespace tillerd::work
