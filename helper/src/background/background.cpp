/*
 * Runs the tillerd daemon as a child process and turns its report lines into the menu bar's look
 * and menu. launch checks for the executable and the link file, builds an environment, spawns
 * "tillerd connect" with its standard output on a pipe, and hands the pipe to the loop. Each
 * complete line reaches heard, which updates the state, the place and the terminal list, then
 * redraws. When the daemon ends, ended relaunches it after a doubling wait unless it is paused or
 * quitting. Menu choices arrive through act, and pause and quit stop the daemon.
 */
#include "background/background.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "background/report_lines.hpp"
#include "process.hpp"

namespace helper {
namespace {

using tillerd::Json;

const Json* text_at(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? &*found : nullptr;
}

// A missing or non-object status counts as not blocked. Only a text state equal to "blocked"
// counts as blocked.
bool blocked(const Json& terminal) {
  auto status = terminal.find("status");
  if (status == terminal.end() || !status->is_object()) return false;
  auto state = text_at(*status, "state");
  return state && *state == "blocked";
}

// text_at refuses a non-object status, so only a text message inside an object status is returned.
std::optional<std::string> status_message(const Json& terminal) {
  auto status = terminal.find("status");
  if (status == terminal.end()) return std::nullopt;
  auto message = text_at(*status, "message");
  if (!message) return std::nullopt;
  return message->get<std::string>();
}

// Requires both a regular file and execute permission as access() reports it, so a directory does
// not count.
bool executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A web address the browser may be handed: http or https, a host, and
// nothing in it that a handler could read as more than one address.
bool valid_address(const std::string& address) {
  std::string_view rest = address;
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  else if (rest.starts_with("http://")) rest.remove_prefix(7);
  else return false;
  if (rest.empty() || rest.front() == '/') return false;
  return std::none_of(address.begin(), address.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

}  // namespace

std::string menu_text(const std::string& state) {
  static const std::map<std::string, std::string> texts = {
      {"connecting", "Connecting…"},       {"online", "Online"},
      {"offline", "Offline, trying again"}, {"unlinked", "Unlinked from Ostrel"},
      {"notLinked", "Not linked yet"},     {"missing", "tillerd is missing"},
      {"paused", "Paused"},
  };
  // Any state not in the table, including one the daemon invents, reads as tillerd is missing.
  auto found = texts.find(state);
  return found == texts.end() ? "tillerd is missing" : found->second;
}

Background::Background(Loop& loop, Desk& desk, Places places, std::function<Environment()> login_environment)
    : loop_(loop), desk_(desk), places_(std::move(places)), compute_login_environment_(std::move(login_environment)) {}

void Background::start() {
  launch();
  draw();
}

void Background::launch() {
  // These guards keep a late relaunch timer, or a resume, from starting a second daemon.
  if (paused_ || quitting_ || tillerd_) return;
  if (!executable_file(places_.tillerd)) {
    state_ = "missing";
    draw();
    return;
  }
  // Without the link file, the state is notLinked and a launch is retried after look_again, until
  // the file appears.
  if (!exists(places_.link_file)) {
    state_ = "notLinked";
    draw();
    launch_after(look_again);
    return;
  }
  // Computed once, on the first launch that gets this far, and kept for every later launch.
  if (!login_environment_) login_environment_ = compute_login_environment_();

  Environment env;
  // Entries without '=' are dropped. The login environment is applied last, so it wins on any
  // name, TILLERD_REPORT included.
  for (const auto& entry : tillerd::process::environment()) {
    auto equals = entry.find('=');
    if (equals != std::string::npos) env.emplace(entry.substr(0, equals), entry.substr(equals + 1));
  }
  env["TILLERD_REPORT"] = "1";
  for (const auto& [name, value] : *login_environment_) env[name] = value;

  auto pipe = tillerd::process::pipe();
  // Starts as an error, so a failed pipe takes the same missing path as a failed spawn.
  tillerd::Result<pid_t> started = tillerd::Error("no pipe");
  if (pipe) {
    tillerd::process::Spawn daemon;
    daemon.argv = {places_.tillerd, "connect"};
    daemon.env.emplace();
    for (const auto& [name, value] : env) daemon.env->push_back(name + "=" + value);
    daemon.in = 0;
    daemon.out = pipe->second;
    daemon.err = 2;
    started = tillerd::process::spawn(daemon);
    // The parent closes its copy of the write end whether or not the spawn worked, leaving the
    // daemon as its only writer.
    tillerd::process::close(pipe->second);
  }
  // No relaunch is scheduled here; only a later resume or restart tries again.
  if (!started) {
    if (pipe) tillerd::process::close(pipe->first);
    state_ = "missing";
    draw();
    return;
  }
  tillerd_ = *started;
  // stop_daemon's kill timer compares this count to tell whether the daemon it aimed at is still
  // the current one.
  ++launches_;
  state_ = "connecting";
  // Each launch has a line buffer of its own: what a daemon left after its
  // last line feed is never heard.
  auto lines = std::make_shared<ReportLines>();
  loop_.watch(
      *started, pipe->first,
      [this, lines](std::string_view bytes) {
        lines->feed(
            bytes, [this](std::string_view line) { heard(line); },
            [] {
              std::fputs("Ostrel Computer: tillerd wrote a report line longer than 1 MiB; it was dropped.\n", stderr);
            });
      },
      [this](int) { ended(); });
  draw();
}

void Background::heard(std::string_view line) {
  auto parsed = tillerd::json::parse(line);
  // Lines that are not JSON objects are dropped without notice.
  if (!parsed || !parsed->is_object()) return;
  const Json& report = *parsed;
  // Only a report with a text state replaces place_, which openTerminal later reads for server,
  // computer and organization. Reaching online resets the back-off to one second.
  if (auto state = text_at(report, "state")) {
    state_ = state->get<std::string>();
    place_ = report;
    if (state_ == "online") wait_ = 1;
  }
  auto surfaces = report.find("surfaces");
  // The list is replaced only when every entry is an object, so fill and needsYou see objects
  // only. An empty array clears the list.
  if (surfaces != report.end() && surfaces->is_array() &&
      std::all_of(surfaces->begin(), surfaces->end(), [](const Json& t) { return t.is_object(); })) {
    terminals_.assign(surfaces->begin(), surfaces->end());
  }
  draw();
}

void Background::ended() {
  tillerd_.reset();
  if (quitting_) {
    desk_.terminate();
    return;
  }
  if (paused_) {
    state_ = "paused";
    draw();
    return;
  }
  // unlinked is kept so the menu still offers to link; any other state becomes offline.
  if (state_ != "unlinked") state_ = "offline";
  terminals_.clear();
  draw();
  // wait_ is in seconds. The current value is used, then it doubles up to longest_wait, giving
  // waits of 1, 2, 4 and so on seconds after online or resume.
  launch_after(std::chrono::milliseconds(static_cast<long>(wait_ * 1000)));
  wait_ = std::min(longest_wait, wait_ * 2);
}

void Background::launch_after(std::chrono::milliseconds delay) {
  // Each call supersedes earlier ones: only the callback whose number still equals scheduled_
  // launches.
  unsigned mine = ++scheduled_;
  loop_.after(delay, [this, mine] {
    if (mine == scheduled_) launch();
  });
}

// Requires a running daemon, because tillerd_ is dereferenced; pause and quit check for one first.
void Background::stop_daemon() {
  ::kill(*tillerd_, SIGTERM);
  // A daemon that does not end when asked is ended, so Pause and Quit
  // always take effect.
  unsigned launch = launches_;
  pid_t pid = *tillerd_;
  // The SIGKILL is sent only while that same daemon is still current: ended clears tillerd_, and
  // any relaunch raises launches_.
  loop_.after(grace, [this, launch, pid] {
    if (tillerd_ && launches_ == launch) ::kill(pid, SIGKILL);
  });
}

int Background::needsYou() const {
  return static_cast<int>(std::count_if(terminals_.begin(), terminals_.end(), blocked));
}

Look Background::look() const {
  Look look;
  look.symbol = state_ == "online" ? "terminal" : state_ == "paused" ? "pause.circle" : "terminal.fill";
  look.description = "Ostrel Computer";
  int waiting = needsYou();
  // The count carries a leading space; the title is empty when no terminal needs you.
  look.title = waiting == 0 ? "" : " " + std::to_string(waiting);
  look.dimmed = state_ != "online";
  look.tooltip = "Ostrel Computer: " + menu_text(state_);
  if (waiting == 1) look.tooltip += "\n1 terminal needs you";
  if (waiting > 1) look.tooltip += "\n" + std::to_string(waiting) + " terminals need you";
  return look;
}

Menu Background::fill() const {
  Menu menu;
  menu.push_back(MenuItem::label("Ostrel Computer: " + menu_text(state_)));
  if (state_ == "notLinked" || state_ == "unlinked") {
    menu.push_back(MenuItem::doing("Link This Mac in Ostrel…", Action::openOstrel));
  }
  if (!terminals_.empty()) {
    menu.push_back(MenuItem::line());
    menu.push_back(MenuItem::label("Terminals"));
    for (const auto& terminal : terminals_) {
      auto title = text_at(terminal, "title");
      // A missing or empty title falls back to "Terminal". The id, when present, goes in
      // represented for openTerminal.
      MenuItem item =
          MenuItem::doing(title && !title->get<std::string>().empty() ? title->get<std::string>() : "Terminal",
                          Action::openTerminal);
      if (auto id = text_at(terminal, "id")) item.represented = id->get<std::string>();
      auto message = status_message(terminal);
      if (blocked(terminal)) {
        item.image = Symbol{"exclamationmark.circle.fill", "Needs you"};
        item.tooltip = message.value_or("Needs you");
      }
      // A blocked terminal without a message still gets the subtitle "Needs you".
      if (message && !message->empty()) item.subtitle = *message;
      else if (blocked(terminal)) item.subtitle = "Needs you";
      menu.push_back(std::move(item));
    }
  }
  menu.push_back(MenuItem::line());
  menu.push_back(MenuItem::doing("Open Ostrel", Action::openOstrel));
  menu.push_back(paused_ ? MenuItem::doing("Resume", Action::resume) : MenuItem::doing("Pause", Action::pause));
  menu.push_back(MenuItem::line());
  menu.push_back(MenuItem::doing("Quit Ostrel Computer", Action::quit));
  return menu;
}

void Background::draw() { desk_.show(look(), fill()); }

void Background::act(const MenuItem& item) {
  switch (item.action) {
    case Action::none: break;
    case Action::openTerminal: openTerminal(item.represented); break;
    case Action::openOstrel: openOstrel(); break;
    case Action::pause: pause(); break;
    case Action::resume: resume(); break;
    case Action::quit: quit(); break;
  }
}

void Background::openTerminal(const std::optional<std::string>& id) {
  auto server = text_at(place_, "server");
  auto computer = text_at(place_, "computer");
  if (!id || !server || !computer) {
    openOstrel();
    return;
  }
  std::string address = server->get<std::string>();
  if (auto organization = text_at(place_, "organization")) {
    address += "/organizations/" + organization->get<std::string>() + "/settings/computers/" +
               computer->get<std::string>() + "/terminals/" + *id;
  }
  if (valid_address(address)) desk_.open_address(address);
}

void Background::openOstrel() { desk_.open_ostrel(); }

// With a daemon running, the state becomes paused only in ended, once the daemon exits; otherwise
// it changes at once.
void Background::pause() {
  paused_ = true;
  if (tillerd_) {
    stop_daemon();
  } else {
    state_ = "paused";
  }
  draw();
}

// Resets the back-off and launches at once; launch's guards stop any relaunch timer still pending
// from starting a second daemon.
void Background::resume() {
  paused_ = false;
  wait_ = 1;
  launch();
  draw();
}

// With a daemon running, the app ends from ended once the daemon exits; otherwise it ends at once.
void Background::quit() {
  quitting_ = true;
  if (tillerd_) {
    stop_daemon();
  } else {
    desk_.terminate();
  }
}

}  // namespace helper
