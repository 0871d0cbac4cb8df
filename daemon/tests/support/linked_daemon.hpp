// An end-to-end rig: the stand-in service in this process, and the real
// `tillerd link ... ` (which links, then connects) as a child process, in a
// fresh folder that serves as its home, temporary folder and configuration
// place. Once built, the daemon is online, its hello has been read, and a
// test can send MCP requests and read the replies:
//
//   support::LinkedDaemon rig;
//   Json result = rig.call("bash", {{"command", "ls"}});  // the tools/call result
//   Json reply = rig.request("tools/list");                // the whole reply
//
// Construction throws std::runtime_error (with the daemon's standard error)
// when the daemon does not come online in time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon_process.hpp"
#include "json.hpp"
#include "service.hpp"
#include "temp_folder.hpp"

namespace support {

using tillerd::Json;

// Generous waits: tests run on loaded machines.
inline constexpr milliseconds long_wait{60'000};

struct RigOptions {
  // Divides every interval of the connection (pings, silence, back-off,
  // deadlines) when above 0: TILLERD_TEST_TIME_SCALE.
  double time_scale = 0;
  // TILLERD_REPORT set, so status lines come on standard output.
  bool report = true;
  // Passed with --name.
  std::optional<std::string> name = "test-computer";
  // More environment changes for the daemon.
  EnvChanges env;
  standin::Options service;
};

class LinkedDaemon {
 public:
  explicit LinkedDaemon(RigOptions options = {});
  // Ends the daemon, then the holder it started, then every process left
  // with the rig's folder as its temporary folder.
  ~LinkedDaemon();

  TempFolder& folder() { return *folder_; }
  standin::Service& service() { return *service_; }
  standin::Connection& connection() { return *connection_; }
  DaemonProcess& daemon() { return *daemon_; }
  // The hello frame exactly as it arrived.
  const std::string& hello() const { return hello_; }
  std::string config_path() const { return *folder_ / "computer.json"; }

  // The environment the daemon runs with (for starting it again).
  const EnvChanges& env() const { return env_; }

  // Sends a request and returns the whole reply; throws when none comes in time.
  Json request(const std::string& method, const Json& params = nullptr, milliseconds timeout = long_wait);
  // Calls a tool and returns the `result` of the reply.
  Json call(const std::string& tool, const Json& arguments = Json::object(),
            const std::optional<std::string>& actor = std::nullopt, milliseconds timeout = long_wait);

  // Waits for the next connection (after a reconnect), its hello and its terminal list.
  std::shared_ptr<standin::Connection> reconnected(milliseconds timeout = long_wait);

 private:
  void start(const std::vector<std::string>& arguments);
  // Ends the daemon, its holder and whatever they started.
  void end();

  std::unique_ptr<TempFolder> folder_;
  std::unique_ptr<standin::Service> service_;
  EnvChanges env_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::shared_ptr<standin::Connection> connection_;
  std::string hello_;
};

// The holder socket of a daemon whose temporary folder and configuration
// live in `folder`.
std::string holder_socket(const TempFolder& folder);

// The environment for a daemon whose home, temporary folder and
// configuration live in `folder`.
EnvChanges daemon_env(const TempFolder& folder, const RigOptions& options);

}  // namespace support
