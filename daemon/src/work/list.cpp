// The six work tools as the agent sees them in tools/list. The names and
// argument keys are those the dispatch and the argument records read; the
// descriptions are all the documentation the agent gets.
#include <fmt/format.h>

#include "work/dispatch.hpp"

namespace tillerd::work {
namespace {

// The shared description of file_path for read, put_file and get_file; write and edit declare
// file_path without one.
constexpr const char* file_path_description = "Absolute, starting with ~, or relative to the shell's working folder.";

// A JSON Schema property of the given type, with "description" only when one is passed; for
// example, property("integer") yields {"type":"integer"}.
Json property(const char* type, std::optional<std::string> description = std::nullopt) {
  Json p = {{"type", type}};
  if (description) p["description"] = *description;
  return p;
}

// Every tool's schema is an object that refuses keys it doesn't name ("additionalProperties"
// false), with `required` listing the keys a call must carry. Tools that aren't read-only get no
// "annotations" key at all.
Json tool(const char* name, std::string description, Json properties, Json required, bool read_only) {
  Json t = {
      {"name", name},
      {"description", std::move(description)},
      {"inputSchema",
       {{"type", "object"},
        {"required", std::move(required)},
        {"additionalProperties", false},
        {"properties", std::move(properties)}}},
  };
  if (read_only) t["annotations"] = {{"readOnlyHint", true}};
  return t;
}

}  // namespace

// The opening sentence is formatted into the rest, so the text reads "Runs a command as the
// computer's user, in its shell, and answers its exit code…". list receives this text as its
// `bash` argument rather than building it.
std::string bash_description() {
  return fmt::format(
      "{} and answers its exit code and output (stdout and stderr together). It runs in a terminal of yours, named "
      "in the answer, that people can watch and take over; commands in one terminal share its shell, so a folder or "
      "variable carries to the next. The working folder starts at the home folder. A timeout never stops a command: "
      "one still running is answered with its terminal, where it goes on, for terminal_wait, terminal_read, and "
      "terminal_send to wait on, read, or stop. Long output keeps its start and end.",
      "Runs a command as the computer's user, in its shell,");
}

Json list(const std::string& bash) {
  // The schema bounds timeout to 0 through 600000 milliseconds; the description tells the agent
  // that the command keeps running past it.
  Json timeout = property("integer", "Milliseconds to wait for it to finish; it keeps running after. Default 120000.");
  timeout["minimum"] = 0;
  timeout["maximum"] = 600000;
  // Shared by read's offset and limit, which must be at least 1 because lines are numbered from 1.
  Json positive = property("integer");
  positive["minimum"] = 1;

  // The order is bash, read, write, put_file, get_file, edit. Machine::tools appends the terminal
  // tools after these.
  Json tools = Json::array();
  tools.push_back(tool("bash", bash,
                       {{"command", property("string")},
                        {"timeout", timeout},
                        {"terminal", property("string",
                                              "A terminal of yours to run it in, keeping that shell's folder and "
                                              "environment, as an activated virtualenv. By default your own, or a "
                                              "new one when yours is busy.")},
                        {"description", property("string", "What the command does, in a few words, for whoever watches.")}},
                       {"command"}, false));
  // read and get_file are the only two of the six passed read_only true, so only they carry
  // "readOnlyHint".
  tools.push_back(tool("read",
                       "Reads a file: its lines numbered from 1, 2000 at a time unless you say (offset is the first "
                       "line). An image comes back as the picture itself, and a PDF as its text.",
                       {{"file_path", property("string", file_path_description)}, {"offset", positive}, {"limit", positive}},
                       {"file_path"}, true));
  tools.push_back(tool("write", "Writes a whole file, replacing what it held and making its folders.",
                       {{"file_path", property("string")}, {"content", property("string")}}, {"file_path", "content"},
                       false));
  // put_file and get_file move raw bytes as base64 for the host, while write and read handle text
  // for the agent; each description points to the other tool.
  tools.push_back(tool("put_file",
                       "Writes a file's bytes, given as base64, replacing what it held and making its folders, and "
                       "answers its path and size. The host uses it to move files' bytes onto the computer, such as "
                       "a person's upload. To write text, use write.",
                       {{"file_path", property("string", file_path_description)},
                        {"data", property("string", "The bytes, as standard base64.")}},
                       {"file_path", "data"}, false));
  tools.push_back(tool("get_file",
                       "Reads a file's bytes, up to 50 MB, and answers its path, size, and bytes as base64 in "
                       "structured content. The host uses it to move files' bytes off the computer and back, such as "
                       "to keep one as a stored file. To read a file yourself, use read.",
                       {{"file_path", property("string", file_path_description)}}, {"file_path"}, true));
  tools.push_back(tool("edit",
                       "Replaces exact text in a file: old_string must occur once, with its whitespace, unless "
                       "replace_all replaces every occurrence. Read the file first.",
                       {{"file_path", property("string")},
                        {"old_string", property("string")},
                        {"new_string", property("string")},
                        {"replace_all", property("boolean")}},
                       {"file_path", "old_string", "new_string"}, false));
  // A JSON array of the six definitions, in the order pushed.
  return tools;
}

}  // namespace tillerd::work
