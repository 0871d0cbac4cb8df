// The file tools on real files: pages and limits, pictures and a PDF from
// the fixtures, writes, edits and the size limits. How a file is
// replaced is replace_test's.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_folder.hpp"
#include "files/files.hpp"
#include "text.hpp"

namespace tillerd::files {
namespace {

namespace fs = std::filesystem;

// The fixtures folder is found through TILLERD_SOURCE_DIR, a macro the build must define; the
// picture and PDF tests read dots.png and hello.pdf from it.
const std::string fixtures = std::string(TILLERD_SOURCE_DIR) + "/daemon/tests/fixtures";

// Every test gets a fresh temporary folder; root_ is initialised from folder_, which works only
// because members initialise in declaration order, so folder_ must stay declared above root_.
class FilesTest : public ::testing::Test {
 protected:
  // Truncates any file of that name and writes the bytes in binary mode; the stream is a
  // temporary, so the file is flushed and closed before the path is returned.
  std::string put_bytes(const std::string& name, std::string_view bytes) {
    std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // A file of `size` zero bytes that takes no room on disk.
  std::string sparse(const std::string& name, off_t size) {
    std::string path = root_ + "/" + name;
    // The file is created empty and ftruncate then extends it, so the 50 MB and 1 GB files used
    // below cost no disk space.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // the path comes back even on failure.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }
  // A file that cannot be opened gives an empty string, which the removed case of the race test
  // relies on.
  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The text `read` answers, or the error's short form.
  static std::string read_text(const std::string& path, std::optional<uint64_t> offset = std::nullopt,
                               std::optional<uint64_t> limit = std::nullopt) {
    // read answers a Result holding a variant; collapsing it to one string lets the tables compare
    // a single value, and anything other than text is reported as the word picture.
    auto out = read(path, offset, limit);
    if (!out) return "error: " + out.error().short_form();
    if (auto* text = std::get_if<std::string>(&*out)) return *text;
    return "picture";
  }
  static std::string error_of(const Result<std::string>& result) {
    // Successes get an "ok: " prefix so one string tells success from failure; failures give the
    // bare short form, unlike read_text, which adds "error: ".
    return result.ok() ? "ok: " + *result : result.error().short_form();
  }

  support::TempFolder folder_;
  std::string root_ = folder_.path();
};

// Mirrors read's numbering: the number right-aligned in six columns, a tab, then the text;
// numbered(10, 10) is "    10\tline 10\n".
std::string numbered(uint64_t from, uint64_t to) {
  std::string out;
  for (uint64_t i = from; i <= to; ++i) out += fmt::format("{:>6}\tline {}\n", i, i);
  return out;
}

// The raw file content whose numbered view numbered() produces.
std::string lines(uint64_t count) {
  std::string out;
  for (uint64_t i = 1; i <= count; ++i) out += fmt::format("line {}\n", i);
  return out;
}

TEST(Resolve, HomeWorkingFolderAndAbsolutePaths) {
  ::setenv("HOME", "/home/someone", 1);
  struct Case {
    std::string path, expected;
  };
  // Only a bare "~" or a leading "~/" expands to HOME; "~other" is joined like any relative path;
  // relative paths are joined without folding ".." or "//"; an empty path gives the working folder
  // with a trailing slash.
  std::vector<Case> cases = {
      {"~", "/home/someone"},
      {"~/notes.txt", "/home/someone/notes.txt"},
      {"~other/x", "/work/here/~other/x"},
      {"a/../b//c", "/work/here/a/../b//c"},
      {"/etc/hosts", "/etc/hosts"},
      {"", "/work/here/"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.path, "/work/here"), c.expected) << c.path;
}

TEST_F(FilesTest, ReadPagesAndLimits) {
  std::string ten = put_bytes("ten", lines(10));
  std::string many = put_bytes("many", lines(2500));
  struct Case {
    std::string name, path;
    std::optional<uint64_t> offset, limit;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"default page", many, {}, {}, numbered(1, 2000) + "\u2026 500 more lines; read on with offset 2001\n"},
      {"second page", many, 2001, {}, numbered(2001, 2500)},
      {"past the end", ten, 11, {}, "(the file has only 10 lines)\n"},
      {"last line alone", ten, 10, {}, numbered(10, 10)},
      {"offset 0 is the first", ten, 0, 2, numbered(1, 2) + "\u2026 8 more lines; read on with offset 3\n"},
      {"limit 0 shows one", ten, 4, 0, numbered(4, 4) + "\u2026 6 more lines; read on with offset 5\n"},
      {"huge limit", ten, 3, UINT64_MAX, numbered(3, 10)},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text(c.path, c.offset, c.limit), c.expected) << c.name;
}

TEST_F(FilesTest, ReadLineEndsAndLongLines) {
  // é is two bytes in UTF-8, so two_thousand is 2000 characters but 4000 bytes; the cases show
  // that the line cut counts characters, not bytes.
  std::string e_acute = "\u00E9";
  std::string two_thousand;
  for (int i = 0; i < 2000; ++i) two_thousand += e_acute;
  struct Case {
    std::string name, bytes, expected;
  };
  // The empty-file message has no final line feed. A CR directly before LF is dropped, but a lone
  // CR stays, even at the end of the file. A CR counts toward the 2000-character cut like any
  // other character, and invalid bytes become U+FFFD.
  std::vector<Case> cases = {
      {"empty", "", "(the file is empty)"},
      {"one line feed", "\n", "     1\t\n"},
      {"no final line feed", "a\nb", "     1\ta\n     2\tb\n"},
      {"carriage returns end lines", "a\r\nb\r\n", "     1\ta\n     2\tb\n"},
      {"a lone carriage return stays", "a\rb\nc\r", "     1\ta\rb\n     2\tc\r\n"},
      {"2000 characters whole", two_thousand + "\r\n", "     1\t" + two_thousand + "\n"},
      {"2001 characters cut", two_thousand + "x\n", "     1\t" + two_thousand + "\u2026 (line cut)\n"},
      {"a carriage return as the 2001st", two_thousand + "\rx", "     1\t" + two_thousand + "\u2026 (line cut)\n"},
      {"invalid UTF-8", "a\xFF\n", "     1\ta\uFFFD\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text(put_bytes("f", c.bytes)), c.expected) << c.name;
}

TEST_F(FilesTest, BinaryTestLooksAtTheFirst8000Bytes) {
  std::string at_8000(8000, 'a');
  // Index 7999 is the 8000th byte, the last one the binary test looks at; in at_8001 the NUL is
  // the 8001st byte, so that file is read as text.
  at_8000[7999] = '\0';
  std::string at_8001(8001, 'a');
  at_8001[8000] = '\0';
  std::string binary = put_bytes("nul8000", at_8000);
  EXPECT_EQ(read_text(binary), "error: " + binary + " is a binary file; inspect it with bash, such as file or xxd");
  // Only the start of the first line is compared, which is enough to show the file was read as
  // text.
  EXPECT_EQ(read_text(put_bytes("nul8001", at_8001)).substr(0, 8), "     1\ta");
}

TEST_F(FilesTest, ReadRefusesWhatIsNoRegularFile) {
  std::string fifo = root_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Folders are refused with a hint to list them; a trailing slash stays in the message as it was
  // given.
  EXPECT_EQ(read_text(root_), "error: " + root_ + " is a folder; list it with bash, such as ls -la");
  EXPECT_EQ(read_text(root_ + "/"), "error: " + root_ + "/ is a folder; list it with bash, such as ls -la");
  EXPECT_EQ(read_text(root_ + "/missing"),
            "error: there is no file at " + root_ + "/missing: No such file or directory");
  EXPECT_EQ(read_text(fifo), "error: " + fifo + " isn't a regular file; inspect it with bash, such as file or ls -l");
  // Devices are refused like FIFOs, so /dev/zero is never read without end.
  EXPECT_EQ(read_text("/dev/zero"),
            "error: /dev/zero isn't a regular file; inspect it with bash, such as file or ls -l");
  EXPECT_EQ(error_of(get(fifo)), fifo + " isn't a regular file");
  // Written as it is, not replaced; without a reader that fails at once.
  EXPECT_EQ(error_of(write(fifo, "x")), "couldn't write " + fifo + ": No such device or address");
  // The FIFO is still a FIFO, so write opened it where it stands instead of putting a new file in
  // its place.
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(error_of(edit(fifo, "a", "b", false)), "couldn't read " + fifo + ": not a regular file");
}

TEST_F(FilesTest, PicturesByExtension) {
  std::string png = contents(fixtures + "/dots.png");
  ASSERT_FALSE(png.empty());
  // The same PNG bytes are stored under every name and extensions are matched whatever their case,
  // so .Jpeg and .webp both come back as pictures; the data is the base64 of the raw file.
  for (std::string name : {"dots.png", "PHOTO.PNG", "x.Jpeg", "y.webp", "z.gif"}) {
    auto out = read(put_bytes(name, png), {}, {});
    ASSERT_TRUE(out.ok()) << name;
    auto* picture = std::get_if<Picture>(&*out);
    ASSERT_NE(picture, nullptr) << name;
    EXPECT_EQ(picture->data, text::base64(png));
  }
  // The lambda takes the variant without checking it; the loop above has already shown that these
  // names read as pictures.
  auto mime = [&](const std::string& name) { return std::get<Picture>(*read(put_bytes(name, png), {}, {})).mime; };
  // The MIME type comes from the extension, not the bytes: PNG content saved as a.jpg reports
  // image/jpeg.
  EXPECT_EQ(mime("a.PNG"), "image/png");
  EXPECT_EQ(mime("a.jpg"), "image/jpeg");
  EXPECT_EQ(mime("a.JPEG"), "image/jpeg");
  EXPECT_EQ(mime("a.gif"), "image/gif");
  EXPECT_EQ(mime("a.webp"), "image/webp");
  // A name whose only dot leads it has no extension: it is text.
  EXPECT_EQ(read_text(put_bytes(".png", "dot\n")), "     1\tdot\n");

  // 5242880 bytes (5 × 1024 × 1024) is the largest picture accepted, even though its bytes are all
  // zero; one byte more is refused, and the message rounds the size to 5 MB.
  EXPECT_EQ(read_text(sparse("exact.png", 5242880)), "picture");
  EXPECT_EQ(read_text(sparse("over.png", 5242881)),
            "error: the image is 5 MB; make a smaller copy with bash, such as magick in.png -resize 1600x out.png");
}

TEST_F(FilesTest, PdfTextThroughPdftotext) {
  std::string pdf = contents(fixtures + "/hello.pdf");
  std::string text = read_text(put_bytes("hello.pdf", pdf));
  // Only the first line is compared exactly; the second is just searched for, so the test does not
  // depend on the rest of pdftotext's output.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "     1\tHello from a small PDF\n");
  EXPECT_NE(text.find("     2\tSecond line of it\n"), std::string::npos) << text;

  // A relative name that begins with "-" is a file, not an option.
  put_bytes("-layout.pdf", pdf);
  // The process working folder is changed so that the bare relative name is used; it is restored
  // before any check that could end the test early.
  std::string here = fs::current_path();
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  std::string dashed = read_text("-layout.pdf");
  ASSERT_EQ(::chdir(here.c_str()), 0);
  EXPECT_EQ(dashed.substr(0, dashed.find('\n') + 1), "     1\tHello from a small PDF\n");

  std::string broken = read_text(put_bytes("broken.pdf", "not a pdf at all"));
  // A PDF that cannot be converted is an error, and its message has no trailing line feed.
  EXPECT_EQ(broken.substr(0, 29), "error: couldn't read the PDF:") << broken;
  EXPECT_FALSE(broken.ends_with("\n"));
}

TEST_F(FilesTest, WriteCountsLinesAndMakesFolders) {
  struct Case {
    std::string content;
    int lines;
  };
  // Lines are counted so that an empty file has 0, a last line without a line feed still counts,
  // and a lone "\n" is one line.
  std::vector<Case> cases = {{"", 0}, {"one", 1}, {"a\nb\n", 2}, {"a\nb", 2}, {"\n", 1}};
  // The same nested path serves every case; the first write must create deep/er.
  std::string path = root_ + "/deep/er/file.txt";
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(write(path, c.content)), fmt::format("ok: Wrote {} lines to {}.", c.lines, path));
    EXPECT_EQ(contents(path), c.content);
  }
  EXPECT_EQ(error_of(write(root_, "x")), "couldn't write " + root_ + ": Is a directory");
  std::string under_file = put_bytes("plain", "x") + "/inside";
  // Writing beneath a regular file gives only the system error, with no path in the message.
  EXPECT_EQ(error_of(write(under_file, "x")), "File exists");
}

TEST_F(FilesTest, PutAndGetRoundTripBinary) {
  std::string bytes;
  // All 256 byte values, twice, make 512 bytes; they go through base64 and back first, as a tool's
  // argument would.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += bytes;
  std::string path = root_ + "/new/folder/blob.bin";
  auto data = text::unbase64(text::base64(bytes));
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(error_of(put(path, *data)), "ok: Wrote 512 bytes to " + path);
  EXPECT_EQ(*get(path), bytes);

  std::string empty = root_ + "/empty";
  EXPECT_EQ(error_of(put(empty, "")), "ok: Wrote 0 bytes to " + empty);
  EXPECT_EQ(*get(empty), "");
  EXPECT_EQ(error_of(put(root_, "x")), root_ + " is a folder");
}

TEST_F(FilesTest, GetLimitsAndErrors) {
  // 52428800 bytes (50 × 1024 × 1024) is the most get returns; the sparse files keep this cheap.
  EXPECT_EQ(get(sparse("exact", 52428800))->size(), 52428800u);
  std::string over = sparse("over", 52428801);
  EXPECT_EQ(error_of(get(over)), over + " is 50 MB; the most get_file returns is 50 MB");
  EXPECT_EQ(error_of(get(root_)), root_ + " is a folder, not a file");
  EXPECT_EQ(error_of(get(root_ + "/none")), "there is no file at " + root_ + "/none: No such file or directory");
}

TEST_F(FilesTest, EditChecksAndReplaces) {
  std::string path = put_bytes("code.txt", "one two two three\n");
  struct Case {
    std::string name, old_string, new_string;
    bool all;
    std::string expected, after;
  };
  // The cases run in order on one file, and each after is the content the next case starts from.
  // Refusals leave the file unchanged, and replace_all is needed when the string occurs more than
  // once.
  std::vector<Case> cases = {
      {"same strings", "x", "x", false, "old_string and new_string are the same", "one two two three\n"},
      {"both empty", "", "", false, "old_string and new_string are the same", "one two two three\n"},
      {"empty old", "", "x", false, "old_string is empty; to write a whole file, use write", "one two two three\n"},
      {"absent", "four", "4", false,
       "old_string isn't in " + path + "; read the file and copy the text exactly, with its whitespace",
       "one two two three\n"},
      {"not unique", "two", "2", false,
       "old_string occurs 2 times; give more of the surrounding text to make it unique, or set replace_all",
       "one two two three\n"},
      {"unique", "one", "1", false, "ok: Edited " + path + ": replaced 1 occurrence.", "1 two two three\n"},
      {"all of one", "three", "3", true, "ok: Edited " + path + ": replaced 1 occurrence.", "1 two two 3\n"},
      {"all of two", "two", "2", true, "ok: Edited " + path + ": replaced 2 occurrences.", "1 2 2 3\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(edit(path, c.old_string, c.new_string, c.all)), c.expected) << c.name;
    EXPECT_EQ(contents(path), c.after) << c.name;
  }
  std::string letters = put_bytes("letters", "aaa");
  // Occurrences are counted without overlap from the left, so "aa" occurs once in "aaa", and
  // replacing it gives "ba".
  EXPECT_EQ(error_of(edit(letters, "aa", "b", false)), "ok: Edited " + letters + ": replaced 1 occurrence.");
  EXPECT_EQ(contents(letters), "ba");

  std::string bad = put_bytes("bad", "a\xFF");
  // Unlike read, which puts U+FFFD in place of invalid bytes, edit refuses a file that is not
  // valid UTF-8.
  EXPECT_EQ(error_of(edit(bad, "a", "b", false)), "couldn't read " + bad + ": stream did not contain valid UTF-8");
  EXPECT_EQ(error_of(edit(root_ + "/none", "a", "b", false)),
            "couldn't read " + root_ + "/none: No such file or directory");
}

TEST_F(FilesTest, AnEditLeavesAFileThatChangedAfterItWasRead) {
  std::string path = put_bytes("racy.txt", "old text\n");
  // edit takes an optional callback that runs after the file is read and before it is written;
  // each case changes the file in that gap, and edit must notice and leave the file as the change
  // left it.
  const std::string changed = path + " changed while it was being edited; read it again and redo the edit";
  struct Case {
    std::string name;
    std::function<void()> meanwhile;
    std::string after;
  };
  std::vector<Case> cases = {
      {"another file renamed into its place",
       [&] {
         std::string next = put_bytes("racy.next", "a new file\n");
         ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
       },
       "a new file\n"},
      {"written in place", [&] { std::ofstream(path, std::ios::app) << "more\n"; }, "old text\nmore\n"},
      {"removed", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, ""},
  };
  for (const auto& c : cases) {
    // Resets the file, since the case before it replaced, extended or removed it.
    put_bytes("racy.txt", "old text\n");
    EXPECT_EQ(error_of(edit(path, "old", "new", false, c.meanwhile)), changed) << c.name;
    EXPECT_EQ(contents(path), c.after) << c.name;
  }
}

TEST_F(FilesTest, EditTakesNoMoreThanGetFileGives) {
  std::string exact = sparse("exact", 52428800);
  // A file of exactly 50 MB is still read and searched, and its zero bytes hold no "x".
  EXPECT_EQ(error_of(edit(exact, "x", "y", false)),
            "old_string isn't in " + exact + "; read the file and copy the text exactly, with its whitespace");
  std::string over = sparse("over", 52428801);
  EXPECT_EQ(error_of(edit(over, "x", "y", false)),
            over + " is 50 MB; edit works on files of at most 50 MB, so change it with bash, such as sed");
  // The refused file keeps its size, so nothing was written to it.
  struct stat st {};
  ASSERT_EQ(::stat(over.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 52428801);
  std::string huge = sparse("huge", off_t(1) << 30);
  // The size in the message is in whole megabytes: 2^30 bytes prints as 1024 MB.
  EXPECT_EQ(error_of(edit(huge, "x", "y", false)),
            huge + " is 1024 MB; edit works on files of at most 50 MB, so change it with bash, such as sed");
}

}  // namespace
}  // namespace tillerd::files
