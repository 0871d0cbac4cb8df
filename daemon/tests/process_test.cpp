// Children start clean: default signals, empty mask, only the descriptors handed to them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include "process.hpp"

namespace tillerd::process {
namespace {

TEST(Children, StartWithDefaultSignalsAndNoStrayDescriptors) {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  auto kept = pipe();
  ASSERT_TRUE(kept);

  Spawn launch;
  std::string fds = std::to_string(kept->first) + " " + std::to_string(kept->second);
  launch.argv = {"sh", "-c", "grep -E '^Sig(Ign|Blk)' /proc/self/status; for fd in " + fds +
                               "; do [ -e /proc/self/fd/$fd ] && echo leaked $fd; done; yes | head -n 1"};
  auto ran = run(launch, std::chrono::seconds(30));
  ASSERT_TRUE(ran) << ran.error().short_form();
  // SIGPIPE ignored in the parent would have made `yes` spin and print errors instead of ending.
  EXPECT_EQ(ran->out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\ny\n");
  EXPECT_EQ(ran->err, "");
  EXPECT_TRUE(exited(ran->status, 0));
  close(kept->first);
  close(kept->second);
}

TEST(Children, ReportWhyTheyCouldNotStart) {
  Spawn missing;
  missing.argv = {"no-such-program-anywhere"};
  auto a = spawn(missing);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().short_form(), "No such file or directory");

  Spawn elsewhere;
  elsewhere.argv = {"true"};
  elsewhere.cwd = "/no/such/folder";
  auto b = spawn(elsewhere);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().short_form(), "No such file or directory");
}

TEST(Children, AreKilledAtTheTimeLimitWithTheirGroup) {
  Spawn launch;
  launch.argv = {"sh", "-c", "sleep 30 & echo started; wait"};
  auto ran = run(launch, std::chrono::milliseconds(300));
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->timed_out);
  EXPECT_EQ(ran->out, "started\n");
  EXPECT_TRUE(WIFSIGNALED(ran->status));
}

TEST(Children, OutputAndErrorsAreReadTogether) {
  Spawn launch;
  // Fills the error pipe well past its buffer before writing any output.
  launch.argv = {"sh", "-c", "head -c 1000000 /dev/zero >&2; echo out"};
  auto ran = run(launch, std::chrono::seconds(30));
  ASSERT_TRUE(ran);
  EXPECT_FALSE(ran->timed_out);
  EXPECT_EQ(ran->out, "out\n");
  EXPECT_EQ(ran->err.size(), 1000000u);
}

}  // namespace
}  // namespace tillerd::process
