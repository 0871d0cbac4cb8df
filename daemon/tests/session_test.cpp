// One session in this process against the stand-in service: the opening,
// the hello, routing of what the service sends, every way a session ends,
// the deadlines, pings and silence (with short intervals), and TLS against a
// test certificate authority.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "surfaces/surfaces.hpp"
#include "linked/address.hpp"
#include "work/machine.hpp"
#include "linked/session.hpp"
#include "linked/runtime.hpp"
#include "service.hpp"
#include "test_ca.hpp"

namespace {

using namespace tillerd;
using namespace tillerd::linked;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr milliseconds long_wait = 60s;

work::About test_about() { return work::About{"box", "linux", "x86_64", {"git", "Rust"}, "zsh 5.9"}; }

// A session run on its own runtime, its result collected when it ends.
class SessionRun {
 public:
  SessionRun(Config config, SessionSetup setup) : config_(std::move(config)), setup_(std::move(setup)) {
    runtime_ = std::move(Runtime::build(2).value());
    machine_ = std::make_shared<work::Machine>(work::Terminals(surfaces::Surfaces::make()), test_about(), shell::Shell::make(), runtime_->blocking());
    auto body = [this]() -> boost::asio::awaitable<void> {
      auto ended = co_await session(config_, machine_, backoff, *runtime_, setup_);
      result_.set_value(std::move(ended));
    };
    ended_ = result_.get_future();
    boost::asio::co_spawn(boost::asio::make_strand(runtime_->io()), std::move(body), boost::asio::detached);
  }
  ~SessionRun() { runtime_->shutdown(); }

  // The session's result; fails the test when it does not end in time.
  Result<Ended> ended(milliseconds timeout = long_wait) {
    if (ended_.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end";
      return Error("the session did not end");
    }
    return ended_.get();
  }
  bool still_running() { return ended_.wait_for(0s) != std::future_status::ready; }

  Duration backoff = 5s;

 private:
  Config config_;
  SessionSetup setup_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<work::Machine> machine_;
  std::promise<Result<Ended>> result_;
  std::future<Result<Ended>> ended_;
};

Config config_for(const standin::Service& service) {
  return Config{service.url(), service.options().computer, service.options().token, "box",
                service.options().organization};
}

TEST(Session, HelloIsTheFirstFrameByteForByte) {
  standin::Service service({});
  SessionRun run(config_for(service), {});
  auto connection = service.next_connection(long_wait);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->next_text(long_wait),
            R"({"jsonrpc":"2.0","method":"computer/hello","params":{"arch":"x86_64","name":"box",)"
            R"("offers":["git","Rust"],"os":"linux","shell":"zsh 5.9","version":"0.1.0"}})");
  EXPECT_EQ(connection->authorization(), "Bearer token-1");
  EXPECT_EQ(run.backoff, 1s) << "an opened connection starts the back-off anew";
  connection->close(1000, "done");
  ASSERT_TRUE(run.ended());
}

TEST(Session, HelloWithoutShellSaysNull) {
  work::About about = test_about();
  about.shell.reset();
  about.offers.clear();
  EXPECT_EQ(hello(about), R"({"jsonrpc":"2.0","method":"computer/hello","params":{"arch":"x86_64","name":"box",)"
                          R"("offers":[],"os":"linux","shell":null,"version":"0.1.0"}})");
}

TEST(Session, EndsAsTheServiceEndsIt) {
  struct Case {
    const char* what;
    std::function<void(standin::Connection&)> end;
    bool unlinked;
    std::string reason;
  };
  std::vector<Case> cases{
      {"close with a reason", [](auto& c) { c.close(1000, "bye now"); }, false, "1000 bye now"},
      {"close with an empty reason", [](auto& c) { c.close(1000, ""); }, false, "1000 "},
      {"close of another code", [](auto& c) { c.close(4000, "later"); }, false, "4000 later"},
      {"close without payload", [](auto& c) { c.close_without_payload(); }, false, "no reason"},
      {"close 4401", [](auto& c) { c.close(4401, "revoked"); }, true, ""},
      {"dropped TCP", [](auto& c) { c.drop(); }, false, "the server went away"},
  };
  standin::Service service({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionRun run(config_for(service), {});
    auto connection = service.next_connection(long_wait);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->next_text(long_wait));  // the hello
    ASSERT_TRUE(connection->next_text(long_wait));  // the terminal list
    c.end(*connection);
    auto ended = run.ended();
    ASSERT_TRUE(ended) << ended.error().short_form();
    EXPECT_EQ(ended->unlinked, c.unlinked);
    EXPECT_EQ(ended->reason, c.reason);
  }
}

