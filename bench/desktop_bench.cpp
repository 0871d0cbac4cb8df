// The desktop tools on a private Xvfb display at 1920×1080, through the
// real OstrelComputer over loopback HTTP:
//   - the screenshot tool (settle 0), next to scrot and ImageMagick's import
//     writing a JPEG of the same screen;
//   - one settle poll: a thumbnail and its comparison, in this process;
//   - typing 1000 ASCII and 200 other characters into an xterm running
//     `cat > file`, next to `xdotool type` (at its own pace of 12 ms a key,
//     and at full speed), with the characters each lost.
//
//   desktop_bench [runs]   (20 by default)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "json.hpp"
#include "platform/platform.hpp"
#include "process.hpp"
#include "screen/screen.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Elapsed milliseconds as a double on the steady clock, so sub-millisecond parts are kept.
double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Takes the vector by value so sorting leaves the caller's order alone. For an even count it picks
// the upper middle: four values give index 2, the third smallest. The caller must pass at least
// one value.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Starts from this process's environment, drops DISPLAY and every LANG and LC_ entry, then adds
// the private display and a UTF-8 C locale. The xterm run with -u8 and xdotool then handle UTF-8
// whatever the caller's locale was.
std::vector<std::string> environment(const std::string& display) {
  auto env = tillerd::process::environment();
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("DISPLAY=") || e.starts_with("LANG=") || e.starts_with("LC_");
  });
  env.insert(env.end(), {"DISPLAY=" + display, "LANG=C.UTF-8", "LC_ALL=C.UTF-8"});
  return env;
}

// Spawns without waiting and returns the pid; the in and out descriptors are passed to the Spawn
// as given. On failure it throws with the program's name and the error.
pid_t start(std::vector<std::string> argv, const std::vector<std::string>& env, int in = -1, int out = -1) {
  tillerd::process::Spawn launch;
  launch.argv = std::move(argv);
  launch.env = env;
  launch.in = in;
  launch.out = out;
  auto pid = tillerd::process::spawn(launch);
  if (!pid) throw std::runtime_error("cannot start " + launch.argv[0] + ": " + pid.error().short_form());
  return *pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  (void)tillerd::process::wait(pid);
}

// Waits up to 60 s and throws if the program can't run or exits nonzero. The time covers process
// start as well, so the scrot and import figures include it.
double run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  auto begin = Clock::now();
  tillerd::process::Spawn launch;
  launch.argv = argv;
  launch.env = env;
  auto done = tillerd::process::run(launch, 60s);
  if (!done || done->status != 0) throw std::runtime_error(argv[0] + " failed");
  return ms_since(begin);
}

// One tools/call over a new connection; the answer's result.
tillerd::Json call(uint16_t port, const std::string& name, const tillerd::Json& arguments) {
  // The id is always 1 because each call opens a fresh connection and sends exactly one request on
  // it.
  tillerd::Json message{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                        {"params", {{"name", name}, {"arguments", arguments}}}};
  std::string body = tillerd::json::compact(message);
  // The bearer word is the same "bench" that main writes to the helper's standard input.
  std::string request = fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bench\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Reads until recv returns 0 or an error, so the answer is only complete once the helper closes
  // the connection.
  std::string response;
  char bytes[65536];
  ssize_t n;
  while ((n = ::recv(fd, bytes, sizeof bytes, 0)) > 0) response.append(bytes, size_t(n));
  ::close(fd);
  // Everything after the first blank line is parsed as the JSON body.
  auto parsed = tillerd::json::parse(response.substr(response.find("\r\n\r\n") + 4));
  if (!parsed) throw std::runtime_error("no answer");
  return (*parsed)["result"];
}

// Decodes UTF-8 into code points from the lead byte: below 0x80 is one byte, below 0xe0 two, below
// 0xf0 three, otherwise four. For example, "é" is C3 A9, so n=2, c=0x03, then (0x03<<6)|0x29 =
// 0xE9. A sequence cut short at the end keeps the bits it has.
std::u32string characters(const std::string& utf8) {
  std::u32string out;
  for (size_t i = 0; i < utf8.size();) {
    auto b = uint8_t(utf8[i]);
    int n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? b & 0x1f : n == 3 ? b & 0x0f : b & 0x07;
    for (int k = 1; k < n && i + k < utf8.size(); ++k) c = (c << 6) | (uint8_t(utf8[i + k]) & 0x3f);
    out += c;
    i += size_t(n);
  }
  return out;
}

// Characters of `sent` missing from `got`, counted as a multiset.
size_t lost(const std::string& sent, const std::string& got) {
  // Each sent code point adds one and each received one subtracts one; only positive remainders
  // count. Extra characters in the file never offset missing ones. For example, sent "aab" and got
  // "ab" leaves a:1, so 1 is lost.
  std::map<char32_t, long> count;
  for (char32_t c : characters(sent)) ++count[c];
  for (char32_t c : characters(got)) --count[c];
  size_t missing = 0;
  for (auto [c, n] : count) missing += n > 0 ? size_t(n) : 0;
  return missing;
}

