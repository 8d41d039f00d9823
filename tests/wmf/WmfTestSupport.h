// Helpers for the Windows Media layer tests: temporary files, a one-call file
// writer over the layer's objects and a reader that collects every sample.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "winlayer/asf_reader.h"
#include "winlayer/kernel_control.h"
#include "winlayer/wmf.h"

namespace wmftest {

// Owning pointer for the layer's COM-style objects.
template <class T>
class Ptr {
 public:
  Ptr() = default;
  ~Ptr() { reset(); }
  Ptr(const Ptr&) = delete;
  Ptr& operator=(const Ptr&) = delete;
  // Releases the held object before handing out the slot, so a Ptr can be reused as an
  // out-parameter without leaking. Taking the address therefore empties the Ptr; use get() to look
  // at the pointer.
  T** operator&() {
    reset();
    return &m_p;
  }
  T* operator->() const { return m_p; }
  T* get() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  void reset() {
    if (m_p) m_p->Release();
    m_p = nullptr;
  }
  // Gives the reference away without a Release; the caller now has to release it.
  T* detach() {
    T* p = m_p;
    m_p = nullptr;
    return p;
  }

 private:
  T* m_p = nullptr;
};

template <class T, class U>
HRESULT Query(U* from, const IID& iid, Ptr<T>& to) {
  // `&to` runs Ptr's operator&, so whatever `to` held is released before the query.
  return from->QueryInterface(iid, reinterpret_cast<void**>(&to));
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char tmpl[] = "/tmp/wmftest-XXXXXX";
    m_path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(m_path); }
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Widens char by char with no UTF-8 decoding, so only ASCII text comes out right.
inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct StreamSetup {
  GUID majortype;
  GUID subtype;
  GUID formattype;
  std::vector<uint8_t> format;
  std::u16string name = u"WRecordStream";
  // A profile of several streams has to set this itself, since setups left alone all say 1.
  WORD number = 1;
};

// Builds a profile of the given streams, packet size 1400 unless told.
inline HRESULT MakeProfile(const std::vector<StreamSetup>& streams, IWMProfile** ppProfile, DWORD packetSize = 1400) {
  Ptr<IWMProfileManager> manager;
  HRESULT hr = WMCreateProfileManager(&manager);
  if (FAILED(hr)) return hr;
  // Held here until every step has succeeded: an early return releases it and leaves *ppProfile
  // untouched.
  Ptr<IWMProfile> profile;
  if (FAILED(hr = manager->CreateEmptyProfile(WMT_VER_9_0, &profile))) return hr;
  for (const auto& s : streams) {
    Ptr<IWMStreamConfig> config;
    if (FAILED(hr = profile->CreateNewStream(s.majortype, &config))) return hr;
    config->SetStreamNumber(s.number);
    config->SetStreamName(s.name.c_str());
    config->SetBitrate(10000000);
    config->SetBufferWindow(5000);
    Ptr<IWMMediaProps> props;
    if (FAILED(hr = Query(config.get(), IID_IWMMediaProps, props))) return hr;
    WM_MEDIA_TYPE mt{};
    mt.majortype = s.majortype;
    mt.subtype = s.subtype;
    mt.formattype = s.formattype;
    mt.cbFormat = ULONG(s.format.size());
    // pbFormat isn't const, hence the cast; mt only borrows the bytes, which stay owned by `s`.
    mt.pbFormat = const_cast<BYTE*>(s.format.data());
    if (FAILED(hr = props->SetMediaType(&mt))) return hr;
    if (FAILED(hr = profile->AddStream(config.get()))) return hr;
  }
  Ptr<IWMPacketSize> packet;
  if (FAILED(hr = Query(profile.get(), IID_IWMPacketSize, packet))) return hr;
  if (FAILED(hr = packet->SetMaxPacketSize(packetSize))) return hr;
  *ppProfile = profile.detach();
  return S_OK;
}

inline StreamSetup BinaryStream(std::vector<uint8_t> format = {1, 2, 3, 4, 5}) {
  // {3111F6AE-8F0B-4BAD-B691-03C717BA9AAF} / {4E2DDA8A-A16D-4555-B363-9495BD56DF5D}
  StreamSetup s{{0x3111F6AE, 0x8F0B, 0x4BAD, {0xB6, 0x91, 0x03, 0xC7, 0x17, 0xBA, 0x9A, 0xAF}},
               {0x4E2DDA8A, 0xA16D, 0x4555, {0xB3, 0x63, 0x94, 0x95, 0xBD, 0x56, 0xDF, 0x5D}},
               {},
               std::move(format)};
  return s;
}

// A writer with the profile applied and the output file named.
inline void OpenWriter(const std::vector<StreamSetup>& streams, const std::string& path, Ptr<IWMWriter>& writer,
                       DWORD packetSize = 1400) {
  // A failed ASSERT leaves only this function, not the calling test, which goes on unless it
  // checks HasFatalFailure().
  ASSERT_EQ(WMCreateWriter(nullptr, &writer), S_OK);
  Ptr<IWMProfile> profile;
  ASSERT_EQ(MakeProfile(streams, &profile, packetSize), S_OK);
  ASSERT_EQ(writer->SetProfile(profile.get()), S_OK);
  ASSERT_EQ(writer->SetOutputFilename(Wide(path).c_str()), S_OK);
}

inline HRESULT WriteBytes(IWMWriter* writer, DWORD input, QWORD time, const std::vector<uint8_t>& bytes) {
  Ptr<INSSBuffer> buffer;
  HRESULT hr = writer->AllocateSample(DWORD(bytes.size()), &buffer);
  if (FAILED(hr)) return hr;
  BYTE* p = nullptr;
  buffer->GetBuffer(&p);
  // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  buffer->SetLength(DWORD(bytes.size()));
  return writer->WriteSample(input, time, 0, buffer.get());
}

// Repeatable test bytes: the same n and seed give the same data, and a shorter run is a prefix of
// a longer one.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, as the low bits of such a generator repeat quickly. Seed 0 starts at x
    // = 1, steps to 1103527590 and gives 198 as the first byte.
    b = uint8_t(x >> 16);
  }
  return v;
}

// Collects from where the reader stands, so samples taken earlier are absent; the first false from
// NextSample ends it.
inline std::vector<winlayer::AsfSample> ReadAll(winlayer::AsfReader& reader) {
  std::vector<winlayer::AsfSample> out;
  winlayer::AsfSample s;
  while (reader.NextSample(s)) out.push_back(std::move(s));
  return out;
}

// A file that can't be opened gives an empty vector, just as an empty file does, so comparing two
// results alone doesn't prove that either file exists.
inline std::vector<uint8_t> FileBytes(const std::string& path) {
  std::vector<uint8_t> v;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) v.insert(v.end(), chunk, chunk + n);
    std::fclose(f);
  }
  return v;
}

}  // namespace wmftest
