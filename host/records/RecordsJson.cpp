/*
 * Reads JSON text into a tree of JsonValue and turns strings and bytes back into JSON and base64
 * text. Parsing is recursive descent with one cursor: Value looks at the next character and hands
 * over to the method for that kind, and Object and Array call Value again for their contents.
 * Numbers stay as text until AsUnsigned converts them. The printing and parsing halves mirror each
 * other, so a string or byte block survives a round trip unchanged.
 */
#include "host/records/RecordsJson.h"

#include <charconv>
#include <cstdio>

#include "host/HostText.h"
#include "winlayer/text.h"

namespace host::records {

namespace {

// Good for one parse, since the cursor and error are not reset. Each method starts at the first
// character of its item and leaves m_pos just behind it. The text is only viewed and must outlive
// the parser.
class Parser {
 public:
  explicit Parser(std::string_view s) : m_s(s) {}

  bool Parse(JsonValue* out, std::string* error) {
    SkipSpace();
    if (!Value(out, 0)) {
      *error = m_error;
      return false;
    }
    SkipSpace();
    if (m_pos != m_s.size()) {
      *error = At("unexpected text after the value");
      return false;
    }
    return true;
  }

 private:
  // Bounds the recursion so that a line of many opening brackets cannot exhaust the stack. The
  // outermost value has depth 0, depth 32 still passes and 33 fails.
  static constexpr int kMaxDepth = 32;

  // Columns count bytes from 1, not characters: m_pos 6 gives column 7, and an é before it counts
  // as two.
  std::string At(const std::string& what) const {
    std::string s = "at column ";
    s += std::to_string(m_pos + 1);
    s += ": ";
    s += what;
    return s;
  }
  bool Fail(const std::string& what) {
    // The first error stays, because it was recorded with the cursor at the place of the trouble.
    if (m_error.empty()) m_error = At(what);
    return false;
  }
  void SkipSpace() {
    while (m_pos < m_s.size() && (m_s[m_pos] == ' ' || m_s[m_pos] == '\t' || m_s[m_pos] == '\r' || m_s[m_pos] == '\n'))
      ++m_pos;
  }
  bool Literal(std::string_view word) {
    // substr shortens itself at the end of the text, so a cut-off "tru" just compares unequal. In
    // "truex" the word matches and the caller then rejects the x.
    if (m_s.substr(m_pos, word.size()) != word) return Fail("unknown word");
    m_pos += word.size();
    return true;
  }

  bool Value(JsonValue* v, int depth) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    if (m_pos >= m_s.size()) return Fail("expected a value");
    char c = m_s[m_pos];
    switch (c) {
      case '{': return Object(v, depth);
      case '[': return Array(v, depth);
      case '"': v->kind = JsonValue::Kind::String; return String(&v->text);
      case 't': v->kind = JsonValue::Kind::Bool; v->boolean = true; return Literal("true");
      case 'f': v->kind = JsonValue::Kind::Bool; v->boolean = false; return Literal("false");
      case 'n': v->kind = JsonValue::Kind::Null; return Literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Number(v);
        return Fail("expected a value");
    }
  }

  bool Object(JsonValue* v, int depth) {
    v->kind = JsonValue::Kind::Object;
    ++m_pos;
    SkipSpace();
    if (m_pos < m_s.size() && m_s[m_pos] == '}') {
      ++m_pos;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (m_pos >= m_s.size() || m_s[m_pos] != '"') return Fail("expected a field name in quotes");
      std::u16string key16;
      if (!String(&key16)) return false;
      std::string key = ToUtf8(key16);
      // Find returns the first match, so a repeated field would otherwise be ignored without
      // notice.
      for (const auto& m : v->members)
        if (m.first == key) return Fail(std::string("field '").append(key).append("' given twice"));
      SkipSpace();
      if (m_pos >= m_s.size() || m_s[m_pos] != ':') return Fail("expected ':'");
      ++m_pos;
      SkipSpace();
      JsonValue member;
      if (!Value(&member, depth + 1)) return false;
      v->members.emplace_back(std::move(key), std::move(member));
      SkipSpace();
      if (m_pos < m_s.size() && m_s[m_pos] == ',') {
        ++m_pos;
        // The loop then insists on another field name, so a comma before the closing brace is an
        // error.
        continue;
      }
      if (m_pos < m_s.size() && m_s[m_pos] == '}') {
        ++m_pos;
        return true;
      }
      return Fail("expected ',' or '}'");
    }
  }

