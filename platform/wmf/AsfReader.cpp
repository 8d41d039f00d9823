/*
 * Opens an ASF file, or a copy of one in memory, and returns its samples whole, one per call. Open
 * and OpenMemory start a fresh Impl and run ParseHeader, which collects streams, attributes and
 * the range of the data packets. NextSample then loads packets in file order; ParsePacket splits a
 * packet into payloads, and AddPayload joins fragments per stream until a sample is complete and
 * moves to the ready queue. Failures at any depth go through Fail, which keeps the first message
 * and ends reading.
 */
#include "winlayer/asf_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>

#include "AsfFormat.h"

namespace winlayer {

using namespace asf;

namespace {

// The header is loaded into memory in one piece, so this bounds the allocation a size field can
// ask for.
constexpr uint64_t kMaxHeaderSize = 64u << 20;
// Bounds the packet buffer that ParseHeader allocates from the file's own packet size.
constexpr uint32_t kMaxReaderPacketSize = 16u << 20;

std::string Hex(uint64_t v) {
  char b[32];
  snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// Bounded view of a byte range; every read checks the remaining length.
class Cursor {
 public:
  // The cursor does not own the bytes, so the buffer must outlive it. m_pos stays at or below m_n,
  // which keeps Left from underflowing, and a failed read leaves the position where it was.
  Cursor(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
  size_t Left() const { return m_n - m_pos; }
  size_t Pos() const { return m_pos; }
  const uint8_t* Here() const { return m_p + m_pos; }
  bool Skip(size_t n) {
    if (n > Left()) return false;
    m_pos += n;
    return true;
  }
  bool U8(uint8_t& v) {
    if (Left() < 1) return false;
    v = m_p[m_pos++];
    return true;
  }
  bool U16(uint16_t& v) {
    if (Left() < 2) return false;
    v = GetU16(m_p + m_pos);
    m_pos += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    if (Left() < 4) return false;
    v = GetU32(m_p + m_pos);
    m_pos += 4;
    return true;
  }
  bool U64(uint64_t& v) {
    if (Left() < 8) return false;
    v = GetU64(m_p + m_pos);
    m_pos += 8;
    return true;
  }
  bool Guid(GUID& g) {
    if (Left() < 16) return false;
    g = GetGuid(m_p + m_pos);
    m_pos += 16;
    return true;
  }
  // Field whose width a 2-bit length type gives (0: absent).
  bool Var(unsigned type, uint32_t& v) {
    // The mask lets callers pass a flags byte shifted but not masked. For length flags 0x11, the
    // padding type is 0x11 >> 3 = 2, a 16-bit field.
    switch (type & 3) {
      // An absent field is a success with value 0; a caller that needs another default must set it
      // itself, as ParsePacket does for the packet length.
      case 0: v = 0; return true;
      case 1: {
        uint8_t b;
        if (!U8(b)) return false;
        v = b;
        return true;
      }
      case 2: {
        uint16_t w;
        if (!U16(w)) return false;
        v = w;
        return true;
      }
      default: return U32(v);
    }
  }

 private:
  const uint8_t* m_p;
  size_t m_n;
  size_t m_pos = 0;
};

// Stops at the first zero unit or the end of the range, so text with or without a terminator reads
// the same. A single odd byte at the end is ignored.
std::u16string ReadText(const uint8_t* p, size_t bytes) {
  std::u16string s;
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    char16_t c = char16_t(GetU16(p + i));
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}

// Puts a format tag or compression code into the first field of the base subtype GUID, leaving the
// rest as it is.
GUID SubtypeFromTag(uint32_t tag) {
  GUID g = WMMEDIASUBTYPE_Base;
  g.Data1 = tag;
  return g;
}

}  // namespace

// Decodes the raw value as UTF-16 whatever the attribute's type is, so the result is meaningful
// for string attributes.
std::u16string AsfAttribute::Text() const { return ReadText(value.data(), value.size()); }

struct AsfReader::Impl {
  // Byte source: a file or a copy in memory.
  int fd = -1;
  std::vector<uint8_t> memory;
  bool inMemory = false;
  // Total length of the source. Read checks against it, and header and object sizes are compared
  // with it before anything is allocated from them.
  uint64_t size = 0;

  std::string error;
  AsfFileProperties file;
  std::vector<AsfStream> streams;
  std::vector<AsfAttribute> attributes;
  bool truncated = false;

  // The payload extension systems a stream declares, in declaration order. Their data follows in
  // that same order within the replicated data, so an entry's position matters as much as its
  // size.
  struct Extensions {
    std::vector<uint16_t> sizes;  // 0xFFFF: variable, with a 16-bit length in the data
    // Index into sizes of the sample time extension, or -1 if the stream has none.
    int timeIndex = -1;
  };
  std::map<uint16_t, Extensions> extensions;
  // Stream settings held back until the whole header has been walked.
  struct ExtProps {
    std::u16string name;
    uint32_t bitrate, bufferWindow;
    bool reliable;
    uint32_t maxObjectSize;
  };
  std::map<uint16_t, ExtProps> extProps;

  uint64_t packetPos = 0;   // next packet's file offset
  // End of the packet range. It may lie before the end of the file when the data object states its
  // size.
  uint64_t dataEnd = 0;
  uint64_t packetsLeft = 0; // when the count is final
  bool countKnown = false;
  bool finished = false;
  std::vector<uint8_t> packet;

  // The one object being assembled for a stream. Fragments of different streams may interleave,
  // but those of one stream must come in order.
  struct Partial {
    bool active = false;
    uint32_t objectNumber = 0;
    uint32_t objectSize = 0;
    AsfSample sample;
  };
  std::map<uint16_t, Partial> partials;
  // A packet can complete several samples; they wait here in payload order.
  std::deque<AsfSample> ready;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  bool Read(uint64_t offset, size_t n, uint8_t* dst) {
    // Written with a subtraction so that a huge offset or length cannot wrap: with size 100 and
    // offset 90, a read of 20 fails since 20 > 10.
    if (offset > size || n > size - offset) return false;
    if (inMemory) {
      std::memcpy(dst, memory.data() + offset, n);
      return true;
    }
    while (n > 0) {
      ssize_t r = ::pread(fd, dst, n, off_t(offset));
      if (r < 0 && errno == EINTR) continue;
      // A result of 0 means the file became shorter after it was opened, and it counts as a
      // failure.
      if (r <= 0) return false;
      dst += r;
      n -= size_t(r);
      offset += uint64_t(r);
    }
    return true;
  }

  // Returns false so that a parser can report and leave in one statement. Later failures do not
  // replace the first message.
  bool Fail(const std::string& what) {
    if (error.empty()) error = what;
    finished = true;
    return false;
  }

  bool FailAt(uint64_t at, const std::string& what) { return Fail("packet at " + Hex(at) + ": " + what); }
  bool ParseHeader();
  bool ParseStreamProperties(Cursor c);
  bool ParseHeaderExtension(Cursor c);
  bool ParseExtendedStreamProperties(Cursor c);
  bool ParseContentDescription(Cursor c);
  bool ParseExtendedContentDescription(Cursor c);
  bool ParsePacket(uint64_t at);
  bool AddPayload(uint16_t stream, bool key, uint32_t objectNumber, uint32_t offset, uint32_t objectSize,
                  uint32_t presMs, bool exact, uint64_t exactTime, const uint8_t* data, uint32_t length);
  // The pointer is good until another stream is added to the vector.
  AsfStream* Stream(uint16_t number) {
    for (auto& s : streams)
      if (s.number == number) return &s;
    return nullptr;
  }
  // A repeated name replaces the value and type but keeps its place in the list, so the attribute
  // object that comes later in the header wins.
  void SetAttribute(AsfAttribute a) {
    for (auto& x : attributes) {
      if (x.name == a.name) {
        x = std::move(a);
        return;
      }
    }
    attributes.push_back(std::move(a));
  }
};

bool AsfReader::Impl::ParseHeader() {
  // 24 bytes of object header, a 4-byte object count and 2 more bytes. The count is not used: the
  // loop below goes by object sizes until the header is used up.
  uint8_t top[30];
  if (!Read(0, sizeof top, top)) return Fail("file too short for an ASF header");
  if (!(GetGuid(top) == kHeaderObject)) return Fail("not an ASF file (no header object at offset 0)");
  uint64_t headerSize = GetU64(top + 16);
  if (headerSize < 30 || headerSize > size || headerSize > kMaxHeaderSize)
    return Fail("header object size " + Hex(headerSize) + " does not fit the file");
  std::vector<uint8_t> h(static_cast<size_t>(headerSize));
  if (!Read(0, h.size(), h.data())) return Fail("cannot read the header");

  bool haveFileProps = false;
  Cursor c(h.data() + 30, h.size() - 30);
  while (c.Left() > 0) {
    size_t at = 30 + c.Pos();
    GUID id;
    uint64_t objSize;
    if (!c.Guid(id) || !c.U64(objSize)) return Fail("header object at " + Hex(at) + " is cut short");
    // The minimum is tested first so that the subtraction cannot wrap. A size of 100 leaves a body
    // of 76 bytes.
    if (objSize < kObjectHeaderSize || objSize - kObjectHeaderSize > c.Left())
      return Fail("header object at " + Hex(at) + " has a size that does not fit the header");
    Cursor body(c.Here(), size_t(objSize - kObjectHeaderSize));
    // The outer cursor steps over the whole body before it is parsed, so unknown objects and
    // unread bytes at the end of known ones do no harm.
    c.Skip(size_t(objSize - kObjectHeaderSize));
    if (id == kFileProperties) {
      if (!body.Guid(file.fileId) || !body.U64(file.fileSize) || !body.U64(file.creationTime) ||
          !body.U64(file.packetCount) || !body.U64(file.playDuration) || !body.U64(file.sendDuration) ||
          !body.U64(file.preroll) || !body.U32(file.flags) || !body.U32(file.minPacketSize) ||
          !body.U32(file.maxPacketSize) || !body.U32(file.maxBitrate))
        return Fail("file properties object is cut short");
      haveFileProps = true;
    } else if (id == kStreamProperties) {
      if (!ParseStreamProperties(body)) return false;
    } else if (id == kHeaderExtension) {
      if (!ParseHeaderExtension(body)) return false;
    } else if (id == kContentDescription) {
      if (!ParseContentDescription(body)) return false;
    } else if (id == kExtendedContentDescription) {
      if (!ParseExtendedContentDescription(body)) return false;
    } else if (id == kStreamBitrateProperties) {
      uint16_t n;
      if (!body.U16(n)) return Fail("stream bitrate properties object is cut short");
      for (uint16_t i = 0; i < n; ++i) {
        uint16_t flags;
        uint32_t rate;
        if (!body.U16(flags) || !body.U32(rate)) return Fail("stream bitrate properties object is cut short");
        // Fills in a rate only for streams already described and still at 0. Extended stream
        // properties, applied after the loop, take precedence.
        if (AsfStream* s = Stream(flags & 0x7F))
          if (s->bitrate == 0) s->bitrate = rate;
      }
    }
  }
  if (!haveFileProps) return Fail("header has no file properties object");
  // Packet positions are computed by adding one fixed size, so a file with varying sizes cannot be
  // walked.
  if (file.minPacketSize != file.maxPacketSize || file.maxPacketSize == 0 ||
      file.maxPacketSize > kMaxReaderPacketSize)
    return Fail("packet size " + std::to_string(file.maxPacketSize) + " is not a fixed, readable size");

  for (auto& s : streams) {
    auto e = extProps.find(s.number);
    if (e != extProps.end()) {
      s.name = e->second.name;
      s.bitrate = e->second.bitrate;
      s.bufferWindow = e->second.bufferWindow;
      s.reliable = e->second.reliable;
      s.maxObjectSize = e->second.maxObjectSize;
    }
  }
  for (auto& s : streams) {
    // Offset 32 is the bit rate field of the video info header. The stream properties do not carry
    // it, so it is restored here, after the final bitrate is known.
    if (s.mediaType.majortype == WMMEDIATYPE_Video && s.mediaType.format.size() >= kVideoInfoBitmapAt)
      SetU32(s.mediaType.format.data() + 32, s.bitrate);
    auto it = extensions.find(s.number);
    s.hasExactTimes = it != extensions.end() && it->second.timeIndex >= 0;
  }

  // The data object's header holds its size at offset 16 and, behind the file id, the packet count
  // at offset 40.
  uint8_t d[kDataObjectHeaderSize];
  if (!Read(headerSize, sizeof d, d)) return Fail("file ends before the data object");
  if (!(GetGuid(d) == kDataObject)) return Fail("no data object after the header");
  uint64_t dataSize = GetU64(d + 16);
  uint64_t dataPackets = GetU64(d + 40);
  packetPos = headerSize + kDataObjectHeaderSize;
  // A non-empty buffer also tells NextSample that a header has been parsed.
  packet.resize(file.maxPacketSize);
  if (file.Complete()) {
    if (dataSize < kDataObjectHeaderSize) return Fail("data object size " + Hex(dataSize) + " is too small");
    countKnown = true;
    packetsLeft = dataPackets;
    // The object claims more than the file has. Opening still succeeds, and the packets that are
    // present can be read up to the end of the file.
    if (dataSize > size - headerSize) {
      truncated = true;
      dataEnd = size;
    } else {
      dataEnd = headerSize + dataSize;
    }
  } else {
    // Not ended by its writer: the data runs to the end of the file.
    dataEnd = size;
    // A size that is plausible is used even so. The muxer's unfinished header has 0 here, which
    // leaves the range running to the end of the file.
    if (dataSize >= kDataObjectHeaderSize && dataSize <= size - headerSize) dataEnd = headerSize + dataSize;
  }
  return true;
}

bool AsfReader::Impl::ParseStreamProperties(Cursor c) {
  AsfStream s;
  GUID ec;
  uint64_t timeOffset;
  uint32_t typeLen, ecLen, reserved;
  uint16_t flags;
  if (!c.Guid(s.streamType) || !c.Guid(ec) || !c.U64(timeOffset) || !c.U32(typeLen) || !c.U32(ecLen) ||
      !c.U16(flags) || !c.U32(reserved))
    return Fail("stream properties object is cut short");
  // The second length is compared with what the first one leaves, which avoids adding two 32-bit
  // values that could wrap.
  if (typeLen > c.Left() || ecLen > c.Left() - typeLen)
    return Fail("stream properties lengths do not fit their object");
  s.number = flags & 0x7F;
  // As no stream can have number 0, a payload carrying it is later rejected as undescribed.
  if (s.number == 0) return Fail("stream properties with stream number 0");
  if (Stream(s.number)) return Fail("stream " + std::to_string(s.number) + " is described twice");
  const uint8_t* t = c.Here();
  AsfMediaType& mt = s.mediaType;
  if (s.streamType == kBinaryMedia) {
    Cursor b(t, typeLen);
    uint32_t fixed, temporal, formatSize;
    if (!b.Guid(mt.majortype) || !b.Guid(mt.subtype) || !b.U32(fixed) || !b.U32(temporal) ||
        !b.U32(mt.lSampleSize) || !b.Guid(mt.formattype) || !b.U32(formatSize))
      return Fail("binary media type of stream " + std::to_string(s.number) + " is cut short");
    // The format size comes from the file and must fit inside the type-specific data, not merely
    // inside the object.
    if (formatSize > b.Left()) return Fail("format block of stream " + std::to_string(s.number) + " overruns its object");
    mt.bFixedSizeSamples = fixed != 0;
    mt.bTemporalCompression = temporal != 0;
    mt.format.assign(b.Here(), b.Here() + formatSize);
  } else if (s.streamType == kAudioMedia) {
    if (typeLen < kWaveFormatSize) return Fail("audio format of stream " + std::to_string(s.number) + " is cut short");
    // Readable because at least 18 bytes were required just above. An extra count of 10 then needs
    // 28 bytes in total.
    uint16_t extra = GetU16(t + kWaveFormatExtraSizeAt);
    if (kWaveFormatSize + extra > typeLen) return Fail("audio format of stream " + std::to_string(s.number) + " overruns its object");
    mt.majortype = WMMEDIATYPE_Audio;
    // The format tag is the first word of the block and becomes the subtype.
    mt.subtype = SubtypeFromTag(GetU16(t));
    mt.formattype = WMFORMAT_WaveFormatEx;
    mt.bFixedSizeSamples = true;
    // Offset 12 is the block alignment, the size of one indivisible unit of audio.
    mt.lSampleSize = GetU16(t + 12);
    mt.format.assign(t, t + kWaveFormatSize + extra);
  } else if (s.streamType == kVideoMedia) {
    Cursor b(t, typeLen);
    uint32_t width, height;
    uint8_t reservedFlags;
    uint16_t formatSize;
    // 40 bytes is the size of a bitmap header without colour data, and it guarantees that the
    // compression code at offset 16 can be read below.
    if (!b.U32(width) || !b.U32(height) || !b.U8(reservedFlags) || !b.U16(formatSize) || formatSize < 40 ||
        formatSize > b.Left())
      return Fail("video format of stream " + std::to_string(s.number) + " is damaged");
    mt.majortype = WMMEDIATYPE_Video;
    uint32_t compression = GetU32(b.Here() + 16);
    mt.subtype = SubtypeFromTag(compression);
    // A compression code of 0 means plain RGB, where no frame depends on another.
    mt.bTemporalCompression = compression != 0;
    mt.formattype = WMFORMAT_VideoInfo;
    // Rebuilds the 48 bytes that precede the bitmap header. They start as zeros, so the rectangles
    // begin at 0,0, and the four writes set the right and bottom edges of source and target from
    // width and height.
    mt.format.assign(kVideoInfoBitmapAt, 0);
    SetU32(mt.format.data() + 8, width);
    SetU32(mt.format.data() + 12, height);
    SetU32(mt.format.data() + 24, width);
    SetU32(mt.format.data() + 28, height);
    mt.format.insert(mt.format.end(), b.Here(), b.Here() + formatSize);
  } else if (s.streamType == kCommandMedia) {
    mt.majortype = WMMEDIATYPE_Script;
  } else {
    // For other stream types the GUID itself serves as the major type and the type-specific bytes
    // are kept unchanged as the format block.
    mt.majortype = s.streamType;
    mt.format.assign(t, t + typeLen);
  }
  streams.push_back(std::move(s));
  return true;
}

bool AsfReader::Impl::ParseHeaderExtension(Cursor c) {
  GUID reserved1;
  uint16_t reserved2;
  uint32_t dataSize;
  if (!c.Guid(reserved1) || !c.U16(reserved2) || !c.U32(dataSize)) return Fail("header extension is cut short");
  if (dataSize > c.Left()) return Fail("header extension data overruns its object");
  // A separate cursor confines the nested objects to the stated data size, even if the enclosing
  // object is longer.
  Cursor inner(c.Here(), dataSize);
  while (inner.Left() > 0) {
    GUID id;
    uint64_t objSize;
    if (!inner.Guid(id) || !inner.U64(objSize)) return Fail("header extension object is cut short");
    if (objSize < kObjectHeaderSize || objSize - kObjectHeaderSize > inner.Left())
      return Fail("header extension object has a size that does not fit");
    Cursor body(inner.Here(), size_t(objSize - kObjectHeaderSize));
    inner.Skip(size_t(objSize - kObjectHeaderSize));
    // Other nested objects, such as the language list, are checked for size and passed over.
    if (id == kExtendedStreamProperties && !ParseExtendedStreamProperties(body)) return false;
  }
  return true;
}

bool AsfReader::Impl::ParseExtendedStreamProperties(Cursor c) {
  uint64_t start, end, avgTimePerFrame;
  uint32_t bitrate, bufferSize, fullness, altBitrate, altBuffer, altFullness, maxObject, flags;
  uint16_t number, language, nameCount, extCount;
  if (!c.U64(start) || !c.U64(end) || !c.U32(bitrate) || !c.U32(bufferSize) || !c.U32(fullness) ||
      !c.U32(altBitrate) || !c.U32(altBuffer) || !c.U32(altFullness) || !c.U32(maxObject) || !c.U32(flags) ||
      !c.U16(number) || !c.U16(language) || !c.U64(avgTimePerFrame) || !c.U16(nameCount) || !c.U16(extCount))
    return Fail("extended stream properties are cut short");
  std::u16string name;
  for (uint16_t i = 0; i < nameCount; ++i) {
    uint16_t lang, len;
    if (!c.U16(lang) || !c.U16(len) || len > c.Left()) return Fail("stream name overruns its object");
    // Names may be given in several languages; the first is taken, whatever its language index
    // says.
    if (i == 0) name = ReadText(c.Here(), len);
    c.Skip(len);
  }
  Extensions ext;
  for (uint16_t i = 0; i < extCount; ++i) {
    GUID id;
    uint16_t dataSize;
    uint32_t infoLen;
    if (!c.Guid(id) || !c.U16(dataSize) || !c.U32(infoLen) || infoLen > c.Left())
      return Fail("payload extension system overruns its object");
    c.Skip(infoLen);
    // The size must be 8, since ParsePacket reads a 64-bit value at this index without a further
    // test.
    if (id == kSampleTimeExtension && dataSize == 8) ext.timeIndex = int(ext.sizes.size());
    // Unknown systems are recorded too, because ParsePacket has to step over their data to reach
    // the sample time.
    ext.sizes.push_back(dataSize);
  }
  extensions[uint16_t(number & 0x7F)] = std::move(ext);
  // Applied once the header is read, since the stream's own object may come later.
  extProps[uint16_t(number & 0x7F)] = ExtProps{name, bitrate, bufferSize, (flags & 1) != 0, maxObject};
  return true;
}

bool AsfReader::Impl::ParseContentDescription(Cursor c) {
  static const char16_t* const kNames[] = {u"Title", u"Author", u"Copyright", u"Description", u"Rating"};
  // All five lengths come first, then the texts in the order of kNames.
  uint16_t len[5];
  for (auto& l : len)
    if (!c.U16(l)) return Fail("content description is cut short");
  for (int i = 0; i < 5; ++i) {
    if (len[i] > c.Left()) return Fail("content description text overruns its object");
    // A length of 0 means the entry is missing and creates no attribute.
    if (len[i] > 0) {
      AsfAttribute a;
      a.name = kNames[i];
      a.type = WMT_TYPE_STRING;
      a.value.assign(c.Here(), c.Here() + len[i]);
      SetAttribute(std::move(a));
    }
    c.Skip(len[i]);
  }
  return true;
}

bool AsfReader::Impl::ParseExtendedContentDescription(Cursor c) {
  uint16_t count;
  if (!c.U16(count)) return Fail("extended content description is cut short");
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t nameLen, type, valueLen;
    if (!c.U16(nameLen) || nameLen > c.Left()) return Fail("extended content descriptor name overruns its object");
    AsfAttribute a;
    a.name = ReadText(c.Here(), nameLen);
    c.Skip(nameLen);
    if (!c.U16(type) || !c.U16(valueLen) || valueLen > c.Left())
      return Fail("extended content descriptor value overruns its object");
    switch (type) {
      case kValueString: a.type = WMT_TYPE_STRING; break;
      case kValueBytes: a.type = WMT_TYPE_BINARY; break;
      case kValueBool: a.type = WMT_TYPE_BOOL; break;
      case kValueDword: a.type = WMT_TYPE_DWORD; break;
      case kValueQword: a.type = WMT_TYPE_QWORD; break;
      case kValueWord: a.type = WMT_TYPE_WORD; break;
      // An unknown value type fails the whole open instead of being skipped.
      default: return Fail("extended content descriptor has unknown value type " + std::to_string(type));
    }
    a.value.assign(c.Here(), c.Here() + valueLen);
    c.Skip(valueLen);
    SetAttribute(std::move(a));
  }
  return true;
}

// Adds one fragment to its stream's object. The first fragment fixes number, size and time; the
// following ones must agree in number and size and start exactly where the data so far ends. After
// a 961-byte first fragment of a 2000-byte object, the next offset has to be 961.
bool AsfReader::Impl::AddPayload(uint16_t stream, bool key, uint32_t objectNumber, uint32_t offset,
                                 uint32_t objectSize, uint32_t presMs, bool exact, uint64_t exactTime,
                                 const uint8_t* data, uint32_t length) {
  auto where = [&] { return "stream " + std::to_string(stream) + ", object " + std::to_string(objectNumber); };
  if (!Stream(stream)) return Fail("payload for undescribed " + where());
  // No object can be larger than the source that holds it, which also limits the reserve call
  // below.
  if (objectSize > size) return Fail(where() + " claims " + std::to_string(objectSize) + " bytes, more than the file");
  if (offset > objectSize || length > objectSize - offset) return Fail(where() + " has a fragment past its end");
  Partial& p = partials[stream];
  // Offset 0 starts a new object when none is open on this stream. If one is still missing data,
  // the fragment goes through the sequence check instead, so an abandoned object is reported and
  // not silently dropped.
  if (offset == 0 && (!p.active || p.sample.data.size() == p.objectSize)) {
    p.active = true;
    p.objectNumber = objectNumber;
    p.objectSize = objectSize;
    p.sample = AsfSample{};
    p.sample.stream = stream;
    p.sample.presentationMs = presMs;
    p.sample.keyFrame = key;
    p.sample.exactTime = exact;
    if (exact) {
      p.sample.time = exactTime;
    } else {
      // Takes the preroll back off: 4500 ms with a preroll of 3000 gives 1500 ms, or 15000000
      // units. A time inside the preroll becomes 0.
      uint64_t ms = presMs >= file.preroll ? presMs - file.preroll : 0;
      p.sample.time = ms * 10000;
    }
    p.sample.data.reserve(objectSize);
  } else if (!p.active || p.objectNumber != objectNumber || p.objectSize != objectSize ||
             p.sample.data.size() != offset) {
    return Fail(where() + " has a fragment out of sequence (offset " + std::to_string(offset) + ")");
  }
  p.sample.data.insert(p.sample.data.end(), data, data + length);
  // An object of size 0 is complete with its first payload and comes out as an empty sample.
  if (p.sample.data.size() == p.objectSize) {
    ready.push_back(std::move(p.sample));
    p.active = false;
  }
  return true;
}

// Splits the loaded packet into payloads. The offset passed in serves the error messages; the
// bytes come from the packet buffer, which NextSample must have filled.
bool AsfReader::Impl::ParsePacket(uint64_t at) {
  const uint32_t P = file.maxPacketSize;
  Cursor c(packet.data(), P);
  uint8_t b = packet[0];
  c.Skip(1);
  // A set high bit announces error correction data. The muxer's 0x82 means two bytes of it, after
  // which the length type flags are read into the same variable.
  if (b & 0x80) {
    if (b & 0x70) return FailAt(at, "unsupported error correction flags");
    if (!c.Skip(b & 0x0F)) return FailAt(at, "error correction data overruns the packet");
    if (!c.U8(b)) return FailAt(at, "cut short");
  }
  const uint8_t lengthFlags = b;
  uint8_t props;
  if (!c.U8(props)) return FailAt(at, "cut short");
  const bool multiple = lengthFlags & 1;
  uint32_t packetLength, sequence, padding, sendTime;
  uint16_t duration;
  // The fields are read from left to right in this order, which the short-circuit evaluation
  // preserves. For the muxer's flags 0x11, packet length and sequence are absent and the padding
  // length is 16 bits.
  if (!c.Var(lengthFlags >> 5, packetLength) || !c.Var(lengthFlags >> 1, sequence) ||
      !c.Var(lengthFlags >> 3, padding) || !c.U32(sendTime) || !c.U16(duration))
    return FailAt(at, "header cut short");
  // Without a length field the packet fills its whole slot.
  if (((lengthFlags >> 5) & 3) == 0) packetLength = P;
  if (packetLength > P || packetLength < c.Pos() || padding > packetLength - c.Pos())
    return FailAt(at, "length or padding does not fit the packet");
  // With a length of 8000 and 3000 bytes of padding, payloads must end at byte 5000.
  const size_t payloadEnd = packetLength - padding;
  unsigned count = 1, payloadLengthType = 0;
  if (multiple) {
    uint8_t pf;
    if (!c.U8(pf)) return FailAt(at, "cut short");
    // The low six bits hold the count and the top two the type of the payload length: 0x83 means
    // three payloads with 16-bit lengths.
    count = pf & 0x3F;
    payloadLengthType = pf >> 6;
    if (count == 0) return FailAt(at, "no payloads");
  }
  auto ext = [&](uint16_t stream) -> const Extensions* {
    auto it = extensions.find(stream);
    return it == extensions.end() ? nullptr : &it->second;
  };
  for (unsigned i = 0; i < count; ++i) {
    uint8_t streamByte;
    uint32_t objectNumber, offset, replicated;
    // The muxer's property flags 0x5D give an 8-bit object number (0x5D >> 4), a 32-bit offset (>>
    // 2) and an 8-bit replicated length. The stream number is read as one byte in any case.
    if (!c.U8(streamByte) || !c.Var(props >> 4, objectNumber) || !c.Var(props >> 2, offset) ||
        !c.Var(props, replicated))
      return FailAt(at, "payload header cut short");
    const uint16_t stream = streamByte & 0x7F;
    const bool key = streamByte & 0x80;
    // The cursor spans the padding as well, so it can run past payloadEnd. Testing the position
    // first keeps the subtraction from wrapping.
    if (c.Pos() > payloadEnd || replicated > payloadEnd - c.Pos()) return FailAt(at, "replicated data overruns");
    const uint8_t* rep = c.Here();
    c.Skip(replicated);
    uint32_t length;
    if (multiple) {
      if (!c.Var(payloadLengthType, length)) return FailAt(at, "payload length cut short");
    } else {
      // A single payload has no length field and takes everything up to the padding.
      length = uint32_t(payloadEnd - std::min(payloadEnd, c.Pos()));
    }
    if (c.Pos() > payloadEnd || length > payloadEnd - c.Pos()) return FailAt(at, "payload overruns the packet");
    const uint8_t* data = c.Here();
    c.Skip(length);
    if (replicated == 1) {
      // Compressed payload: whole small objects, each with a one-byte length.
      const uint32_t pres = offset;
      const uint8_t delta = rep[0];
      Cursor sub(data, length);
      uint32_t k = 0;
      while (sub.Left() > 0) {
        uint8_t n;
        sub.U8(n);
        if (n > sub.Left()) return FailAt(at, "compressed payload overruns");
        // Each piece is a complete object with offset 0 and its own number, counted up from the
        // payload's.
        if (!AddPayload(stream, key, objectNumber + k, 0, n, pres + k * delta, false, 0, sub.Here(), n)) return false;
        sub.Skip(n);
        ++k;
      }
      continue;
    }
    // Without replicated data the payload is taken as one whole object, timed by the packet's send
    // time. Lengths from 2 to 7 cannot hold object size and presentation time and are rejected.
    if (replicated < 8) {
      if (replicated != 0) return FailAt(at, "replicated data of " + std::to_string(replicated) + " bytes");
      if (!AddPayload(stream, key, objectNumber, 0, length, sendTime, false, 0, data, length)) return false;
      continue;
    }
    const uint32_t objectSize = GetU32(rep);
    const uint32_t pres = GetU32(rep + 4);
    bool exact = false;
    uint64_t exactTime = 0;
    if (const Extensions* e = ext(stream)) {
      // What follows the first 8 bytes is extension data. For the muxer's 16 replicated bytes that
      // is one 8-byte sample time.
      Cursor r(rep + 8, replicated - 8);
      for (size_t k = 0; k < e->sizes.size(); ++k) {
        uint32_t n = e->sizes[k];
        // A variable-size entry is preceded by its 16-bit length, which is not part of the entry's
        // data.
        if (n == 0xFFFF) {
          uint16_t w;
          if (!r.U16(w)) return FailAt(at, "payload extension cut short");
          n = w;
        }
        if (n > r.Left()) return FailAt(at, "payload extension overruns");
        if (int(k) == e->timeIndex) {
          exact = true;
          exactTime = GetU64(r.Here());
        }
        r.Skip(n);
      }
    }
    if (!AddPayload(stream, key, objectNumber, offset, objectSize, pres, exact, exactTime, data, length)) return false;
  }
  // The padding follows the last payload directly; a gap means a wrong
  // padding length or a payload count that leaves payloads unread.
  if (c.Pos() != payloadEnd)
    return FailAt(at, "payloads end at byte " + std::to_string(c.Pos()) + ", the padding length puts their end at " +
                          std::to_string(payloadEnd));
  return true;
}

AsfReader::AsfReader() : m_impl(new Impl) {}
AsfReader::~AsfReader() = default;

// Replacing the implementation closes the previous file and invalidates references and pointers
// obtained from it.
bool AsfReader::Open(const std::string& path) {
  m_impl.reset(new Impl);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return m_impl->Fail("cannot open " + path + ": " + std::strerror(errno));
  // Stored at once so that the implementation's destructor closes it on the failure paths below.
  m_impl->fd = fd;
  struct stat st;
  // Parsing needs a known size and reads at arbitrary offsets, which pipes and devices do not
  // offer.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return m_impl->Fail(path + " is not a regular file");
  m_impl->size = uint64_t(st.st_size);
  return m_impl->ParseHeader();
}

bool AsfReader::OpenMemory(const uint8_t* data, size_t size) {
  m_impl.reset(new Impl);
  m_impl->inMemory = true;
  // The bytes are copied, so the caller may release its buffer after the call. An empty input
  // skips the copy and then fails in ParseHeader as too short.
  if (size) m_impl->memory.assign(data, data + size);
  m_impl->size = size;
  return m_impl->ParseHeader();
}

// These references stay usable until the next Open or OpenMemory, or until the reader is
// destroyed. The error text is empty while nothing has failed.
const std::string& AsfReader::Error() const { return m_impl->error; }
const AsfFileProperties& AsfReader::File() const { return m_impl->file; }
const std::vector<AsfStream>& AsfReader::Streams() const { return m_impl->streams; }
const std::vector<AsfAttribute>& AsfReader::Attributes() const { return m_impl->attributes; }
// May turn true while samples are being read, so its value is settled only once NextSample has
// returned false.
bool AsfReader::Truncated() const { return m_impl->truncated; }

const AsfStream* AsfReader::FindStream(uint16_t number) const {
  for (const auto& s : m_impl->streams)
    if (s.number == number) return &s;
  return nullptr;
}

// The name must match exactly, including case; null means there is no such attribute.
const AsfAttribute* AsfReader::FindAttribute(std::u16string_view name) const {
  for (const auto& a : m_impl->attributes)
    if (a.name == name) return &a;
  return nullptr;
}

// Returns false both at the normal end and on failure; Error tells them apart. A packet may add no
// finished sample, as in the middle of a large object, so packets are read until one does.
bool AsfReader::NextSample(AsfSample& out) {
  Impl& d = *m_impl;
  while (d.ready.empty()) {
    if (d.finished || d.packet.empty()) return false;
    const uint32_t P = d.file.maxPacketSize;
    bool more = d.countKnown ? d.packetsLeft > 0 : true;
    if (!more || d.packetPos >= d.dataEnd) {
      d.finished = true;
      // A final count that promises more packets than the range holds is an error, while a file
      // without a known count simply ends here.
      if (d.countKnown && d.packetsLeft > 0) {
        d.truncated = true;
        d.Fail("file ends " + std::to_string(d.packetsLeft) + " packets short of its packet count");
      }
      break;
    }
    // Less than one packet is left, for example 3000 of 8000 bytes. In a file its writer did not
    // end, this sets the truncated mark without an error.
    if (d.dataEnd - d.packetPos < P) {
      d.truncated = true;
      d.finished = true;
      if (d.countKnown) d.Fail("file ends inside the packet at " + Hex(d.packetPos));
      break;
    }
    if (!d.Read(d.packetPos, P, d.packet.data())) return d.Fail("cannot read the packet at " + Hex(d.packetPos));
    uint64_t at = d.packetPos;
    // The position moves on before parsing, so the packet's own offset is kept aside for the
    // messages.
    d.packetPos += P;
    if (d.countKnown) --d.packetsLeft;
    if (!d.ParsePacket(at)) {
      // Drops samples that earlier payloads of the damaged packet had completed. Samples of
      // earlier packets are not affected, since the queue was empty when this packet was read.
      d.ready.clear();
      return false;
    }
  }
  if (d.ready.empty()) {
    // Data ended while an object was still missing fragments. Its bytes are not handed out, but
    // the loss shows in the truncated mark.
    for (auto& [stream, p] : d.partials)
      if (p.active) d.truncated = true;
    return false;
  }
  out = std::move(d.ready.front());
  d.ready.pop_front();
  return true;
}

}  // namespace winlayer
