// The small JSON subset that `radidido records` reads and prints: one object
// a line, with strings, integers, arrays, true/false/null; and base64.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::records {

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string number;    // the number's text as written
  std::u16string text;   // strings in UTF-16; \u escapes may leave lone surrogates
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;  // in order, keys in UTF-8

  const JsonValue* Find(std::string_view key) const;
};

// Parses one JSON value that fills the whole text (whitespace around allowed).
// False with a short reason ("at column 7: expected ':'").
bool ParseJson(std::string_view text, JsonValue* out, std::string* error);

// A number's text as an unsigned integer no greater than max.
std::optional<uint64_t> AsUnsigned(const JsonValue& v, uint64_t max);

// A JSON string literal (quotes included): UTF-8 for well-formed text, \uXXXX
// for control characters and lone surrogates, so that parsing it gives the
// same UTF-16 back.
std::string JsonString(std::u16string_view text);

std::string Base64Encode(const uint8_t* data, size_t size);
// Standard alphabet with padding; false on any other character or bad padding.
bool Base64Decode(std::u16string_view text, std::vector<uint8_t>* out);

}  // namespace host::records
