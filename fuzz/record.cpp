// Records read from JSON texts, through the ground's JSON reader: the
// holder's request (optional fields, unknown keys ignored, the array form)
// and a strict record with a field of every kind (unknown keys refused).
// A value the reader takes writes out compactly and reads back the same,
// repeated keys included; a record the reader takes answers every getter of
// its fields without failing.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "json.hpp"
#include "record.hpp"

using namespace tillerd;

namespace {

using record::Kind;

const record::Shape request{
    "struct Request", {{"id", Kind::u64, false}, {"method", Kind::text}, {"params", Kind::any, false}}};

const record::Shape every_kind{"struct EveryKind",
                               {{"text", Kind::text},
                                {"u64", Kind::u64, false},
                                {"u32", Kind::u32, false},
                                {"u16", Kind::u16, false},
                                {"i64", Kind::i64, false},
                                {"flag", Kind::boolean, false},
                                {"any", Kind::any, false}},
                               true,
                               true};

void read_all(const record::Fields& fields, const record::Shape& shape) {
  for (const auto& field : shape.fields) {
    switch (field.kind) {
      case Kind::text: {
        auto value = fields.optional_text(field.name);
        FUZZ_CHECK(value.has_value() == fields.has(field.name));
        break;
      }
      case Kind::u64:
      case Kind::u32:
      case Kind::u16: {
        auto value = fields.optional_u64(field.name);
        if (value && field.kind == Kind::u32) FUZZ_CHECK(*value <= UINT32_MAX);
        if (value && field.kind == Kind::u16) FUZZ_CHECK(*value <= UINT16_MAX);
        break;
      }
      case Kind::i64: fields.optional_i64(field.name); break;
      case Kind::boolean: fields.optional_boolean(field.name); break;
      case Kind::any: fields.any(field.name); break;
    }
    if (field.required) FUZZ_CHECK(fields.has(field.name));
  }
}

void same_repeats(const Json& a, const Json& b) {
  // The written text gives keys in sorted order, so repeats come in that order.
  auto keys = [](const Json& value) {
    std::vector<std::string> out;
    for (const auto& repeat : json::repeated(value)) out.push_back(repeat.key);
    std::sort(out.begin(), out.end());
    return out;
  };
  FUZZ_CHECK(keys(a) == keys(b));
  if (a.is_object()) {
    for (const auto& [key, item] : a.items()) same_repeats(item, b.at(key));
  } else if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i) same_repeats(a[i], b[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto value = json::parse(text)) {
    auto again = json::parse(json::compact(*value));
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *value);
    same_repeats(*value, *again);
  }

  for (const auto* shape : {&request, &every_kind}) {
    if (auto fields = record::parse(text, *shape)) read_all(*fields, *shape);
  }
  return 0;
}
