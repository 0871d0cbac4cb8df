// Many threads at once on one registry, with shells that print all the
// while: opening, reading, attaching, resizing, listing and closing, with
// sessions coming and going. Nothing may deadlock, every terminal must end,
// and under ThreadSanitizer nothing may race.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "surfaces/surfaces.hpp"
#include "terminals.hpp"

namespace tillerd::surfaces {
namespace {

using namespace std::chrono_literals;

TEST(SurfacesStress, ThreadsOpenReadAttachResizeAndCloseTerminalsWhileTheyPrint) {
  auto bash = testing::TerminalHome::find_shell("bash");
  if (!bash) GTEST_SKIP() << "no bash here";
  testing::TerminalHome home(*bash);
  auto surfaces = Surfaces::make();

  constexpr int workers = 4;
  constexpr int rounds = 6;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};

  // Sessions come and go while the terminals work.
  std::thread sessions([&] {
    while (!done) {
      testing::Recorder recorder;
      surfaces->connected(recorder.sink());
      std::this_thread::sleep_for(20ms);
      surfaces->disconnected();
    }
  });

  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < rounds; ++r) {
        auto described = surfaces->open(
            {.command = "for i in $(seq 1 2000); do echo worker-" + std::to_string(w) + "-$i; done", .cols = 80});
        if (!described) {
          ADD_FAILURE() << described.error().short_form();
          ++failures;
          continue;
        }
        std::string id = (*described)["id"];
        auto terminal = surfaces->terminal(id);
        if (!terminal) continue;
        // Operate while it prints.
        (void)testing::wait_state(**terminal, [](const Shared& s) { return s.seq > 3 || s.ended; });
        for (int i = 0; i < 5; ++i) {
          (void)(*terminal)->read(50);
          (void)(*terminal)->attach();
          (void)surfaces->resize(**terminal, static_cast<uint16_t>(70 + i), static_cast<uint16_t>(20 + i));
          (void)surfaces->list();
          (void)(*terminal)->describe();
          (void)(*terminal)->write("echo typed\r");
        }
        if (!surfaces->close(id)) ++failures;
        // Others may still hold it; it must leave the registry all the same.
        if (!testing::gone(*surfaces, id)) {
          ADD_FAILURE() << id << " never went";
          ++failures;
        }
        auto read = (*terminal)->read(10);
        if (read) ADD_FAILURE() << "an ended terminal still reads";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  done = true;
  sessions.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(surfaces->list(), Json::array());
}

}  // namespace
}  // namespace tillerd::surfaces