// The same closes sent the moment the connection opens, before the hello is
// read, while the daemon writes it and the terminal list after it.
TEST(Session, EndsAsTheServiceEndsItAtOnce) {
  struct Case {
    uint16_t code;
    std::string reason;
    bool unlinked;
    std::string ended;
  };
  std::vector<Case> cases{
      {1000, "bye now", false, "1000 bye now"},
      {4000, "", false, "4000 "},
      {4401, "revoked", true, ""},
  };
  standin::Service service({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    service.close_openings(c.code, c.reason);
    SessionRun run(config_for(service), {});
    auto ended = run.ended();
    ASSERT_TRUE(ended) << ended.error().short_form();
    EXPECT_EQ(ended->unlinked, c.unlinked);
    EXPECT_EQ(ended->reason, c.ended);
  }
}

TEST(Session, RefusedOpeningUnlinksOnlyFor401) {
  standin::Service service({});
  {
    service.refuse_openings(401);
    SessionRun run(config_for(service), {});
    auto ended = run.ended();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->unlinked);
    EXPECT_EQ(run.backoff, 5s) << "a connection that never opened keeps the back-off";
  }
  {
    service.refuse_openings(0);
    Config wrong = config_for(service);
    wrong.token = "someone-elses";
    SessionRun run(wrong, {});
    auto ended = run.ended();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->unlinked);
  }
  {
    service.refuse_openings(503);
    SessionRun run(config_for(service), {});
    auto ended = run.ended();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().short_form(), "the server answered 503 instead of opening the connection");
  }
}

TEST(Session, RoutesWhatTheServiceSends) {
  standin::Service service({});
  SessionRun run(config_for(service), {});
  auto connection = service.next_connection(long_wait);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->next_text(long_wait));  // the hello
  EXPECT_EQ(connection->next_text(long_wait), R"({"jsonrpc":"2.0","method":"surfaces/changed","params":{"surfaces":[]}})");

  connection->send(std::string(R"({"jsonrpc":"2.0","method":"desktop/join"})"));
  EXPECT_EQ(connection->next_text(long_wait),
            R"({"error":{"code":-32000,"message":"This computer has no desktop to stream."},"id":null,"jsonrpc":"2.0"})");
  connection->send(std::string(R"({"jsonrpc":"2.0","id":7,"method":"desktop/used"})"));
  EXPECT_EQ(connection->next_text(long_wait), R"({"id":7,"jsonrpc":"2.0","result":{"used":false}})");

  // Person-side requests go to the terminal owner.
  connection->send(std::string(R"({"jsonrpc":"2.0","method":"surfaces/list"})"));  // no id: not carried out
  connection->send(std::string(R"({"jsonrpc":"2.0","id":"s","method":"surfaces/"})"));
  EXPECT_EQ(connection->next_text(long_wait),
            R"({"error":{"code":-32000,"message":"there is no method 'surfaces/'"},"id":"s","jsonrpc":"2.0"})");

  // Unreadable text and an array get nothing back, and the session goes on.
  connection->send(std::string("this is no JSON"));
  connection->send(std::string("[1,2]"));
  connection->send(std::string(R"({"jsonrpc":"2.0","id":8,"method":"ping"})"));
  EXPECT_EQ(connection->next_text(long_wait), R"({"id":8,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(run.still_running());
  connection->drop();
  ASSERT_TRUE(run.ended());
}

TEST(Session, PingsWhileTheServerAnswersAndEndsAfterSilence) {
  standin::Service service({});
  SessionSetup setup;
  setup.timing.ping = 100ms;
  setup.timing.silence = 1s;
  SessionRun run(config_for(service), setup);
  auto connection = service.next_connection(long_wait);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->next_text(long_wait));
  // Twenty ticks, two silence limits: an answering server keeps the session.
  ASSERT_TRUE(connection->wait_pings(20, long_wait));
  EXPECT_TRUE(run.still_running());

  auto silent_since = std::chrono::steady_clock::now();
  connection->go_silent();
  auto ended = run.ended();
  ASSERT_FALSE(ended) << ended->reason;
  EXPECT_EQ(ended.error().short_form(), "heard nothing from the server for 1 seconds");
  EXPECT_GE(std::chrono::steady_clock::now() - silent_since, 1s);
}