  bool Array(JsonValue* v, int depth) {
    v->kind = JsonValue::Kind::Array;
    ++m_pos;
    SkipSpace();
    if (m_pos < m_s.size() && m_s[m_pos] == ']') {
      ++m_pos;
      return true;
    }
    for (;;) {
      SkipSpace();
      JsonValue item;
      if (!Value(&item, depth + 1)) return false;
      v->items.push_back(std::move(item));
      SkipSpace();
      if (m_pos < m_s.size() && m_s[m_pos] == ',') {
        ++m_pos;
        continue;
      }
      if (m_pos < m_s.size() && m_s[m_pos] == ']') {
        ++m_pos;
        return true;
      }
      return Fail("expected ',' or ']'");
    }
  }

  // Checks only the JSON number syntax and keeps the text, so large 64-bit integers lose no digits
  // to a floating-point type.
  bool Number(JsonValue* v) {
    v->kind = JsonValue::Kind::Number;
    size_t start = m_pos;
    if (m_s[m_pos] == '-') ++m_pos;
    auto digits = [&] {
      size_t from = m_pos;
      while (m_pos < m_s.size() && m_s[m_pos] >= '0' && m_s[m_pos] <= '9') ++m_pos;
      return m_pos > from;
    };
    // A leading 0 stands alone: "012" is read as 0, and the caller then stumbles over the "12".
    if (m_pos < m_s.size() && m_s[m_pos] == '0') {
      ++m_pos;
    } else if (!digits()) {
      return Fail("bad number");
    }
    if (m_pos < m_s.size() && m_s[m_pos] == '.') {
      ++m_pos;
      if (!digits()) return Fail("bad number");
    }
    if (m_pos < m_s.size() && (m_s[m_pos] == 'e' || m_s[m_pos] == 'E')) {
      ++m_pos;
      if (m_pos < m_s.size() && (m_s[m_pos] == '+' || m_s[m_pos] == '-')) ++m_pos;
      if (!digits()) return Fail("bad number");
    }
    v->number.assign(m_s.substr(start, m_pos - start));
    return true;
  }

  bool Hex4(uint32_t* out) {
    // m_pos never passes the end of the text, so this subtraction cannot wrap around.
    if (m_s.size() - m_pos < 4) return Fail("bad \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = m_s[m_pos++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
      else return Fail("bad \\u escape");
    }
    *out = v;
    return true;
  }

  bool String(std::u16string* out) {
    ++m_pos;  // opening quote
    out->clear();
    while (m_pos < m_s.size()) {
      // Made unsigned because bytes of UTF-8 sequences could be negative as char and would then be
      // taken for control characters.
      unsigned char c = static_cast<unsigned char>(m_s[m_pos]);
      if (c == '"') {
        ++m_pos;
        return true;
      }
      if (c < 0x20) return Fail("control character in a string");
      if (c == '\\') {
        if (++m_pos >= m_s.size()) break;
        char e = m_s[m_pos++];
        switch (e) {
          case '"': out->push_back(u'"'); break;
          case '\\': out->push_back(u'\\'); break;
          case '/': out->push_back(u'/'); break;
          case 'b': out->push_back(u'\b'); break;
          case 'f': out->push_back(u'\f'); break;
          case 'n': out->push_back(u'\n'); break;
          case 'r': out->push_back(u'\r'); break;
          case 't': out->push_back(u'\t'); break;
          case 'u': {
            uint32_t unit;
            if (!Hex4(&unit)) return false;
            out->push_back(char16_t(unit));
            break;
          }
          default: return Fail("bad escape in a string");
        }
        continue;
      }
      // A run of plain text up to the next quote, escape or control character.
      size_t end = m_pos;
      while (end < m_s.size() && m_s[end] != '"' && m_s[end] != '\\' && static_cast<unsigned char>(m_s[end]) >= 0x20)
        ++end;
      std::u16string run;
      if (!winlayer::Utf8ToUtf16(m_s.substr(m_pos, end - m_pos), run)) {
        // Moves the cursor so that the reported column is that of the bad bytes, not the start of
        // the run.
        m_pos = FirstMalformed(m_s.substr(0, end), m_pos);
        return Fail("text is not UTF-8");
      }
      *out += run;
      m_pos = end;
    }
    return Fail("string without its closing quote");
  }

