/*
 * Turns GUIDs, UTF-16 text and packed version numbers into printable strings, and reads GUIDs
 * back. The functions keep no state, and ParseGuid accepts what FormatGuid writes.
 */
#include "host/HostText.h"

#include <cstdio>

#include "winlayer/text.h"

namespace host {

std::string FormatGuid(const GUID& g) {
  // Room for 38 characters and the terminator. The fixed widths keep leading zeros, so a Data1 of
  // 0x1A prints as 0000001A.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::optional<GUID> ParseGuid(std::string_view text) {
  // Braces come off only as a pair; the bare 36 characters are accepted too.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  uint8_t bytes[16];
  int n = 0;
  for (size_t i = 0; i < text.size();) {
    // The digit groups between the dashes have even lengths, so a pair never crosses a dash and
    // the 32 digits fill exactly 16 bytes.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int v = 0;
    for (int k = 0; k < 2; ++k, ++i) {
      char c = text[i];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    bytes[n++] = static_cast<uint8_t>(v);
  }
  GUID g;
  g.Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  return g;
}

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  winlayer::Utf16ToUtf8(text, out, winlayer::TextErrors::Replace);
  return out;
}

std::string ToUtf8(const WCHAR* text) { return text ? ToUtf8(std::u16string_view(text)) : std::string(); }

std::string OneLineUtf8(std::u16string_view text) {
  std::string out = ToUtf8(text);
  // Bytes of multi-byte UTF-8 characters are 0x80 or more and stay untouched. A CR LF pair gives
  // two spaces.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return out;
}

std::string FormatModuleVersion(DWORD v) {
  // One byte per part, highest first: 0x01020304 gives 1.2.3.4.
  return std::to_string((v >> 24) & 0xFF) + "." + std::to_string((v >> 16) & 0xFF) + "." +
         std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

}  // namespace host
