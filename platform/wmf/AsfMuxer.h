// The layer's ASF file writer: header objects, fixed-size data packets with
// several payloads each, fragmentation of large samples, and the final
// header rewrite. Used by the Windows Media writer object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AsfFormat.h"

namespace winlayer::asf {

struct HeaderFigures {
  GUID fileId{};
  uint64_t creationTime = 0;  // FILETIME
  uint64_t fileSize = 0;
  uint64_t dataObjectSize = 0;
  uint64_t packetCount = 0;
  uint64_t playDuration = 0;  // 100 ns, preroll included
  uint64_t sendDuration = 0;  // 100 ns
  uint32_t maxObjectSize = 0;
  bool complete = false;      // false: the broadcast flag marks the figures as not final
};

// Builds the header object and the data object's own header.
std::vector<uint8_t> BuildHeader(const std::vector<StreamDescription>& streams, const std::vector<Attribute>& attributes,
                                 uint32_t packetSize, uint32_t prerollMs, const HeaderFigures& figures);

class Muxer {
 public:
  Muxer() = default;
  ~Muxer();
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // Creates the file and writes the header marked incomplete.
  HRESULT Open(const std::string& utf8Path, std::vector<StreamDescription> streams, std::vector<Attribute> attributes,
               uint32_t packetSize, uint32_t prerollMs);
  // Appends one sample; every packet it fills is in the file when this returns.
  HRESULT WriteSample(uint16_t streamNumber, uint64_t time, const uint8_t* data, uint32_t size);
  // Closes the packet being filled (padded) and writes it, so every sample so far is in the file.
  HRESULT Flush();
  // Writes the packet being filled, rewrites the header with its final figures and closes.
  HRESULT Finish();
  // Writes the packet being filled and closes; the header stays marked incomplete.
  void Abandon();
  bool IsOpen() const { return m_fd >= 0; }

 private:
  HRESULT ClosePacket();
  HRESULT FlushPackets();
  HRESULT WriteAt(uint64_t offset, const uint8_t* data, size_t size);
  HRESULT Fail(HRESULT hr);
  void CloseFile();

  int m_fd = -1;
  HRESULT m_hrFailure = S_OK;  // sticky: once a write failed, the packet stream cannot continue
  std::vector<StreamDescription> m_streams;
  std::vector<Attribute> m_attributes;
  uint32_t m_packetSize = 0;
  uint32_t m_prerollMs = 0;
  HeaderFigures m_figures;
  uint64_t m_headerSize = 0;    // header object + data object header
  uint64_t m_fileOffset = 0;    // end of the last packet in the file
  uint8_t m_objectNumber[128] = {};

  // Packets are built in place; the first m_completed are full and wait for the file.
  std::vector<uint8_t> m_packets;
  uint32_t m_completed = 0;
  uint32_t m_used = 0;          // bytes used in the packet being filled
  uint32_t m_payloadCount = 0;
  uint32_t m_packetSendMs = 0;
  uint32_t m_packetLastMs = 0;
  uint64_t m_maxTime = 0;
  bool m_anySample = false;
};

}  // namespace winlayer::asf
