// The session under load, through the real daemon against the stand-in
// service: tool calls that take every thread of the pool, a terminal that
// floods a service which stops reading, and the largest files the tools
// move in one message. Every exchange is read in arrival order, so a test
// knows what the daemon sent before each reply.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "holder_peer.hpp"
#include "linked_daemon.hpp"
#include "linked/runtime.hpp"
#include "text.hpp"

namespace {

using namespace std::chrono_literals;
using support::Json;
using support::LinkedDaemon;
using support::long_wait;
using Clock = std::chrono::steady_clock;

// Moving 50 MiB through JSON takes a while on a busy machine.
constexpr std::chrono::milliseconds big_wait = 240s;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

size_t entries(const std::string& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// Waits until `done` holds, looking every few milliseconds; false at the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = long_wait) {
  auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

Json request(int64_t id, const std::string& method, const Json& params) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

Json bash_call(int64_t id, const std::string& command) {
  return request(id, "tools/call", {{"name", "bash"}, {"arguments", {{"command", command}}}});
}

// What the service reads, in order: replies are kept by id, and the streamed
// output of terminals is checked on the way (every chunk one seq after the
// one before) and counted, its bytes decoded.
class Reading {
 public:
  explicit Reading(LinkedDaemon& rig) : rig_(rig) {}

  // Reads until the reply to `id` arrives; throws when it does not in time.
  Json reply(int64_t id, std::chrono::milliseconds limit = long_wait) {
    auto until = Clock::now() + limit;
    while (true) {
      if (auto found = replies_.find(id); found != replies_.end()) return found->second;
      if (!next(until)) {
        throw std::runtime_error(fmt::format("no reply to {}; tillerd's errors:\n{}", id, rig_.daemon().err()));
      }
    }
  }
  // Reads until the streamed output holds `text`.
  void output_until(const std::string& text, std::chrono::milliseconds limit = long_wait) {
    auto until = Clock::now() + limit;
    while (tail_.find(text) == std::string::npos) {
      if (!next(until)) throw std::runtime_error("the output never showed " + text);
    }
  }
  // Streamed output (decoded bytes) read so far.
  size_t output_bytes() const { return output_bytes_; }
  size_t chunks() const { return chunks_; }
  // The seq an attach reply gave: the stream goes on from the next one.
  // Output may come before that reply (the terminal streams as soon as it
  // is attached, the reply goes out after); then the first chunk must be
  // the one after it.
  void expect_seq_after(uint64_t seq) {
    if (first_seq_) {
      EXPECT_EQ(*first_seq_, seq + 1) << "streamed output lost or repeated a chunk";
      return;
    }
    last_seq_ = seq;
  }

 private:
  bool next(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    auto text = rig_.connection().next_text(left);
    if (!text) return false;
    auto value = tillerd::json::parse(*text);
    if (!value) throw std::runtime_error("the daemon sent something that is no JSON");
    if (value->contains("method")) {
      if ((*value)["method"] == "surface/output") {
        const Json& params = (*value)["params"];
        uint64_t seq = params["seq"];
        if (last_seq_) {
          EXPECT_EQ(seq, *last_seq_ + 1) << "streamed output lost or repeated a chunk";
        }
        if (!first_seq_) first_seq_ = seq;
        last_seq_ = seq;
        auto data = tillerd::text::unbase64(params["data"].get<std::string>());
        EXPECT_TRUE(data);
        if (data) {
          output_bytes_ += data->size();
          ++chunks_;
          tail_ = tail_.substr(tail_.size() > 64 ? tail_.size() - 64 : 0) + *data;
        }
      }
      return true;
    }
    if (value->contains("id") && (*value)["id"].is_number_integer()) replies_[(*value)["id"].get<int64_t>()] = *value;
    return true;
  }

  LinkedDaemon& rig_;
  std::map<int64_t, Json> replies_;
  std::optional<uint64_t> first_seq_;
  std::optional<uint64_t> last_seq_;
  size_t output_bytes_ = 0;
  size_t chunks_ = 0;
  std::string tail_;
};

// More long tool calls than the pool has threads: the person's request and a
// ping are still answered while every one of them runs, and the session
// outlives the silence limit meanwhile, its reader taking every pong.
TEST(SessionUnderLoad, PersonAndPingAreAnsweredWhileEveryToolThreadIsBusy) {
  support::RigOptions options;
  options.time_scale = 30;  // pings every second, silence limit 3 s
  LinkedDaemon rig(options);
  auto& connection = rig.connection();
  std::string started = rig.folder() / "started";
  std::string gate = rig.folder() / "gate";  // the calls end once it exists, or the folder has gone
  ASSERT_EQ(::mkdir(started.c_str(), 0700), 0);

  constexpr int calls = 100;
  static_assert(calls > tillerd::Runtime::blocking_threads);
  std::vector<int64_t> ids;
  for (int i = 0; i < calls; ++i) {
    ids.push_back(connection.next_id());
    connection.send(bash_call(ids.back(), fmt::format("touch {0}/{1}; while [ -d {0} ] && [ ! -e {2} ]; do sleep 0.5; done; echo released",
                                                      started, i, gate)));
  }
  ASSERT_TRUE(eventually([&] { return entries(started) >= tillerd::Runtime::blocking_threads; }))
      << "the pool should run as many calls as it has threads, but " << entries(started)
      << " started; tillerd's log:\n" << rig.daemon().err();

  Reading reading(rig);
  int64_t person = connection.next_id();
  connection.send(request(person, "surfaces/list", Json::object()));
  int64_t ping = connection.next_id();
  connection.send(request(ping, "ping", Json::object()));
  EXPECT_EQ(reading.reply(person)["result"], (Json{{"surfaces", Json::array()}}));
  EXPECT_EQ(reading.reply(ping)["result"], Json::object());
  EXPECT_FALSE(exists(gate)) << "answered only once the tool calls were let go";

  // Past the silence limit with every call still running: the session stays.
  size_t pings = connection.pings().size();
  ASSERT_TRUE(connection.wait_pings(pings + 5, long_wait)) << rig.daemon().err();
  EXPECT_FALSE(connection.gone());
  int64_t later = connection.next_id();
  connection.send(request(later, "ping", Json::object()));
  EXPECT_EQ(reading.reply(later)["result"], Json::object());
  EXPECT_EQ(rig.daemon().err().find("heard nothing"), std::string::npos) << rig.daemon().err();
  EXPECT_EQ(entries(started), static_cast<size_t>(tillerd::Runtime::blocking_threads))
      << "the calls were all still running";

  std::ofstream(gate).put('\n');
  for (int64_t id : ids) {
    Json result = reading.reply(id)["result"];
    EXPECT_NE(result["content"][0]["text"].get<std::string>().find("released"), std::string::npos) << result;
  }
}

// Blocks of output the flood below has printed, as its count file says.
size_t printed(const std::string& count) {
  std::ifstream in(count);
  size_t n = 0;
  in >> n;
  return n;
}

// A terminal that floods a service which has stopped reading: its output
// waits on the way, and its program with it, instead of piling up in the
// daemon; a ping asked for meanwhile is answered ahead of the waiting output
// once the service reads again; and not a chunk is lost or repeated.
TEST(SessionUnderLoad, StreamedOutputWaitsForAServiceThatStopsReading) {
  support::RigOptions options;
  options.env = {{"SHELL", "/bin/bash"}};
  LinkedDaemon rig(options);
  auto& connection = rig.connection();
  Reading reading(rig);
  int64_t open = connection.next_id();
  connection.send(request(open, "surfaces/open", {{"by", "person"}}));
  std::string id = reading.reply(open)["result"]["surface"]["id"];
  int64_t attach = connection.next_id();
  connection.send(request(attach, "surfaces/attach", {{"surface", id}}));
  reading.expect_seq_after(reading.reply(attach)["result"]["seq"].get<uint64_t>());

  // 2048 blocks of 64 KiB, 128 MiB: far more than the buffers on the way to
  // the service hold (some 10 MiB: the terminal's backlog of 4 MiB, the
  // sockets' and the queues' few each), so the program can only finish once
  // the service reads. Twice that much is the most it may print before.
  constexpr size_t block = 65536, blocks = 2048, held_at_most = 320;
  std::string count = rig.folder() / "count";
  std::string flood = fmt::format(
      "s=$(printf '%0{}d' 0); i=0; while [ $i -lt {} ]; do printf '%s' \"$s\"; i=$((i+1)); echo $i > {}; done; "
      "echo; echo FLOOD-$((40+2))\r",
      block, blocks, count);
  connection.pause_reading();
  int64_t typed = connection.next_id();
  connection.send(request(typed, "surfaces/input", {{"surface", id}, {"data", flood}, {"by", "person"}}));
  int64_t ping = connection.next_id();
  connection.send(request(ping, "ping", Json::object()));
  // The window in which the service reads nothing: a daemon that took
  // everything would let the program print past the limit within it.
  ASSERT_TRUE(eventually([&] { return printed(count) > 0; }));
  eventually([&] { return printed(count) > held_at_most; }, 5s);
  EXPECT_LE(printed(count), held_at_most) << "the output piled up somewhere instead of waiting";

  connection.resume_reading();
  EXPECT_EQ(reading.reply(ping)["result"], Json::object());
  EXPECT_LE(reading.output_bytes(), held_at_most * block) << "the answer waited behind the output";
  reading.output_until("FLOOD-42");
  EXPECT_GE(reading.output_bytes(), blocks * block);
  EXPECT_EQ(reading.reply(typed)["result"], Json::object());
}

// Bytes of every value, over and over, `size` of them.
std::string pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The largest file get_file gives comes back whole, in frames that common
// servers take (the stand-in, like them, refuses a message sent in more than
// 16384 fragments); and put_file takes files as large.
TEST(SessionUnderLoad, FiftyMebibytesGoBothWays) {
  LinkedDaemon rig;
  constexpr size_t largest = 50 << 20;
  std::string bytes = pattern(largest);
  std::string path = rig.folder() / "large.bin";
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  Json got = rig.call("get_file", {{"file_path", path}}, std::nullopt, big_wait);
  ASSERT_FALSE(got["isError"].get<bool>()) << got["content"][0]["text"];
  EXPECT_EQ(got["structuredContent"]["size"], largest);
  auto data = tillerd::text::unbase64(got["structuredContent"]["data"].get<std::string>());
  ASSERT_TRUE(data);
  EXPECT_TRUE(*data == bytes) << "the file came back changed";
  got = Json();

  std::string to = rig.folder() / "uploaded.bin";
  Json put = rig.call("put_file", {{"file_path", to}, {"data", tillerd::text::base64(bytes)}}, std::nullopt, big_wait);
  EXPECT_EQ(put["content"][0]["text"], fmt::format("Wrote {} bytes to {}", largest, to)) << put;
  EXPECT_TRUE(contents(to) == bytes) << "the upload arrived changed";
}

// A message larger than any upload the tools take ends the session, and
// the log says why; the daemon connects again.
TEST(SessionUnderLoad, AMessageTooLargeEndsTheSessionSayingWhy) {
  LinkedDaemon rig;
  rig.connection().send(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":")" + std::string(81 << 20, 'x') + "\"}");
  EXPECT_TRUE(rig.daemon().wait_err(
      "connection: the server sent a message of more than 80 MiB, the most a session takes", long_wait))
      << rig.daemon().err();
  rig.reconnected();
  EXPECT_EQ(rig.request("ping")["result"], Json::object());
}

}  // namespace