// ms covers only the typing step, not ending cat or reading the file back.
struct Typed {
  double ms = 0;
  size_t lost = 0;
};

// An xterm at the top left running `cat > file`, the pointer over it (the
// keyboard follows the pointer without a window manager); `type` types the
// text; then Return and ctrl+d end cat, and the file is read.
template <class Type, class End>
Typed into_xterm(const std::string& display, const std::string& text, Type type, End end) {
  auto env = environment(display);
  // The file is named by process id and removed first, so the wait below sees the file that this
  // cat's redirection creates.
  std::string file = fmt::format("/tmp/desktop-bench-{}.txt", ::getpid());
  std::filesystem::remove(file);
  // The path reaches sh as $0, not spliced into the script text, so its characters are never
  // parsed by the shell.
  pid_t xterm = start({"xterm", "-u8", "-geometry", "120x40+0+0", "-e", "sh", "-c", "exec cat > \"$0\"", file}, env);
  // Polls every 20 ms for up to 10 s until the redirection creates the file, which shows the child
  // is running.
  for (auto until = Clock::now() + 10s; !std::filesystem::exists(file) && Clock::now() < until;) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(500ms);  // the window maps after its child starts
  // The point 200,200 lies inside the window placed at 0,0, so keyboard focus goes to this xterm.
  run({"xdotool", "mousemove", "200", "200"}, env);
  auto begin = Clock::now();
  type();
  Typed typed{ms_since(begin), 0};
  end();
  // After ctrl+d ends cat, polls for up to 20 s for xterm to exit. If it is still running, it is
  // stopped so the next run starts with no leftover window.
  for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    auto ended = tillerd::process::poll(xterm);
    if (ended && *ended) break;
  }
  if (auto ended = tillerd::process::poll(xterm); !ended || !*ended) stop(xterm);
  std::ifstream in(file, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  // Return adds a newline, so the expected text ends with one.
  typed.lost = lost(text + "\n", got.str());
  std::filesystem::remove(file);
  return typed;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;

  // The display.
  auto pipe = tillerd::process::pipe();
  tillerd::process::Spawn server;
  // -displayfd 1 makes Xvfb write the display number it picks to descriptor 1, which is the pipe.
  // Reading up to the newline gives it: "1" becomes ":1".
  server.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1920x1080x24", "-nocursor",
                 "-noreset"};
  server.out = pipe->second;
  pid_t xvfb = *tillerd::process::spawn(server);
  // The parent closes its write end so the read ends at end of file if Xvfb exits without writing.
  tillerd::process::close(pipe->second);
  std::string number;
  char c;
  while (::read(pipe->first, &c, 1) == 1 && c != '\n') number += c;
  tillerd::process::close(pipe->first);
  std::string display = ":" + number;
  auto env = environment(display);

  // Something to show: a terminal with text in it.
  pid_t shown = start({"xterm", "-geometry", "160x50+100+100", "-e", "sh", "-c", "ls -lR /usr/include | head -60; sleep 600"},
                      env);
  std::this_thread::sleep_for(1s);

  // The helper.
  auto in = tillerd::process::pipe();
  auto out = tillerd::process::pipe();
  // The port is the number after the last colon of the first line the helper prints. A line ending
  // ":41234" gives 41234.
  pid_t helper = start({OSTREL_COMPUTER_BINARY, "--port", "0"}, env, in->first, out->second);
  tillerd::process::close(in->first);
  tillerd::process::close(out->second);
  (void)!::write(in->second, "bench\n", 6);
  tillerd::process::close(in->second);
  std::string line;
  while (::read(out->first, &c, 1) == 1 && c != '\n') line += c;
  uint16_t port = uint16_t(std::stoi(line.substr(line.rfind(':') + 1)));

  // Screenshots.
  std::vector<double> tool, scrot, import;
  size_t jpeg_bytes = 0;
  for (int i = 0; i < runs; ++i) {
    auto begin = Clock::now();
    tillerd::Json result = call(port, "screenshot", {{"settle_ms", 0}});
    tool.push_back(ms_since(begin));
    // Estimates the JPEG size from the second content item's base64 length times 3/4: 4000
    // characters give 3000 bytes. Each run overwrites it, so the last run's size is printed.
    jpeg_bytes = result["content"][1]["data"].get<std::string>().size() * 3 / 4;
  }
  std::vector<double> regions;
  for (int i = 0; i < runs; ++i) {
    auto begin = Clock::now();
    (void)call(port, "screenshot", {{"settle_ms", 0}, {"region", {100, 100, 400, 300}}});
    regions.push_back(ms_since(begin));
  }
  // The command-line tools run max(3, runs/4) times: 20 runs give 5 each. Both write quality-85
  // JPEGs like the tool.
  for (int i = 0; i < std::max(3, runs / 4); ++i) {
    scrot.push_back(run({"scrot", "-o", "-q", "85", "/tmp/desktop-bench-scrot.jpg"}, env));
    import.push_back(run({"import", "-window", "root", "-quality", "85", "/tmp/desktop-bench-import.jpg"}, env));
  }
  fmt::print("screenshot of 1920×1080, JPEG at quality 85 (ms, median)\n");
  fmt::print("  screenshot tool over HTTP   {:>7.1f}   ({} KiB)\n", median(tool), jpeg_bytes / 1024);
  fmt::print("  scrot                       {:>7.1f}\n", median(scrot));
  fmt::print("  a 300×200 region, enlarged to 1456×970, over HTTP   {:>7.1f}\n", median(regions));
  fmt::print("  ImageMagick import          {:>7.1f}\n", median(import));

  // Opens the display in this process, so the poll and capture times exclude HTTP.
  auto platform = helper::desktop(display);
  std::vector<double> polls;
  auto before = helper::Screen::thumbnail(*platform);
  // before is replaced only when a difference is seen, so each poll compares against the last
  // changed thumbnail.
  for (int i = 0; i < runs * 5; ++i) {
    auto begin = Clock::now();
    auto now = helper::Screen::thumbnail(*platform);
    bool differ = helper::Screen::differ(before, now);
    polls.push_back(ms_since(begin));
    if (differ) before = now;
  }
  fmt::print("one settle poll (thumbnail and comparison)  {:.2f} ms median\n", median(polls));
  std::vector<double> captures, encodings;
  // Capture and JPEG encoding are timed apart to show where a screenshot's time goes.
  for (int i = 0; i < runs; ++i) {
    auto begin = Clock::now();
    auto pixels = platform->capture();
    captures.push_back(ms_since(begin));
    begin = Clock::now();
    (void)helper::Screen::jpeg(*pixels);
    encodings.push_back(ms_since(begin));
  }
  fmt::print("  of a screenshot: capture {:.2f} ms, JPEG {:.2f} ms (median)\n", median(captures), median(encodings));

  // Typing.
  std::string ascii;
  // The sentence is 57 characters long, so i % 57 cycles through it until there are 1000.
  for (int i = 0; ascii.size() < 1000; ++i) ascii += "The quick brown fox jumps over the lazy dog, 0123456789! "[i % 57];
  std::string other;
  const char* accents[] = {"é", "à", "ü", "ö", "ß", "€", "😀", "ñ", "ç", "ø"};
  // Cycles the ten entries to 200 characters, some of them several bytes long. The counts use
  // characters(), so they are code points, not bytes.
  for (int i = 0; i < 200; ++i) other += accents[i % 10];
  // The shown xterm at 100,100 would cover the point 200,200, so it is closed before the typing
  // xterms appear.
  stop(shown);
  for (const auto& [what, text] : {std::pair{"1000 ASCII", ascii}, std::pair{"200 non-ASCII", other}}) {
    size_t count = characters(text).size();
    // Each text goes three ways, each into a fresh xterm: the actions tool, xdotool at its default
    // pace, and xdotool with no delay.
    Typed ours = into_xterm(
        display, text,
        [&] { call(port, "actions", {{"settle_ms", 0}, {"actions", {{{"type", "type"}, {"text", text}}}}}); },
        [&] {
          call(port, "actions", {{"settle_ms", 0}, {"actions", {{{"type", "key"}, {"keys", "Return ctrl+d"}}}}});
        });
    Typed theirs = into_xterm(
        display, text, [&] { run({"xdotool", "type", "--", text}, env); },
        [&] { run({"xdotool", "key", "Return", "ctrl+d"}, env); });
    Typed hurried = into_xterm(
        display, text, [&] { run({"xdotool", "type", "--delay", "0", "--", text}, env); },
        [&] { run({"xdotool", "key", "Return", "ctrl+d"}, env); });
    fmt::print("typing {} characters into xterm\n", what);
    // Rate is characters per second of the typing step: 1000 characters in 500 ms give 2000.
    fmt::print("  actions tool              {:>8.0f} characters/s, {} lost\n", count / (ours.ms / 1000), ours.lost);
    fmt::print("  xdotool type              {:>8.0f} characters/s, {} lost\n", count / (theirs.ms / 1000), theirs.lost);
    fmt::print("  xdotool type --delay 0    {:>8.0f} characters/s, {} lost\n", count / (hurried.ms / 1000),
               hurried.lost);
  }

  // The helper is stopped before the display it uses.
  stop(helper);
  stop(xvfb);
  return 0;
}
