// The file tools' operations: read, write, put, get and edit a file that a
// tool call names, relative to the hidden shell's working folder. They keep
// no state and take no lock; every call works on the path it is given.
//
// Reading accepts only regular files and never takes more than it can use,
// so a FIFO, a device or a file that grows meanwhile cannot hang a call or
// fill memory. Writing replaces a file whole and atomically (see replace.hpp).
//
// A path is a C string to the system: one holding a NUL byte would name
// another file, so the tools refuse such a path before calling in here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"

namespace tillerd::files {

inline constexpr uint64_t picture_limit = 5 * 1024 * 1024;
inline constexpr uint64_t get_limit = 50 * 1024 * 1024;
inline constexpr uint64_t edit_limit = get_limit;

struct Picture {
  std::string data;  // standard base64 with padding
  std::string mime;
};

// What `read` gives: a page of numbered text, or a picture.
using ReadOutput = std::variant<std::string, Picture>;

// The path a tool acts on: "~" and "~/..." under the home folder, anything
// else joined to the working folder (an absolute path replaces it).
std::string resolve(std::string_view file_path, std::string_view cwd);

// Lines `offset`.. of a text file (2000 unless `limit` says), numbered; a
// picture by its extension; a PDF's text through pdftotext.
Result<ReadOutput> read(const std::string& path, std::optional<uint64_t> offset, std::optional<uint64_t> limit);

// "Wrote {} lines to {}."
Result<std::string> write(const std::string& path, std::string_view content);
// "Wrote {} bytes to {}"
Result<std::string> put(const std::string& path, std::string_view bytes);
// The file's bytes, at most 50 MiB.
Result<std::string> get(const std::string& path);
// "Edited {}: replaced {} occurrence{}." Refuses a file over 50 MiB, and
// one that another took the place of, or that was written, after it was
// read. `meanwhile` runs between the reading and the replacing (tests change
// the file there).
Result<std::string> edit(const std::string& path, std::string_view old_string, std::string_view new_string,
                         bool replace_all, const std::function<void()>& meanwhile = {});

// Lines as the file tools count them: split at line feeds, a last line feed
// beginning no further line.
uint64_t count_lines(std::string_view text);

}  // namespace tillerd::files
