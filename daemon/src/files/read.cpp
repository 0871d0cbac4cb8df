// `read`: pictures by extension, PDFs through pdftotext, everything else as
// numbered text, paged while it streams from the file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "files/files.hpp"
#include "files/load.hpp"
#include "files/pager.hpp"
#include "line.hpp"
#include "process.hpp"
#include "text.hpp"

namespace tillerd::files {
namespace {

// Only the first 8000 bytes of a file are checked for a NUL byte; a first read of 65536 bytes
// checks bytes 0 to 7999, and later reads check nothing.
constexpr size_t binary_window = 8000;
constexpr auto pdf_time_limit = std::chrono::seconds(60);

// Integer division rounds down, so 3,000,000 bytes is reported as 2.
uint64_t mebibytes(uint64_t bytes) { return bytes / 1048576; }

// The part of the file name after its last dot; none for a name without a
// dot or whose only dot is its first character.
std::string extension(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // Trailing slashes were stripped first, so "dir/a.TXT/" gives the name "a.TXT" and then the
  // extension "txt".
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return "";
  auto dot = name.rfind('.');
  // A dot at position 0 marks a hidden file, so ".bashrc" has no extension; "a." gives an empty
  // one.
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string ext(name.substr(dot + 1));
  // Only ASCII A to Z are lowered, with no locale involved, so "PNG" matches "png" and other bytes
  // pass through unchanged.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return ext;
}

// The type comes from the extension alone; the bytes are never checked.
std::optional<std::string> picture_type(const std::string& ext) {
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

Result<ReadOutput> picture(const std::string& path, uint64_t size, std::string mime) {
  auto too_big = [&](uint64_t bytes) {
    return Error(fmt::format(
        "the image is {} MB; make a smaller copy with bash, such as magick in.png -resize 1600x out.png",
        mebibytes(bytes)));
  };
  // The stat size is checked before the file is even opened, so an oversized picture fails at
  // once.
  if (size > picture_limit) return too_big(size);
  auto file = open_regular(path);
  if (!file) return std::move(file).error();
  auto bytes = load(*file, picture_limit);
  if (!bytes) return std::move(bytes).error();
  // A result longer than the limit means the file grew after it was stat'ed; the message then
  // shows its current size, or the number of bytes read if fstat fails.
  if (bytes->size() > picture_limit) {  // it grew since its size was looked up
    struct stat st {};
    return too_big(::fstat(file->fd(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : bytes->size());
  }
  return ReadOutput(Picture{text::base64(*bytes), std::move(mime)});
}

Result<std::string> pdf_text(const std::string& path) {
  process::Spawn launch;
  // A path that begins with "-" would be taken for an option.
  launch.argv = {"pdftotext", "-layout", path.starts_with('-') ? "./" + path : path, "-"};
  auto ran = process::run(launch, pdf_time_limit);
  if (!ran) return std::move(ran).error().context("pdftotext");
  // A timeout is reported before the exit status, which would not mean anything in that case.
  if (ran->timed_out) {
    return Error(fmt::format("couldn't read the PDF: pdftotext took more than {} s", pdf_time_limit.count()));
  }
  if (!process::exited(ran->status, 0)) {
    std::string err = text::lossy(ran->err);
    return Error(fmt::format("couldn't read the PDF: {}", trimmed(err, White::ascii)));
  }
  return text::lossy(ran->out);
}

// Streams the file in 64 KiB reads through the decoder into the pager, so memory stays fixed apart
// from the page.
Result<ReadOutput> text_file(const std::string& path, const std::string& shown, std::optional<uint64_t> offset,
                             std::optional<uint64_t> limit) {
  auto file = open_regular(path);
  if (!file) return std::move(file).error();
  Pager pager(offset, limit);
  text::LossyStream decoder;
  uint64_t seen = 0;
  std::string buffer(1 << 16, '\0');
  while (true) {
    ssize_t n = ::read(file->fd(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last();
    }
    if (n == 0) break;
    std::string_view piece(buffer.data(), static_cast<size_t>(n));
    if (seen < binary_window) {
      size_t look = static_cast<size_t>(std::min<uint64_t>(binary_window - seen, piece.size()));
      if (std::memchr(piece.data(), 0, look)) {
        return Error(fmt::format("{} is a binary file; inspect it with bash, such as file or xxd", shown));
      }
    }
    seen += piece.size();
    // When the decoder holds the start of a character split across two reads, even an all-ASCII
    // piece must pass through it so that the held bytes come out first.
    if (decoder.idle() && text::ascii(piece)) {
      pager.add(piece);  // nothing to decode or copy
    } else {
      pager.add(decoder.add(piece));
    }
  }
  // Flushes whatever the decoder still holds at end of file.
  pager.add(decoder.finish());
  return ReadOutput(pager.finish());
}

}  // namespace

// Checks run in order: missing path, folder, other non-regular file, picture extension, PDF, then
// plain text. Since stat follows links, a link to a regular file is read as that file.
Result<ReadOutput> read(const std::string& path, std::optional<uint64_t> offset, std::optional<uint64_t> limit) {
  std::string shown = text::lossy(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::last().context(fmt::format("there is no file at {}", shown));
  if (S_ISDIR(st.st_mode)) return Error(fmt::format("{} is a folder; list it with bash, such as ls -la", shown));
  if (!S_ISREG(st.st_mode)) {
    return Error(fmt::format("{} isn't a regular file; inspect it with bash, such as file or ls -l", shown));
  }
  std::string ext = extension(path);
  // Pictures ignore offset and limit.
  if (auto mime = picture_type(ext)) return picture(path, static_cast<uint64_t>(st.st_size), *mime);
  if (ext == "pdf") {
    auto text = pdf_text(path);
    if (!text) return std::move(text).error();
    Pager pager(offset, limit);
    // The PDF's text is held whole in memory, then paged in one piece.
    pager.add(*text);
    return ReadOutput(pager.finish());
  }
  return text_file(path, shown, offset, limit);
}

}  // namespace tillerd::files
