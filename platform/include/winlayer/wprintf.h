// Wide printf family with Windows semantics in a UTF-16 format:
//   %s  wide string (const WCHAR*)         %S  narrow string (const char*, UTF-8)
//   %hs narrow, %ls/%ws wide               %c  WCHAR (promoted int), %C/%hc narrow char
//   %d %i %u %x %X %o with h, hh, l (32-bit, as on Windows), ll, I64, I32, I, z, j, t
//   %p  pointer as zero-padded upper-case hex of pointer width
//   %f %F %e %E %g %G %a %A  through the C library
//   %n  not supported (consumes its argument, writes nothing)
// flags "- + 0 space #", width and precision including '*'. A null string
// pointer prints "(null)". An unknown conversion is copied as it stands.
//
// Buffer rule: a call never writes more than `count` WCHARs and, when count > 0,
// always leaves the buffer terminated. The result is the number of WCHARs written
// without the terminator, or -1 when the text (plus terminator) did not fit; the
// buffer then holds the first count-1 WCHARs of it. This differs from the Windows
// _vsnwprintf only in that a cut text is still terminated.
#pragma once

#include <cstdarg>
#include <string>

#include "winlayer/wintypes.h"

WINLAYER_API int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args);
WINLAYER_API int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...);
// Length the text would have, without the terminator.
WINLAYER_API int _vscwprintf(const WCHAR* format, va_list args);
WINLAYER_API int _scwprintf(const WCHAR* format, ...);

namespace winlayer {

// Formats into a string of any length.
__attribute__((visibility("default"))) std::u16string FormatWideV(const WCHAR* format, va_list args);
__attribute__((visibility("default"))) std::u16string FormatWide(const WCHAR* format, ...);

}  // namespace winlayer
