#include "linked_daemon.hpp"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "held/held.hpp"
#include "holder_peer.hpp"
#include "own_folder.hpp"
#include "processes.hpp"
#include "text.hpp"

namespace support {

EnvChanges daemon_env(const TempFolder& folder, const RigOptions& options) {
  // Home, temporary folder and configuration all point into the folder, and TILLERD_LOG is
  // removed. TILLERD_REPORT and TILLERD_TEST_TIME_SCALE are set only when the options ask and are
  // removed otherwise; time_scale 10 gives "10".
  EnvChanges env{{"HOME", folder.path()},
                 {"TMPDIR", folder.path()},
                 {"TILLERD_CONFIG", folder / "computer.json"},
                 {"TILLERD_LOG_STYLE", "never"},
                 {"TILLERD_LOG", std::nullopt},
                 {"TILLERD_REPORT", options.report ? std::optional<std::string>("1") : std::nullopt},
                 {"TILLERD_TEST_TIME_SCALE",
                  options.time_scale > 0 ? std::optional(fmt::format("{}", options.time_scale)) : std::nullopt}};
  // The caller's own changes are appended after these defaults.
  env.insert(env.end(), options.env.begin(), options.env.end());
  return env;
}

LinkedDaemon::LinkedDaemon(RigOptions options)
    : folder_(std::make_unique<TempFolder>()), service_(std::make_unique<standin::Service>(options.service)) {
  env_ = daemon_env(*folder_, options);
  std::vector<std::string> arguments{"link", "--server", service_->url(), "--code", service_->options().code};
  if (options.name) {
    arguments.push_back("--name");
    arguments.push_back(*options.name);
  }
  try {
    start(arguments);
  } catch (...) {
    end();
    throw;
  }
}

void LinkedDaemon::start(const std::vector<std::string>& arguments) {
  daemon_ = std::make_unique<DaemonProcess>(arguments, env_);
  connection_ = service_->next_connection(long_wait);
  if (!connection_) throw std::runtime_error("tillerd never connected; its errors:\n" + daemon_->err());
  auto hello = connection_->next_text(long_wait);
  if (!hello) throw std::runtime_error("tillerd sent no hello; its errors:\n" + daemon_->err());
  hello_ = *hello;
  // The terminal list follows the hello.
  if (!connection_->next_text(long_wait)) throw std::runtime_error("tillerd sent no terminal list; its errors:\n" + daemon_->err());
}

LinkedDaemon::~LinkedDaemon() { end(); }

void LinkedDaemon::end() {
  daemon_.reset();   // the process first, so the service sees it go
  stop_holder(holder_socket(*folder_));  // its terminals must not outlive the test
  // Nor anything else the daemon started (a command still running in a
  // terminal whose holder a test killed, the hidden shell's background
  // jobs): all of it has the rig's folder as its temporary folder, and goes
  // before the folder does.
  for (const auto& [name, value] : env_) {
    // Only a TMPDIR that has a value triggers the sweep. The sweep matches processes whose
    // environment holds exactly that entry.
    if (name == "TMPDIR" && value) end_all_with("TMPDIR=" + *value, long_wait);
  }
  service_.reset();
}

std::string holder_socket(const TempFolder& folder) {
  // The socket lives in an "ostrel-" plus user-name folder inside the rig folder, under the name
  // held::socket_name derives from the configuration path.
  std::string own = folder / ("ostrel-" + tillerd::user_name());
  return own + "/" + tillerd::held::socket_name(folder / "computer.json");
}

Json LinkedDaemon::request(const std::string& method, const Json& params, milliseconds timeout) {
  auto reply = connection_->request(method, params, timeout);
  if (!reply) throw std::runtime_error(fmt::format("no reply to {}; tillerd's errors:\n{}", method, daemon_->err()));
  return *reply;
}

Json LinkedDaemon::call(const std::string& tool, const Json& arguments, const std::optional<std::string>& actor,
                        milliseconds timeout) {
  Json params{{"name", tool}, {"arguments", arguments}};
  // The actor travels in the request's _meta object, not among the tool's arguments.
  if (actor) params["_meta"] = Json{{"actor", *actor}};
  Json reply = request("tools/call", params, timeout);
  // A reply without a result, such as an error reply, is thrown with the compacted reply in the
  // message.
  if (!reply.contains("result")) throw std::runtime_error("tools/call failed: " + tillerd::json::compact(reply));
  return reply["result"];
}

std::shared_ptr<standin::Connection> LinkedDaemon::reconnected(milliseconds timeout) {
  auto next = service_->next_connection(timeout);
  if (!next) throw std::runtime_error("tillerd never connected again; its errors:\n" + daemon_->err());
  auto hello = next->next_text(timeout);
  if (!hello) throw std::runtime_error("tillerd sent no hello again; its errors:\n" + daemon_->err());
  if (!next->next_text(timeout)) throw std::runtime_error("tillerd sent no terminal list again; its errors:\n" + daemon_->err());
  // connection_ and hello_ are replaced only after all three steps succeed, so a failure leaves
  // the previous connection in place.
  connection_ = next;
  hello_ = *hello;
  return next;
}

}  // namespace support
