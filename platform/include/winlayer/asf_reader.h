// Reads an ASF file: its file properties, streams (type, name, media type with
// format block), header attributes, and each stream's samples in order with
// their times and bytes. Every length is checked against the file, so a
// truncated or damaged file ends the reading with an error, never a crash.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "winlayer/wintypes.h"
#include "winlayer/wmf.h"

namespace winlayer {

struct AsfMediaType {
  GUID majortype{};
  GUID subtype{};
  bool bFixedSizeSamples = false;
  bool bTemporalCompression = false;
  uint32_t lSampleSize = 0;
  GUID formattype{};
  std::vector<uint8_t> format;
};

struct AsfStream {
  uint16_t number = 0;
  GUID streamType{};          // the ASF stream type (audio, video, command, binary media...)
  std::u16string name;        // from the extended stream properties, empty when absent
  AsfMediaType mediaType;     // as the Windows Media SDK would report it
  uint32_t bitrate = 0;
  uint32_t bufferWindow = 0;  // milliseconds
  bool reliable = false;
  uint32_t maxObjectSize = 0;
  bool hasExactTimes = false; // samples carry their 64-bit time beside the millisecond one
};

struct AsfAttribute {
  std::u16string name;
  WMT_ATTR_DATATYPE type = WMT_TYPE_STRING;
  std::vector<uint8_t> value;
  // The value of a string attribute without its terminator.
  std::u16string Text() const;
};

struct AsfFileProperties {
  GUID fileId{};
  uint64_t fileSize = 0;
  uint64_t creationTime = 0;
  uint64_t packetCount = 0;
  uint64_t playDuration = 0;
  uint64_t sendDuration = 0;
  uint64_t preroll = 0;  // milliseconds
  uint32_t flags = 0;
  uint32_t minPacketSize = 0;
  uint32_t maxPacketSize = 0;
  uint32_t maxBitrate = 0;
  // False when the broadcast flag says the sizes and counts are not final
  // (a file whose writer never ended it).
  bool Complete() const { return (flags & 0x01) == 0; }
};

struct AsfSample {
  uint16_t stream = 0;
  uint64_t time = 0;            // 100-ns units, preroll removed
  uint32_t presentationMs = 0;  // as stored, preroll included
  bool exactTime = false;       // time came from the sample's own 64-bit time
  bool keyFrame = false;
  std::vector<uint8_t> data;
};

class __attribute__((visibility("default"))) AsfReader {
 public:
  AsfReader();
  ~AsfReader();
  AsfReader(const AsfReader&) = delete;
  AsfReader& operator=(const AsfReader&) = delete;

  // Opens a file (POSIX path) or a copy of bytes in memory and reads the header.
  bool Open(const std::string& path);
  bool OpenMemory(const uint8_t* data, size_t size);

  const std::string& Error() const;
  const AsfFileProperties& File() const;
  const std::vector<AsfStream>& Streams() const;
  const AsfStream* FindStream(uint16_t number) const;
  const std::vector<AsfAttribute>& Attributes() const;
  const AsfAttribute* FindAttribute(std::u16string_view name) const;

  // The next whole sample in file order. False at the end of the data
  // (Error() empty) or at damage (Error() says what and where); samples
  // before the damage have been returned.
  bool NextSample(AsfSample& out);
  // True when the data ended inside a packet or a sample (a file cut short).
  bool Truncated() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace winlayer
