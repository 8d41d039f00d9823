// ASF object identifiers and layout constants shared by the writer and the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "winlayer/asf_reader.h"
#include "winlayer/wintypes.h"
#include "winlayer/wmf.h"

namespace winlayer::asf {

// Top-level and header objects
inline constexpr GUID kHeaderObject = {0x75B22630, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};
inline constexpr GUID kDataObject = {0x75B22636, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};
inline constexpr GUID kFileProperties = {0x8CABDCA1, 0xA947, 0x11CF, {0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
inline constexpr GUID kStreamProperties = {0xB7DC0791, 0xA9B7, 0x11CF, {0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
inline constexpr GUID kHeaderExtension = {0x5FBF03B5, 0xA92E, 0x11CF, {0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
inline constexpr GUID kReserved1 = {0xABD3D211, 0xA9BA, 0x11CF, {0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
inline constexpr GUID kContentDescription = {0x75B22633, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};
inline constexpr GUID kExtendedContentDescription = {0xD2D0A440, 0xE307, 0x11D2, {0x97, 0xF0, 0x00, 0xA0, 0xC9, 0x5E, 0xA8, 0x50}};
inline constexpr GUID kStreamBitrateProperties = {0x7BF875CE, 0x468D, 0x11D1, {0x8D, 0x82, 0x00, 0x60, 0x97, 0xC9, 0xA2, 0xB2}};
inline constexpr GUID kExtendedStreamProperties = {0x14E6A5CB, 0xC672, 0x4332, {0x83, 0x99, 0xA9, 0x69, 0x52, 0x06, 0x5B, 0x5A}};
inline constexpr GUID kLanguageList = {0x7C4346A9, 0xEFE0, 0x4BFC, {0xB2, 0x29, 0x39, 0x3E, 0xDE, 0x41, 0x5C, 0x85}};

// Stream types and error correction
inline constexpr GUID kAudioMedia = {0xF8699E40, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
inline constexpr GUID kVideoMedia = {0xBC19EFC0, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
inline constexpr GUID kCommandMedia = {0x59DACFC0, 0x59E6, 0x11D0, {0xA3, 0xAC, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6}};
inline constexpr GUID kBinaryMedia = {0x3AFB65E2, 0x47EF, 0x40F2, {0xAC, 0x2C, 0x70, 0xA9, 0x0D, 0x71, 0xD3, 0x43}};
inline constexpr GUID kNoErrorCorrection = {0x20FB5700, 0x5B55, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};

// Payload extension that carries a sample's own 64-bit time in 100-ns units,
// so times survive exactly instead of at the millisecond presentation time.
inline constexpr GUID kSampleTimeExtension = {0xA1ACB4FD, 0x8F5E, 0x4F42, {0x9C, 0x19, 0x9B, 0x0C, 0x5E, 0x68, 0xBD, 0xDD}};

// File properties flags
inline constexpr uint32_t kFlagBroadcast = 0x01;  // size and count fields are not final
inline constexpr uint32_t kFlagSeekable = 0x02;

// Extended content description value types
enum : uint16_t { kValueString = 0, kValueBytes = 1, kValueBool = 2, kValueDword = 3, kValueQword = 4, kValueWord = 5 };

// The Windows format blocks that audio and video media types carry, as they
// lie in a format block and in a stream's type-specific data: a WAVEFORMATEX
// (18 bytes on the wire, which its padded sizeof is not) followed by cbSize
// extra bytes; a VIDEOINFOHEADER whose BITMAPINFOHEADER and its colour data
// run to the end of the block.
inline constexpr size_t kWaveFormatExtraSizeAt = offsetof(WAVEFORMATEX, cbSize);
inline constexpr size_t kWaveFormatSize = offsetof(WAVEFORMATEX, cbSize) + sizeof(WORD);
inline constexpr size_t kVideoInfoBitmapAt = offsetof(WMVIDEOINFOHEADER, bmiHeader);
static_assert(kWaveFormatExtraSizeAt == 16 && kWaveFormatSize == 18 && kVideoInfoBitmapAt == 48);

inline constexpr uint32_t kObjectHeaderSize = 24;  // GUID + 64-bit size
inline constexpr uint32_t kDataObjectHeaderSize = 50;

// Data packet layout written by our packetiser: error correction (3 bytes),
// length-type flags, property flags, padding length (WORD), send time
// (DWORD), duration (WORD), payload flags; then per payload: stream number,
// media object number (BYTE), offset into object (DWORD), replicated data
// length (BYTE), replicated data (object size, presentation time, sample
// time extension), payload length (WORD).
inline constexpr uint8_t kErrorCorrectionFlags = 0x82;
inline constexpr uint8_t kLengthTypeFlags = 0x11;     // multiple payloads, padding length as WORD
inline constexpr uint8_t kPropertyFlags = 0x5D;       // replicated BYTE, offset DWORD, object number BYTE, stream BYTE
inline constexpr uint8_t kPayloadLengthTypeWord = 0x80;
inline constexpr uint32_t kPacketHeaderSize = 14;
inline constexpr uint32_t kReplicatedDataSize = 16;
inline constexpr uint32_t kPayloadOverhead = 1 + 1 + 4 + 1 + kReplicatedDataSize + 2;
inline constexpr uint32_t kMaxPayloadsPerPacket = 63;
inline constexpr uint32_t kMinPacketSize = kPacketHeaderSize + kPayloadOverhead + 1;
inline constexpr uint32_t kMaxPacketSize = 65535;

inline void PutU8(std::vector<uint8_t>& v, uint8_t x) { v.push_back(x); }
inline void PutU16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
inline void PutU32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
inline void PutU64(std::vector<uint8_t>& v, uint64_t x) {
  for (int i = 0; i < 8; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
inline void PutGuid(std::vector<uint8_t>& v, const GUID& g) {
  PutU32(v, g.Data1);
  PutU16(v, g.Data2);
  PutU16(v, g.Data3);
  v.insert(v.end(), g.Data4, g.Data4 + 8);
}
inline void PutBytes(std::vector<uint8_t>& v, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  v.insert(v.end(), b, b + n);
}
inline void SetU16(uint8_t* p, uint16_t x) {
  p[0] = uint8_t(x);
  p[1] = uint8_t(x >> 8);
}
inline void SetU32(uint8_t* p, uint32_t x) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(x >> (8 * i));
}
inline void SetU64(uint8_t* p, uint64_t x) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(x >> (8 * i));
}
inline uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t GetU64(const uint8_t* p) { return uint64_t(GetU32(p)) | (uint64_t(GetU32(p + 4)) << 32); }
inline GUID GetGuid(const uint8_t* p) {
  GUID g;
  g.Data1 = GetU32(p);
  g.Data2 = GetU16(p + 4);
  g.Data3 = GetU16(p + 6);
  std::memcpy(g.Data4, p + 8, 8);
  return g;
}

// A media type as the layer stores it: the WM_MEDIA_TYPE fields with an owned
// format block; the reader hands out the same record.
using MediaType = AsfMediaType;

// One stream of a header as the writer lays it out.
struct StreamDescription {
  uint16_t number = 0;
  MediaType mediaType;
  std::u16string name;
  uint32_t bitrate = 0;
  uint32_t bufferWindow = 0;  // milliseconds
  bool reliable = false;
};

// One header attribute (stream 0); value bytes as the SDK hands them over.
struct Attribute {
  std::u16string name;
  uint32_t type = 1;  // WMT_ATTR_DATATYPE
  std::vector<uint8_t> value;
};

}  // namespace winlayer::asf
