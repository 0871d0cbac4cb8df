// The file tools on big files, in time and peak memory:
//   1. `read` of page one of a 1 GB text file against `head -n 2000 FILE | nl`;
//   2. `get_file` of a 50 MiB file against `base64 FILE`.
// Each runs in a process of its own, through the tool dispatch.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "surfaces/surfaces.hpp"
#include "measure.hpp"
#include "work/dispatch.hpp"

namespace {

void fill(const std::string& path, uint64_t size) {
  std::string block;
  for (int i = 0; block.size() < (1 << 20); ++i) block += fmt::format("line {} of a big text file, for paging\n", i);
  block.resize(1 << 20);
  block.back() = '\n';
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (uint64_t done = 0; done < size; done += block.size()) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
  }
  ::close(fd);
}

}  // namespace

int main() {
  char pattern[] = "/tmp/files-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  std::string root = pattern;
  ::setenv("TMPDIR", root.c_str(), 1);
  auto shell = tillerd::shell::Shell::make();
  tillerd::work::Terminals terminals(tillerd::surfaces::Surfaces::make());

  std::string big = root + "/big.txt";
  fill(big, 1ull << 30);
  fmt::print("read, page one of a 1 GiB text file\n");
  // A first pass warms the page cache for both.
  bench::program({"cat", big});
  auto idle = bench::in_child([] {});
  bench::print("idle copy of this process", idle);
  auto read = bench::in_child([&] {
    auto answer = tillerd::work::dispatch(shell, terminals, "read", {{"file_path", big}}, std::nullopt);
    if (answer.is_error) std::abort();
    fmt::print("  (answer: {} bytes, ends {:?})\n", answer.text.size(), answer.text.substr(answer.text.size() - 50));
  });
  bench::print("read tool", read);
  bench::print("head -n 2000 FILE | nl", bench::program({"bash", "-c", "head -n 2000 " + big + " | nl"}));
  std::filesystem::remove(big);

  std::string blob = root + "/blob.bin";
  fill(blob, 50ull << 20);
  fmt::print("\nget_file of a 50 MiB file\n");
  bench::program({"cat", blob});
  auto got = bench::in_child([&] {
    auto answer = tillerd::work::dispatch(shell, terminals, "get_file", {{"file_path", blob}}, std::nullopt);
    if (answer.is_error) std::abort();
    fmt::print("  ({})\n", answer.text);
  });
  bench::print("get_file tool", got);
  bench::print("base64 FILE", bench::program({"base64", blob}));

  std::filesystem::remove_all(root);
  return 0;
}
