/*
 * Packs timed samples from several streams into an ASF file of fixed-size packets. Open writes a
 * header with its figures zeroed and marked as not final. WriteSample then cuts each sample into
 * payloads inside a batch buffer, ClosePacket completes a packet's header fields, and FlushPackets
 * appends the full packets at m_fileOffset. Finish builds the header a second time with the real
 * figures and writes it over the first one, which works because both have the same length. The
 * first failed packet write is kept in m_hrFailure and stops further samples.
 */
#include "AsfMuxer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>

#include "winlayer/kernel_control.h"
#include "winlayer/wmf.h"

namespace winlayer::asf {

namespace {

// The buffer has this many packet slots. ClosePacket flushes when the last one fills, so
// m_completed is back at 0 before it is used as a slot index again.
constexpr uint32_t kMaxBatchPackets = 64;

bool IsStringAttribute(const Attribute& a) { return a.type == WMT_TYPE_STRING; }

// The index is also the field's position in the content description object, so the order of these
// names is part of the file layout. -1 sends the attribute to the extended description.
int ContentDescriptionSlot(const std::u16string& name) {
  static const char16_t* const kNames[] = {u"Title", u"Author", u"Copyright", u"Description", u"Rating"};
  for (int i = 0; i < 5; ++i)
    if (name == kNames[i]) return i;
  return -1;
}

// Object with its header; the size is patched once the body is complete.
size_t BeginObject(std::vector<uint8_t>& v, const GUID& id) {
  // An offset is kept rather than a pointer, because the vector may reallocate while the body is
  // appended.
  size_t at = v.size();
  PutGuid(v, id);
  PutU64(v, 0);
  return at;
}
// The size sits behind the 16-byte GUID and counts the 24-byte object header too. The language
// list below comes to 24 + 2 + 1 + 12 = 39.
void EndObject(std::vector<uint8_t>& v, size_t at) { SetU64(&v[at + 16], uint64_t(v.size() - at)); }

// Writes little-endian UTF-16 with a closing zero unit, so callers announce (size + 1) * 2 bytes:
// "en-us" takes 12.
void PutName(std::vector<uint8_t>& v, const std::u16string& s) {
  for (char16_t c : s) PutU16(v, uint16_t(c));
  PutU16(v, 0);
}

void PutTypeSpecificData(std::vector<uint8_t>& v, const MediaType& mt, GUID* streamType) {
  if (mt.majortype == WMMEDIATYPE_Audio) {
    // WAVEFORMATEX and its extra bytes, as checked when the media type was set.
    *streamType = kAudioMedia;
    // Needs a format block of at least 18 bytes plus the extra count stored in it. With cbSize 10,
    // 28 bytes go out and anything behind them in the block is left out.
    uint16_t extra = GetU16(&mt.format[kWaveFormatExtraSizeAt]);
    PutBytes(v, mt.format.data(), kWaveFormatSize + extra);
  } else if (mt.majortype == WMMEDIATYPE_Video) {
    *streamType = kVideoMedia;
    // The 48 bytes before the bitmap header are not stored. Width and height are taken from
    // offsets 4 and 8 of the bitmap header, and the reader rebuilds the front part from them.
    const uint8_t* bmi = mt.format.data() + kVideoInfoBitmapAt;
    size_t bmiSize = mt.format.size() - kVideoInfoBitmapAt;
    PutU32(v, GetU32(bmi + 4));
    PutU32(v, GetU32(bmi + 8));
    PutU8(v, 2);
    PutU16(v, uint16_t(bmiSize));
    PutBytes(v, bmi, bmiSize);
  } else if (mt.majortype == WMMEDIATYPE_Script) {
    *streamType = kCommandMedia;
  } else {
    // Binary media carries the whole media type with its format block.
    *streamType = kBinaryMedia;
    // This field order must match the binary media branch of the reader's ParseStreamProperties.
    PutGuid(v, mt.majortype);
    PutGuid(v, mt.subtype);
    PutU32(v, mt.bFixedSizeSamples ? 1 : 0);
    PutU32(v, mt.bTemporalCompression ? 1 : 0);
    PutU32(v, mt.lSampleSize);
    PutGuid(v, mt.formattype);
    PutU32(v, uint32_t(mt.format.size()));
    PutBytes(v, mt.format.data(), mt.format.size());
  }
}

GUID RandomGuid() {
  std::random_device rd;
  GUID g;
  uint32_t w[4] = {rd(), rd(), rd(), rd()};
  std::memcpy(&g, w, sizeof g);
  // Sets the version 4 and variant bits of a random GUID: 0xABCD becomes 0x4BCD here, and 0xFF
  // becomes 0xBF in the next line.
  g.Data3 = uint16_t((g.Data3 & 0x0FFF) | 0x4000);
  g.Data4[0] = uint8_t((g.Data4[0] & 0x3F) | 0x80);
  return g;
}

uint64_t NowFileTime() {
  using namespace std::chrono;
  auto since1970 = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  // Microseconds times 10 give 100-ns units; the constant moves the epoch from 1970 to the 1601
  // start of FILETIME.
  return uint64_t(since1970) * 10 + 116444736000000000ull;
}

}  // namespace

// The length of the result depends on the streams and attributes alone. The figures go into
// fixed-width fields, so a later call with other figures gives a header that fits exactly over the
// earlier one.
std::vector<uint8_t> BuildHeader(const std::vector<StreamDescription>& streams, const std::vector<Attribute>& attributes,
                                 uint32_t packetSize, uint32_t prerollMs, const HeaderFigures& f) {
  std::vector<uint8_t> v;
  v.reserve(1024);
  size_t header = BeginObject(v, kHeaderObject);
  PutU32(v, 0);  // object count, patched below
  PutU8(v, 0x01);
  PutU8(v, 0x02);
  uint32_t objects = 0;

  // Summed in 64 bits so that many high bitrates cannot wrap; the field itself is capped at 32
  // bits further down.
  uint64_t maxBitrate = 0;
  for (const auto& s : streams) maxBitrate += s.bitrate;

  size_t o = BeginObject(v, kFileProperties);
  PutGuid(v, f.fileId);
  PutU64(v, f.complete ? f.fileSize : 0);
  PutU64(v, f.creationTime);
  PutU64(v, f.complete ? f.packetCount : 0);
  PutU64(v, f.complete ? f.playDuration : 0);
  PutU64(v, f.complete ? f.sendDuration : 0);
  PutU64(v, prerollMs);
  PutU32(v, f.complete ? 0 : kFlagBroadcast);
  // Minimum and maximum packet size are equal, and the reader refuses a file where they differ.
  PutU32(v, packetSize);
  PutU32(v, packetSize);
  PutU32(v, uint32_t(std::min<uint64_t>(maxBitrate, 0xFFFFFFFFu)));
  EndObject(v, o);
  ++objects;

  for (const auto& s : streams) {
    o = BeginObject(v, kStreamProperties);
    // The stream type is known only after the type-specific data has been produced, so a blank
    // GUID holds its place.
    size_t typeAt = v.size();
    PutGuid(v, GUID{});
    PutGuid(v, kNoErrorCorrection);
    PutU64(v, 0);  // time offset
    // Two lengths: the first is patched with the size of the type-specific data, the second stays
    // 0 as no error correction data follows.
    size_t lengthsAt = v.size();
    PutU32(v, 0);
    PutU32(v, 0);
    PutU16(v, uint16_t(s.number & 0x7F));
    PutU32(v, 0);
    size_t dataAt = v.size();
    GUID streamType{};
    PutTypeSpecificData(v, s.mediaType, &streamType);
    std::vector<uint8_t> typeBytes;
    PutGuid(typeBytes, streamType);
    // Going through PutGuid gives the little-endian wire form. The copy comes after the appends,
    // when the index still holds even if the vector has moved.
    std::memcpy(&v[typeAt], typeBytes.data(), 16);
    SetU32(&v[lengthsAt], uint32_t(v.size() - dataAt));
    EndObject(v, o);
    ++objects;
  }

  // Header extension: language list and each stream's extended properties with its name.
  o = BeginObject(v, kHeaderExtension);
  PutGuid(v, kReserved1);
  PutU16(v, 6);
  // This size covers the nested objects alone, not the 22 fixed bytes in front of them, and the
  // nested objects do not add to the header's object count.
  size_t extSizeAt = v.size();
  PutU32(v, 0);
  size_t extStart = v.size();
  {
    size_t l = BeginObject(v, kLanguageList);
    PutU16(v, 1);
    std::u16string lang = u"en-us";
    PutU8(v, uint8_t((lang.size() + 1) * 2));
    PutName(v, lang);
    EndObject(v, l);
  }
  for (const auto& s : streams) {
    size_t e = BeginObject(v, kExtendedStreamProperties);
    PutU64(v, 0);  // start time
    PutU64(v, 0);  // end time
    PutU32(v, s.bitrate);
    PutU32(v, s.bufferWindow);
    PutU32(v, s.bufferWindow);
    PutU32(v, s.bitrate);
    PutU32(v, s.bufferWindow);
    PutU32(v, s.bufferWindow);
    // Still 0 when Open writes the header; Finish supplies the largest sample size seen.
    PutU32(v, f.maxObjectSize);
    PutU32(v, s.reliable ? 0x01 : 0x00);
    PutU16(v, s.number);
    PutU16(v, 0);  // language index
    PutU64(v, 0);  // average time per frame
    PutU16(v, s.name.empty() ? 0 : 1);
    PutU16(v, 1);  // payload extension systems
    if (!s.name.empty()) {
      PutU16(v, 0);
      PutU16(v, uint16_t((s.name.size() + 1) * 2));
      PutName(v, s.name);
    }
    // Declares 8 bytes of extension data per payload and no extra system information. With object
    // size and presentation time this makes the 4 + 4 + 8 = 16 replicated bytes that WriteSample
    // writes.
    PutGuid(v, kSampleTimeExtension);
    PutU16(v, 8);
    PutU32(v, 0);
    EndObject(v, e);
  }
  SetU32(&v[extSizeAt], uint32_t(v.size() - extStart));
  EndObject(v, o);
  ++objects;

  o = BeginObject(v, kStreamBitrateProperties);
  PutU16(v, uint16_t(streams.size()));
  for (const auto& s : streams) {
    PutU16(v, uint16_t(s.number & 0x7F));
    PutU32(v, s.bitrate);
  }
  EndObject(v, o);
  ++objects;

  const Attribute* slots[5] = {};
  std::vector<const Attribute*> extended;
  for (const auto& a : attributes) {
    // Only string attributes with one of the five fixed names take a slot. If a name occurs twice,
    // the later attribute holds the slot.
    int slot = IsStringAttribute(a) ? ContentDescriptionSlot(a.name) : -1;
    if (slot >= 0)
      slots[slot] = &a;
    else
      extended.push_back(&a);
  }
  if (slots[0] || slots[1] || slots[2] || slots[3] || slots[4]) {
    o = BeginObject(v, kContentDescription);
    // All five lengths come before the first text, and a missing entry is a length of 0.
    for (auto* a : slots) PutU16(v, a ? uint16_t(a->value.size()) : 0);
    for (auto* a : slots)
      if (a) PutBytes(v, a->value.data(), a->value.size());
    EndObject(v, o);
    ++objects;
  }
  if (!extended.empty()) {
    o = BeginObject(v, kExtendedContentDescription);
    PutU16(v, uint16_t(extended.size()));
    for (auto* a : extended) {
      PutU16(v, uint16_t((a->name.size() + 1) * 2));
      PutName(v, a->name);
      uint16_t type = kValueBytes;
      switch (a->type) {
        case WMT_TYPE_STRING: type = kValueString; break;
        case WMT_TYPE_BOOL: type = kValueBool; break;
        case WMT_TYPE_DWORD: type = kValueDword; break;
        case WMT_TYPE_QWORD: type = kValueQword; break;
        case WMT_TYPE_WORD: type = kValueWord; break;
        default: type = kValueBytes; break;
      }
      PutU16(v, type);
      PutU16(v, uint16_t(a->value.size()));
      PutBytes(v, a->value.data(), a->value.size());
    }
    EndObject(v, o);
    ++objects;
  }

  EndObject(v, header);
  // The count lies right behind the 24-byte object header. Two streams without attributes give 1 +
  // 2 + 1 + 1 = 5.
  SetU32(&v[header + 24], objects);

  // Data object header; while the file is incomplete its size is not final either.
  PutGuid(v, kDataObject);
  PutU64(v, f.complete ? f.dataObjectSize : 0);
  PutGuid(v, f.fileId);
  PutU64(v, f.complete ? f.packetCount : 0);
  PutU16(v, 0x0101);
  return v;
}

Muxer::~Muxer() { Abandon(); }

// Resets all per-file state, so one muxer can write several files in turn, provided the previous
// one was finished or abandoned.
HRESULT Muxer::Open(const std::string& utf8Path, std::vector<StreamDescription> streams,
                    std::vector<Attribute> attributes, uint32_t packetSize, uint32_t prerollMs) {
  if (m_fd >= 0) return NS_E_INVALID_REQUEST;
  m_streams = std::move(streams);
  m_attributes = std::move(attributes);
  m_packetSize = packetSize;
  m_prerollMs = prerollMs;
  m_figures = HeaderFigures{};
  m_figures.fileId = RandomGuid();
  m_figures.creationTime = NowFileTime();
  m_hrFailure = S_OK;
  std::memset(m_objectNumber, 0, sizeof m_objectNumber);
  m_completed = 0;
  m_used = kPacketHeaderSize;
  m_payloadCount = 0;
  m_maxTime = 0;
  m_anySample = false;
  m_packets.assign(size_t(m_packetSize) * kMaxBatchPackets, 0);

  // Tested before the open call, so this failure leaves an existing file at the path untouched.
  if (winlayer::FaultHit("CreateFileW")) return NS_E_FILE_OPEN_FAILED;
  int fd = ::open(utf8Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return NS_E_FILE_OPEN_FAILED;
  m_fd = fd;
  std::vector<uint8_t> header = BuildHeader(m_streams, m_attributes, m_packetSize, m_prerollMs, m_figures);
  // Finish compares against this length before it overwrites the header.
  m_headerSize = header.size();
  HRESULT hr = WriteAt(0, header.data(), header.size());
  if (FAILED(hr)) {
    CloseFile();
    return hr;
  }
  m_fileOffset = m_headerSize;
  return S_OK;
}

// pwrite may take fewer bytes than asked: if 3000 of 8000 are accepted, the loop goes on with 5000
// at offset + 3000. An interrupted call is repeated, and a result of 0 counts as failure so the
// loop cannot spin.
HRESULT Muxer::WriteAt(uint64_t offset, const uint8_t* data, size_t size) {
  if (winlayer::FaultHit("WriteFile")) return NS_E_FILE_WRITE;
  while (size > 0) {
    ssize_t n = ::pwrite(m_fd, data, size, off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return NS_E_FILE_WRITE;
    }
    if (n == 0) return NS_E_FILE_WRITE;
    data += n;
    size -= size_t(n);
    offset += uint64_t(n);
  }
  return S_OK;
}

HRESULT Muxer::Fail(HRESULT hr) {
  // Keep the file ending on a whole packet so that what was written stays readable.
  if (m_hrFailure == S_OK) {
    m_hrFailure = hr;
    // m_fileOffset moves only after a successful batch, so cutting here removes whatever part of
    // the failed batch arrived.
    if (m_fd >= 0 && ::ftruncate(m_fd, off_t(m_fileOffset)) != 0) {
      // Nothing more to do: the reader ignores a trailing partial packet.
    }
  }
  m_completed = 0;
  m_used = kPacketHeaderSize;
  m_payloadCount = 0;
  return hr;
}

HRESULT Muxer::ClosePacket() {
  uint8_t* p = &m_packets[size_t(m_completed) * m_packetSize];
  // With 8000-byte packets and 5000 bytes used, 3000 is stored as padding, and the reader finds
  // the payload end by subtracting it.
  uint32_t padding = m_packetSize - m_used;
  std::memset(p + m_used, 0, padding);
  p[0] = kErrorCorrectionFlags;
  p[1] = 0;
  p[2] = 0;
  p[3] = kLengthTypeFlags;
  p[4] = kPropertyFlags;
  SetU16(p + 5, uint16_t(padding));
  SetU32(p + 7, m_packetSendMs);
  uint32_t duration = m_packetLastMs >= m_packetSendMs ? m_packetLastMs - m_packetSendMs : 0;
  SetU16(p + 11, uint16_t(std::min<uint32_t>(duration, 0xFFFF)));
  // The count shares its byte with the length type and has 6 bits, hence the limit of 63 payloads.
  // Three payloads give 0x83.
  p[13] = uint8_t(kPayloadLengthTypeWord | m_payloadCount);
  m_figures.sendDuration = uint64_t(m_packetSendMs) * 10000;
  ++m_completed;
  ++m_figures.packetCount;
  m_used = kPacketHeaderSize;
  m_payloadCount = 0;
  if (m_completed == kMaxBatchPackets) return FlushPackets();
  return S_OK;
}

HRESULT Muxer::FlushPackets() {
  if (m_completed == 0) return S_OK;
  size_t bytes = size_t(m_completed) * m_packetSize;
  HRESULT hr = WriteAt(m_fileOffset, m_packets.data(), bytes);
  if (FAILED(hr)) {
    // ClosePacket counted these packets when they were closed; they did not reach the file, so the
    // final header must not include them.
    m_figures.packetCount -= m_completed;
    return Fail(hr);
  }
  m_fileOffset += bytes;
  // The packet being filled moves to the front.
  if (m_used > kPacketHeaderSize) std::memmove(m_packets.data(), m_packets.data() + bytes, m_used);
  m_completed = 0;
  return S_OK;
}

// A fresh 1000-byte packet has 1000 - 14 - 25 = 961 bytes for data, so a 2000-byte sample becomes
// fragments of 961, 961 and 78 bytes at offsets 0, 961 and 1922.
HRESULT Muxer::WriteSample(uint16_t streamNumber, uint64_t time, const uint8_t* data, uint32_t size) {
  if (m_fd < 0) return NS_E_INVALID_REQUEST;
  if (FAILED(m_hrFailure)) return m_hrFailure;
  const uint64_t timeMs = time / 10000;
  // A time of 15000000 is 1500 ms; with a preroll of 3000 ms it is sent at 1500 and presented at
  // 4500.
  const uint32_t presMs = uint32_t(timeMs + m_prerollMs);
  const uint32_t sendMs = uint32_t(timeMs);
  // Numbered per stream and wraps from 255 to 0. All fragments of a sample share the number.
  const uint8_t objectNumber = m_objectNumber[streamNumber & 0x7F]++;
  uint32_t offset = 0;
  do {
    uint32_t space = m_packetSize - m_used;
    uint32_t remaining = size - offset;
    if (m_payloadCount == kMaxPayloadsPerPacket || space < kPayloadOverhead + (remaining ? 1 : 0)) {
      HRESULT hr = ClosePacket();
      if (FAILED(hr)) return hr;
      continue;
    }
    uint32_t chunk = std::min(remaining, space - kPayloadOverhead);
    if (m_payloadCount == 0) {
      m_packetSendMs = sendMs;
      m_packetLastMs = sendMs;
    } else {
      // Samples may arrive out of time order, so the packet keeps the earliest send time and the
      // latest one for its duration.
      m_packetSendMs = std::min(m_packetSendMs, sendMs);
      m_packetLastMs = std::max(m_packetLastMs, sendMs);
    }
    uint8_t* p = &m_packets[size_t(m_completed) * m_packetSize + m_used];
    p[0] = uint8_t(0x80 | (streamNumber & 0x7F));  // every record is a clean point
    p[1] = objectNumber;
    SetU32(p + 2, offset);
    p[6] = kReplicatedDataSize;
    // The full sample size is repeated in each fragment; the reader uses it to tell when the
    // object is complete.
    SetU32(p + 7, size);
    SetU32(p + 11, presMs);
    SetU64(p + 15, time);
    SetU16(p + 23, uint16_t(chunk));
    if (chunk) std::memcpy(p + kPayloadOverhead, data + offset, chunk);
    m_used += kPayloadOverhead + chunk;
    ++m_payloadCount;
    offset += chunk;
  } while (offset < size);

  // m_anySample lets Finish tell a file without samples from one whose latest sample is at time 0.
  if (!m_anySample || time > m_maxTime) m_maxTime = time;
  m_anySample = true;
  m_figures.maxObjectSize = std::max(m_figures.maxObjectSize, size);
  return FlushPackets();
}

// Pads the current packet even if it is nearly empty, so frequent calls make the file larger.
HRESULT Muxer::Flush() {
  if (m_fd < 0) return NS_E_INVALID_REQUEST;
  if (FAILED(m_hrFailure)) return m_hrFailure;
  if (m_payloadCount > 0) {
    HRESULT hr = ClosePacket();
    if (FAILED(hr)) return hr;
  }
  return FlushPackets();
}

HRESULT Muxer::Finish() {
  if (m_fd < 0) return NS_E_INVALID_REQUEST;
  HRESULT hr = m_hrFailure;
  if (SUCCEEDED(hr) && m_payloadCount > 0) hr = ClosePacket();
  if (SUCCEEDED(hr)) hr = FlushPackets();
  // After a failure the header still describes the packets that reached the file.
  m_figures.complete = true;
  // With 1000 header bytes and ten 8000-byte packets the data object is 80050 bytes and the file
  // 1000 - 50 + 80050 = 81000. The 50 is taken off since m_headerSize already includes the data
  // object's header.
  m_figures.dataObjectSize = kDataObjectHeaderSize + m_figures.packetCount * m_packetSize;
  m_figures.fileSize = m_headerSize - kDataObjectHeaderSize + m_figures.dataObjectSize;
  m_figures.playDuration = m_anySample ? (m_maxTime / 10000 + m_prerollMs) * 10000 : 0;
  std::vector<uint8_t> header = BuildHeader(m_streams, m_attributes, m_packetSize, m_prerollMs, m_figures);
  // A header of another length would overwrite the first packet or leave old bytes before it, so
  // it is not written at all.
  HRESULT hrHeader = header.size() == m_headerSize ? WriteAt(0, header.data(), header.size()) : E_UNEXPECTED;
  if (::close(m_fd) != 0 && SUCCEEDED(hrHeader)) hrHeader = NS_E_FILE_WRITE;
  m_fd = -1;
  // A packet failure is reported ahead of any header or close error.
  if (FAILED(hr)) return hr;
  return hrHeader;
}

// Errors are dropped because there is no one to return them to. After Finish the descriptor is -1
// and this does nothing, which is what the destructor relies on.
void Muxer::Abandon() {
  if (m_fd < 0) return;
  if (SUCCEEDED(m_hrFailure) && m_payloadCount > 0 && SUCCEEDED(ClosePacket())) FlushPackets();
  CloseFile();
}

void Muxer::CloseFile() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

}  // namespace winlayer::asf