TEST(Session, OpeningHasADeadline) {
  standin::Service service({});
  service.stall_openings(true);
  SessionSetup setup;
  setup.timing.opening = 300ms;
  SessionRun run(config_for(service), setup);
  auto ended = run.ended();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().short_form(), "the server didn't open the connection within 0.3 s");
}

TEST(Session, TokenThatWouldInjectAHeaderIsRefusedBeforeConnecting) {
  standin::Service service({});
  Config config = config_for(service);
  for (std::string token : {std::string("token-1\r\nX-Injected: yes"), std::string("token\n"), std::string("tok\0en", 6)}) {
    config.token = token;
    SessionRun run(config, {});
    auto ended = run.ended();
    ASSERT_FALSE(ended);
    EXPECT_NE(ended.error().message().find("control character"), std::string::npos);
  }
  EXPECT_EQ(service.openings(), 0u);
  EXPECT_TRUE(authorization("with\ttab and spaces"));
}

TEST(Session, ServerAddressesTable) {
  struct Case {
    std::string server;
    std::string url;  // empty: an error
  };
  std::vector<Case> cases{
      {"https://example.com", "wss://example.com/api/computers/connect"},
      {"https://example.com///", "wss://example.com/api/computers/connect"},
      {"https://example.com:8443/base/", "wss://example.com:8443/base/api/computers/connect"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/computers/connect"},
      {"http://127.9.0.1", "ws://127.9.0.1/api/computers/connect"},
      {"http://localhost/", "ws://localhost/api/computers/connect"},
      {"http://[::1]:90", "ws://[::1]:90/api/computers/connect"},
      {"http://example.com", ""},
      {"http://128.0.0.1", ""},
      {"http://[::2]", ""},
      {"HTTPS://example.com", ""},
      {"ftp://example.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto url = connect_url(c.server);
    if (c.url.empty()) {
      EXPECT_FALSE(url);
    } else {
      ASSERT_TRUE(url) << url.error().short_form();
      EXPECT_EQ(*url, c.url);
    }
  }
  EXPECT_EQ(connect_url("ftp://x").error().message(), "the server should start with https:// or http://, not ftp://x");
  EXPECT_NE(connect_url("http://example.com").error().message().find("use https:// for http://example.com"),
            std::string::npos);

  auto e = endpoint("wss://[::1]:8443/a/b?c=d");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->tls);
  EXPECT_EQ(e->host, "::1");
  EXPECT_EQ(e->port, "8443");
  EXPECT_EQ(e->host_header, "[::1]:8443");
  EXPECT_EQ(e->target, "/a/b?c=d");
  EXPECT_EQ(endpoint("ws://h/x")->port, "80");
  EXPECT_EQ(endpoint("wss://h/x")->port, "443");
}

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new support::TestCa("localhost"); }
  static void TearDownTestSuite() { delete ca_; }
  static support::TestCa* ca_;

  standin::Options tls_options() {
    standin::Options options;
    options.tls = standin::Tls{ca_->certificate, ca_->key};
    options.name = "localhost";
    return options;
  }
};
support::TestCa* Tls::ca_ = nullptr;

TEST_F(Tls, OpensOnlyWithTheTestRootInjected) {
  standin::Service service(tls_options());
  ASSERT_EQ(service.url().substr(0, 8), "https://");
  {
    SessionSetup setup;
    setup.extra_roots = ca_->ca;
    SessionRun run(config_for(service), setup);
    auto connection = service.next_connection(long_wait);
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->next_text(long_wait));
    connection->close(1000, "bye");
    auto ended = run.ended();
    ASSERT_TRUE(ended) << ended.error().short_form();
    EXPECT_EQ(ended->reason, "1000 bye");
  }
  {
    SessionRun run(config_for(service), {});
    auto ended = run.ended();
    ASSERT_FALSE(ended);
    EXPECT_NE(ended.error().short_form().find("certificate verify failed"), std::string::npos)
        << ended.error().short_form();
  }
}

TEST_F(Tls, RefusesACertificateForAnotherName) {
  standin::Service service(tls_options());
  Config config = config_for(service);
  config.server = "https://127.0.0.1:" + std::to_string(service.port());
  SessionSetup setup;
  setup.extra_roots = ca_->ca;
  SessionRun run(config, setup);
  auto ended = run.ended();
  ASSERT_FALSE(ended);
  EXPECT_NE(ended.error().short_form().find("certificate verify failed"), std::string::npos)
      << ended.error().short_form();
  EXPECT_EQ(service.openings(), 0u);
}

}  // namespace
