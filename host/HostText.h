// Text helpers of the host: identifiers in registry form and UTF-16 to UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "winlayer/wintypes.h"

namespace host {

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper-case hex.
std::string FormatGuid(const GUID& guid);
// Accepts the registry form with or without braces; case-insensitive.
std::optional<GUID> ParseGuid(std::string_view text);

// Unpaired surrogates become U+FFFD.
std::string ToUtf8(std::u16string_view text);
std::string ToUtf8(const WCHAR* text);  // null gives ""
// A title or class name for a one-line list: control characters become spaces.
std::string OneLineUtf8(std::u16string_view text);

// 0x01000001 -> "1.0.0.1"
std::string FormatModuleVersion(DWORD dwVersion);

}  // namespace host
