// Reading back what the record file writer writes: one sample as a typed
// record, and the room name inside a format block. Header-only, so that the
// host's records command and the tests read records without the module.
#pragma once

#include <cstddef>
#include <string>

#include "WRecordFile/IRecordFileWriter.h"

namespace wrecordfile {

struct DecodedRecord {
  BYTE type = 0;
  DWORD value = 0;        // types 1 and 2
  BYTE flag = 0;          // types 1 and 2
  DWORD values[3] = {};   // type 4
  const BYTE* pData = nullptr;  // types 1, 2, 3, 5 and 6: into the sample
  size_t cbData = 0;
  std::u16string text;    // type 4, without its terminator
};

inline DWORD ReadLe32(const BYTE* p) {
  return DWORD(p[0]) | (DWORD(p[1]) << 8) | (DWORD(p[2]) << 16) | (DWORD(p[3]) << 24);
}

// False when the bytes are not a record of the type their first byte names:
// too short for its header, or a text without its terminator, of an odd
// length, or holding a 0 character, none of which the writer writes.
inline bool DecodeRecord(const BYTE* p, size_t cb, DecodedRecord* pRecord) {
  if (cb == 0) return false;
  DecodedRecord r;
  r.type = p[0];
  switch (r.type) {
    case kRecordType1:
    case kRecordType2:
      if (cb < kRecordValueFlagHeaderSize) return false;
      r.value = ReadLe32(p + 1);
      r.flag = p[5];
      r.pData = p + kRecordValueFlagHeaderSize;
      r.cbData = cb - kRecordValueFlagHeaderSize;
      break;
    case kRecordType3:
    case kRecordType5:
    case kRecordType6:
      r.pData = p + kRecordDataHeaderSize;
      r.cbData = cb - kRecordDataHeaderSize;
      break;
    case kRecordType4: {
      if (cb < kRecordTextHeaderSize + 2 || (cb - kRecordTextHeaderSize) % 2 != 0 || p[cb - 1] != 0 || p[cb - 2] != 0)
        return false;
      for (int i = 0; i < 3; ++i) r.values[i] = ReadLe32(p + 1 + 4 * i);
      for (size_t i = kRecordTextHeaderSize; i + 2 < cb; i += 2) {
        const char16_t c = char16_t(p[i] | (p[i + 1] << 8));
        if (c == 0) return false;
        r.text.push_back(c);
      }
      break;
    }
    default: return false;
  }
  *pRecord = std::move(r);
  return true;
}

// The room name of a format block: from its offset up to the 0 character or
// the block's end.
inline std::u16string FormatBlockRoomName(const BYTE* pBlock, size_t cbBlock) {
  std::u16string name;
  for (size_t off = kFormatBlockRoomNameOffset; off + 2 <= cbBlock; off += 2) {
    const char16_t c = char16_t(pBlock[off] | (pBlock[off + 1] << 8));
    if (c == 0) break;
    name.push_back(c);
  }
  return name;
}

}  // namespace wrecordfile
