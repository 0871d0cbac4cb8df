/*
 * Reads and writes the linked computer's configuration file: its path comes from an environment
 * variable or a default under the home folder, its text is hand-built pretty JSON, and reading
 * goes through a record shape with three required and two optional text fields. load() adds a hint
 * on how to link when the file cannot be read, and save() makes the folder and then replaces the
 * file whole.
 */
#include "linked/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "json.hpp"
#include "path.hpp"
#include "record.hpp"
#include "replace.hpp"
#include "text.hpp"

namespace tillerd::linked {

std::string config_path() {
  const char* chosen = std::getenv("TILLERD_CONFIG");
  if (chosen && *chosen) return chosen;
  return path::join(path::join(path::home(), "Library/Application Support/Ostrel"), "computer.json");
}

std::string config_text(const Config& config) {
  auto member = [](std::string_view key, const std::string& value) {
    // Each value goes through json::compact, so quotes and control characters in it come out
    // escaped.
    return fmt::format("  \"{}\": {}", key, json::compact(value));
  };
  std::string out = "{\n";
  out += member("server", config.server) + ",\n";
  out += member("computer", config.computer) + ",\n";
  out += member("token", config.token);
  // Optional fields are added, each with its leading comma, only when present, so the object never
  // ends in a trailing comma.
  if (config.name) out += ",\n" + member("name", *config.name);
  if (config.organization) out += ",\n" + member("organization", *config.organization);
  out += "\n}";
  return out;
}

Result<Config> config_from(std::string_view text) {
  static const record::Shape shape{
      "struct Config",
      {{"server", record::Kind::text},
       {"computer", record::Kind::text},
       {"token", record::Kind::text},
       {"name", record::Kind::text, false},
       {"organization", record::Kind::text, false}},
  };
  auto fields = record::parse(text, shape);
  if (!fields) return std::move(fields).error();
  return Config{fields->text("server"), fields->text("computer"), fields->text("token"),
                fields->optional_text("name"), fields->optional_text("organization")};
}

namespace {

Result<std::string> read_file(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // An open failure, a missing file included, comes back as an error that load() turns into the
  // not-linked message.
  if (fd < 0) return Error::last();
  std::string out;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Interrupted reads are retried; any other read error closes the descriptor before it is
    // returned.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = Error::last();
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // The whole file must be valid UTF-8 before it is handed to the parser.
  if (!text::valid_utf8(out)) return Error("stream did not contain valid UTF-8");
  return out;
}

}  // namespace

Result<Config> load() {
  std::string file = config_path();
  auto content = read_file(file);
  if (!content) {
    return std::move(content).error().context(
        fmt::format("this computer isn't linked: there is no {}. Link it with tillerd link", file));
  }
  auto config = config_from(*content);
  if (!config) return std::move(config).error().context(fmt::format("couldn't read {}", file));
  return config;
}

Result<std::string> save(const Config& config) {
  std::string file = config_path();
  std::string folder = path::parent(file);
  // Missing parent folders are made before the file is written.
  if (auto made = path::make_folders(folder, 0777); !made) return std::move(made).error();

  // The credentials must survive a crash or a full disk, and stay private
  // whatever mode an older file had.
  if (auto wrote = replace_file(file, config_text(config), Replacing().with_mode(0600).never_in_place()); !wrote) {
    return std::move(wrote).error().context(fmt::format("couldn't write {}", file));
  }
  return file;
}

}  // namespace tillerd::linked
