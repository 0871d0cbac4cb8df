/*
 * Writes and reads the daemon's JSON values on top of nlohmann. compact uses a hand-written walk
 * only when some object in the tree has repeated keys, so that those keys come out twice. parse
 * runs nlohmann's SAX parser over Counting iterators that keep a shared Position up to date.
 * Builder assembles the value from the callbacks, noting repeats and refusing deep nesting at that
 * position.
 */
#include "json.hpp"

#include <fmt/format.h>

#include <vector>

namespace tillerd::json {
namespace {

constexpr auto replace = Json::error_handler_t::replace;

// Walks the whole tree; one repeat anywhere sends compact down the slower path.
bool has_repeats(const Json& value) {
  if (value.is_object()) {
    if (!repeated(value).empty()) return true;
    for (const auto& [key, item] : value.items()) {
      if (has_repeats(item)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (has_repeats(item)) return true;
    }
  }
  return false;
}

bool is_repeated(const Json& object, const std::string& key) {
  for (const auto& repeat : repeated(object)) {
    if (repeat.key == key) return true;
  }
  return false;
}

// Writes compactly, a repeated key twice (with its last value each time).
void write_compact(std::string& out, const Json& value) {
  if (!has_repeats(value)) {
    out += value.dump(-1, ' ', false, replace);
    return;
  }
  bool first = true;
  auto comma = [&] {
    if (!first) out += ',';
    first = false;
  };
  if (value.is_object()) {
    out += '{';
    for (const auto& [key, item] : value.items()) {
      // The map keeps one value per key, so a repeated key writes its last value twice:
      // {"a":1,"a":2} parses to a=2 and writes back as {"a":2,"a":2}, which parses with "a"
      // repeated again.
      for (int times = is_repeated(value, key) ? 2 : 1; times > 0; --times) {
        comma();
        out += Json(key).dump(-1, ' ', false, replace);
        out += ':';
        write_compact(out, item);
      }
    }
    out += '}';
  } else {
    out += '[';
    for (const auto& item : value) {
      comma();
      write_compact(out, item);
    }
    out += ']';
  }
}

}  // namespace

std::string compact(const Json& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

std::string pretty(const Json& value) { return value.dump(2, ' ', false, replace); }

const std::vector<Repeat>& repeated(const Json& value) {
  static const std::vector<Repeat> none;
  if (!value.is_object()) return none;
  return value.get_ref<const Json::object_t&>().repeated;
}

namespace {

// Counts the characters the lexer has taken, and the lines among them, so an
// error found in a SAX callback can name where the parser stands.
struct Position {
  size_t line = 1;
  size_t column = 0;
};

class Counting {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  Counting() = default;
  Counting(const char* at, Position* position) : at_(at), position_(position) {}

  reference operator*() const { return *at_; }
  // Every advance of the lexer passes through here; a newline starts a new line at column 0, and
  // anything else adds one to the column.
  Counting& operator++() {
    if (position_) {
      if (*at_ == '\n') {
        ++position_->line;
        position_->column = 0;
      } else {
        ++position_->column;
      }
    }
    ++at_;
    return *this;
  }
  Counting operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  // Only positions are compared, so the end iterator, which has no Position, still ends the
  // counting one.
  bool operator==(const Counting& other) const { return at_ == other.at_; }
  bool operator!=(const Counting& other) const { return at_ != other.at_; }

 private:
  const char* at_ = nullptr;
  Position* position_ = nullptr;
};

// Builds the value like nlohmann's DOM parser, noting repeated keys, and
// stops at nesting deeper than the limit.
class Builder : public nlohmann::json_sax<Json> {
 public:
  // Position is held by reference; parse owns it and the lexer's iterator moves it, so errors and
  // repeats read where the parser stands now.
  Builder(const Position& position, size_t depth_limit) : position_(position), depth_limit_(depth_limit) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    if (too_deep()) return false;
    stack_.push_back(put_container(Json::object()));
    return true;
  }
  bool key(string_t& k) override {
    auto& members = stack_.back()->get_ref<Json::object_t&>();
    // Only the first repeat of a key is noted, so a key given three times gives one Repeat.
    if (members.contains(k) && !is_repeated(*stack_.back(), k)) {
      members.repeated.push_back(Repeat{k, position_.line, position_.column});
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (too_deep()) return false;
    stack_.push_back(put_container(Json::array()));
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = Error(syntax_message(e.what()));
    return false;
  }

  Json root;
  std::optional<Error> error_;

 private:
  // Depth is the stack of open containers: with a limit of 512, the 512th nested one opens at a
  // depth of 511 and the 513th is refused; returning false stops the parse.
  bool too_deep() {
    if (stack_.size() < depth_limit_) return false;
    error_ = Error(fmt::format("nested deeper than {} levels at line {} column {}", depth_limit_, position_.line,
                               position_.column));
    return true;
  }
  Json* put_container(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // In an object the slot for key_ is assigned, so a repeated key's later value replaces the
    // earlier one.
    auto& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(Json value) {
    put_container(std::move(value));
    return true;
  }

  // nlohmann's text is "[json.exception.parse_error.101] parse error at line 1,
  // column 5: syntax error while parsing value - invalid literal; last read: 'tru'";
  // keep what it says and where, without the bracketed code.
  std::string syntax_message(std::string_view what) const {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
    return std::string(what);
  }

  const Position& position_;
  size_t depth_limit_;
  std::vector<Json*> stack_;
  std::string key_;
};

}  // namespace

Result<Json> parse(std::string_view text, size_t depth_limit) {
  Position position;
  Builder builder(position, depth_limit);
  Counting first(text.data(), &position);
  Counting last(text.data() + text.size(), nullptr);
  // Strict mode makes anything but white space after the value an error. A stop from parse_error
  // or too_deep leaves error_ set; any other failure gets the plain message.
  bool ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok || builder.error_) {
    return builder.error_ ? *builder.error_ : Error("invalid JSON");
  }
  return std::move(builder.root);
}

const Json& at_pointer(const Json& value, std::string_view pointer) {
  static const Json none;
  try {
    // Building the pointer throws on malformed text, and contains is checked first so that at is
    // not asked for a missing path; either way the shared null is returned.
    Json::json_pointer p{std::string(pointer)};
    if (!value.contains(p)) return none;
    return value.at(p);
  } catch (const Json::exception&) {
    return none;
  }
}

}  // namespace tillerd::json
