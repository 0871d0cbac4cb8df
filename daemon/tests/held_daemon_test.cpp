// The holder with the real daemon: `tillerd connect` finds or starts it, the
// terminals outlive the daemon, and unlinking ends them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "held/wire.hpp"
#include "holder_peer.hpp"
#include "linked_daemon.hpp"

namespace {

using namespace std::chrono_literals;
using support::HolderPeer;
using support::Json;
using support::LinkedDaemon;
using support::long_wait;

pid_t holder_of(LinkedDaemon& rig) { return HolderPeer(support::holder_socket(rig.folder())).holder_pid(); }

TEST(HeldDaemon, UnlinkingStopsTheHolder) {
  LinkedDaemon rig;
  pid_t holder = holder_of(rig);
  ASSERT_GT(holder, 0);
  rig.connection().close(4401, "unlinked");
  ASSERT_EQ(rig.daemon().wait_exit(long_wait), 1);
  EXPECT_TRUE(support::wait_gone(holder));
}

TEST(HeldDaemon, AHolderThatNeverGreetsDoesNotHoldUpTheDaemon) {
  LinkedDaemon rig;
  std::string socket = support::holder_socket(rig.folder());
  rig.daemon().signal(SIGKILL);
  ASSERT_TRUE(rig.daemon().wait_exit(long_wait));
  support::stop_holder(socket);
  // Something that takes connections on the holder's socket and never says a word.
  ::unlink(socket.c_str());
  auto silent = tillerd::held::wire::listen(socket);
  ASSERT_TRUE(silent);

  support::DaemonProcess again({"connect"}, rig.env());
  rig.reconnected();
  EXPECT_EQ(rig.request("ping")["result"], Json::object());
  EXPECT_NE(again.err().find("terminals end with this process: the holder didn't greet within 5 s"),
            std::string::npos)
      << again.err();
  ::close(*silent);
}

}  // namespace
