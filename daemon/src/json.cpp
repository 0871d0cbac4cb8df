/*
 * Wraps nlohmann's JSON for the daemon: writing replaces bad UTF-8 instead of throwing, and
 * parsing goes through a SAX builder fed by a counting iterator. The iterator advances a shared
 * Position as the lexer takes characters, and the builder reads that same Position when it meets a
 * repeated key, so the error can say where it stands. at_pointer turns a missing path or a
 * malformed pointer into one shared null value.
 */
#include "json.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace tillerd::json {

std::string compact(const Json& value) {
  // An indent of -1 writes everything on one line with no breaks.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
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
  // Equality compares only the address, so the end iterator, which carries no Position, still
  // matches the counting one.
  bool operator==(const Counting& other) const { return at_ == other.at_; }
  bool operator!=(const Counting& other) const { return at_ != other.at_; }

 private:
  const char* at_ = nullptr;
  Position* position_ = nullptr;
};

// Builds the value like nlohmann's DOM parser, but stops at a repeated key.
class Builder : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(const Position& position) : position_(position) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    // The new object is placed in its parent first and its address pushed, so its members are
    // written straight into it.
    Json* at = put_container(Json::object());
    stack_.push_back(at);
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    // Each open object has its own key set, so the same name in sibling or nested objects is
    // allowed; only a repeat within one object stops the parse.
    if (!keys_.back().insert(k).second) {
      error_ = Error(fmt::format("duplicate field `{}` at line {} column {}", k, position_.line,
                                 position_.column));
      return false;
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    stack_.push_back(put_container(Json::array()));
    // Arrays get an unused key set too, keeping keys_ one-to-one with stack_ so that both end
    // callbacks can pop both.
    keys_.emplace_back();
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = Error(syntax_message(e.what()));
    return false;
  }

  Json root;
  std::optional<Error> error_;

 private:
  // The first value becomes the root; later values go to the end of the open array or under the
  // last key read in the open object. SAX order adds nothing else to a parent while its child is
  // open, so the returned pointer stays valid until that child closes.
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
    // Everything up to and including the first "] " is dropped; a text without it is kept whole.
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
    return std::string(what);
  }

  const Position& position_;
  std::vector<Json*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string key_;
};

}  // namespace

Result<Json> parse(std::string_view text) {
  Position position;
  Builder builder(position);
  Counting first(text.data(), &position);
  Counting last(text.data() + text.size(), nullptr);
  // The final true is the strict flag, which rejects anything but white space after the value.
  bool ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok || builder.error_) {
    // A builder error is preferred, since it carries the position or nlohmann's own message;
    // otherwise a generic message is returned.
    return builder.error_ ? *builder.error_ : Error("invalid JSON");
  }
  return std::move(builder.root);
}

const Json& at_pointer(const Json& value, std::string_view pointer) {
  // One static null is returned for every miss, so callers get a reference that outlives the call.
  static const Json none;
  try {
    Json::json_pointer p{std::string(pointer)};
    // contains() is checked first so that a missing path gives null rather than an exception from
    // at().
    if (!value.contains(p)) return none;
    return value.at(p);
  } catch (const Json::exception&) {
    return none;
  }
}

}  // namespace tillerd::json