  // Where the malformed sequence of text[from, end) begins: after the
  // longest prefix that ends between characters and converts.
  static size_t FirstMalformed(std::string_view text, size_t from) {
    std::u16string scratch;
    size_t good = from;
    for (size_t at = from + 1; at <= text.size(); ++at) {
      const bool bBoundary = at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
      if (!bBoundary) continue;
      if (!winlayer::Utf8ToUtf16(text.substr(from, at - from), scratch)) break;
      good = at;
    }
    return good;
  }

  std::string_view m_s;
  size_t m_pos = 0;
  std::string m_error;
};

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Also null for values that are not objects, as their members are empty. The pointer goes into
// members and is valid only while that vector is unchanged.
const JsonValue* JsonValue::Find(std::string_view key) const {
  for (const auto& m : members)
    if (m.first == key) return &m.second;
  return nullptr;
}

// Earlier contents of out are discarded first. After a failure it may hold the part read so far
// and should not be used.
bool ParseJson(std::string_view text, JsonValue* out, std::string* error) {
  *out = JsonValue{};
  return Parser(text).Parse(out, error);
}

std::optional<uint64_t> AsUnsigned(const JsonValue& v, uint64_t max) {
  if (v.kind != JsonValue::Kind::Number) return std::nullopt;
  uint64_t n = 0;
  const char* begin = v.number.data();
  const char* end = begin + v.number.size();
  auto r = std::from_chars(begin, end, n);
  // The whole text must be consumed: "1e3" and "1.0" stop early, "-1" does not start, and a value
  // beyond 64 bits sets an error code.
  if (r.ec != std::errc() || r.ptr != end || n > max) return std::nullopt;
  return n;
}

std::string JsonString(std::u16string_view s) {
  std::string out = "\"";
  char esc[8];
  for (size_t i = 0; i < s.size();) {
    const winlayer::Utf16Step step = winlayer::NextUtf16(s, i);
    i += step.units;
    switch (step.cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (step.cp < 0x20 || step.lone) {
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(step.cp));
      out += esc;
    } else {
      winlayer::AppendUtf8(out, step.cp);
    }
  }
  out += "\"";
  return out;
}

std::string Base64Encode(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < size; i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One byte left gives two characters and two pads: 4D is split into 19 and 16, hence "TQ==".
  if (size - i == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (size - i == 2) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Strict: no whitespace and no missing padding. Empty text is valid and gives no bytes. After a
// false result, out may hold the groups decoded so far.
bool Base64Decode(std::u16string_view text, std::vector<uint8_t>* out) {
  out->clear();
  if (text.size() % 4 != 0) return false;
  out->reserve(text.size() / 4 * 3);
  auto value = [](char16_t c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts only in the last group; an = anywhere else reaches value() and fails there.
    // "TQ==" has pad 2 and yields the byte 4D, while "TR==" has a leftover bit set and is refused
    // below.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    int v[4];
    for (int k = 0; k < 4 - pad; ++k)
      if ((v[k] = value(text[i + size_t(k)])) < 0) return false;
    for (int k = 4 - pad; k < 4; ++k) v[k] = 0;
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Padding bits must be zero, so each text has one decoding and one encoding.
    if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF))) return false;
    out->push_back(uint8_t(n >> 16));
    if (pad < 2) out->push_back(uint8_t(n >> 8));
    if (pad < 1) out->push_back(uint8_t(n));
  }
  return true;
}

}  // namespace host::records
