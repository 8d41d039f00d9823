// Fuzz target of the ASF reader. With libFuzzer it is an ordinary fuzz target;
// otherwise it is a driver that writes a seed file with the layer's writer and
// reads random mutations of it (bit flips, byte runs, cuts, splices) until the
// time is up:   fuzz_asf_reader [--seconds N] [--seed S]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "winlayer/asf_reader.h"
#include "winlayer/wmf.h"

// Takes one input through the reader: open, decode each attribute as text, then pull samples until
// there are no more. A refused input is a normal result, and nothing is compared; a problem shows
// itself as a crash, a hang or a sanitizer report.
static void ReadEverything(const uint8_t* data, size_t size) {
  winlayer::AsfReader reader;
  if (!reader.OpenMemory(data, size)) return;
  // Text() is called whatever the attribute's type, so values that are not strings go through the
  // decoding too.
  for (const auto& a : reader.Attributes()) (void)a.Text();
  winlayer::AsfSample s;
  size_t total = 0;
  while (reader.NextSample(s)) total += s.data.size();
  (void)total;
}

// Keeps nothing between calls, so an input behaves the same alone as it does in the middle of a
// run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReadEverything(data, size);
  return 0;
}

#ifndef RADIDIDO_LIBFUZZER
namespace {

// Writes a small file through the writer objects and returns its bytes. Mutating a well-formed
// file gets past the header checks far more often than random bytes would. The calls' results are
// not checked here; main refuses a seed under 100 bytes.
std::vector<uint8_t> MakeSeed() {
  char tmpl[] = "/tmp/fuzz-asf-XXXXXX";
  int fd = mkstemp(tmpl);
  // Only the unique name is needed, because the writer opens the path itself. The name is plain
  // ASCII, so widening it character by character gives the right UTF-16.
  if (fd >= 0) close(fd);
  std::u16string wide(tmpl, tmpl + std::strlen(tmpl));
  IWMWriter* writer = nullptr;
  IWMProfileManager* manager = nullptr;
  IWMProfile* profile = nullptr;
  IWMStreamConfig* config = nullptr;
  IWMMediaProps* props = nullptr;
  IWMPacketSize* packet = nullptr;
  IWMHeaderInfo* info = nullptr;
  const GUID type = {0x3111F6AE, 0x8F0B, 0x4BAD, {0xB6, 0x91, 0x03, 0xC7, 0x17, 0xBA, 0x9A, 0xAF}};
  BYTE format[] = {0x14, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 'r', 0, 'm', 0, 0, 0, 9, 9};
  WM_MEDIA_TYPE mt{};
  mt.majortype = type;
  mt.cbFormat = sizeof format;
  mt.pbFormat = format;
  WMCreateWriter(nullptr, &writer);
  WMCreateProfileManager(&manager);
  manager->CreateEmptyProfile(WMT_VER_9_0, &profile);
  profile->CreateNewStream(type, &config);
  config->SetStreamNumber(1);
  config->SetStreamName(u"WRecordStream");
  config->QueryInterface(IID_IWMMediaProps, reinterpret_cast<void**>(&props));
  props->SetMediaType(&mt);
  // The number and the media type have to be set by now, since AddStream refuses a stream without
  // them.
  profile->AddStream(config);
  profile->QueryInterface(IID_IWMPacketSize, reinterpret_cast<void**>(&packet));
  // Small packets make a small file with many packet and payload headers, so more of the random
  // edits land on structure. Samples here go up to 700 bytes, so the large ones have to be split.
  packet->SetMaxPacketSize(300);
  writer->SetProfile(profile);
  writer->QueryInterface(IID_IWMHeaderInfo, reinterpret_cast<void**>(&info));
  // 6 bytes are the two letters and the terminator in UTF-16.
  info->SetAttribute(0, u"Title", WMT_TYPE_STRING, reinterpret_cast<const BYTE*>(u"rm"), 6);
  DWORD year = 2026;
  info->SetAttribute(0, u"Year", WMT_TYPE_DWORD, reinterpret_cast<const BYTE*>(&year), 4);
  writer->SetOutputFilename(wide.c_str());
  writer->BeginWriting();
  for (int i = 0; i < 40; ++i) {
    INSSBuffer* b = nullptr;
    // Lengths range from 1 to 700 and are never 0: i = 1 gives 98, i = 7 gives 680, and i = 8
    // wraps round to 77.
    DWORD n = DWORD(1 + (i * 97) % 700);
    writer->AllocateSample(n, &b);
    BYTE* p = nullptr;
    b->GetBuffer(&p);
    std::memset(p, i, n);
    writer->WriteSample(0, QWORD(i) * 10000, 0, b);
    // Drops the reference that AllocateSample handed out; without it each round would leak a
    // buffer.
    b->Release();
  }
  writer->EndWriting();
  for (IUnknown* u : std::initializer_list<IUnknown*>{info, packet, props, config, profile, manager, writer})
    if (u) u->Release();
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(tmpl, "rb")) {
    // An int, so that a 0xFF byte in the file is not taken for EOF.
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(uint8_t(c));
    std::fclose(f);
  }
  std::remove(tmpl);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  unsigned seed = std::random_device{}();
  // Options come in pairs of name and value. A last argument without a partner is ignored, and so
  // are unknown names.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seed")) seed = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
  }
  const std::vector<uint8_t> base = MakeSeed();
  if (base.size() < 100) {
    std::fprintf(stderr, "fuzz_asf_reader: could not write the seed file\n");
    return 1;
  }
  // The seed is printed before the run so that a failure can be repeated with --seed. The same
  // seed gives the same edits to the same base file, but the time limit decides how many are
  // reached.
  std::printf("fuzz_asf_reader: seed %u, %zu-byte base file, %.0f s\n", seed, base.size(), seconds);
  std::mt19937 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  unsigned long runs = 0;
  std::vector<uint8_t> input;
  while (std::chrono::steady_clock::now() < end) {
    // The clock is read once per 64 inputs, so a run can go over its time by part of a batch.
    for (int batch = 0; batch < 64; ++batch, ++runs) {
      input = base;
      int edits = 1 + int(rng() % 8);
      // Stops when a cut has emptied the input, because the modulo below would then divide by
      // zero. As pos is always less than the size, each edit starts at an existing byte.
      for (int e = 0; e < edits && !input.empty(); ++e) {
        size_t pos = rng() % input.size();
        switch (rng() % 6) {
          case 0: input[pos] ^= uint8_t(1u << (rng() % 8)); break;
          case 1: input[pos] = uint8_t(rng()); break;
          case 2: {  // a run of 0x00 or 0xFF, as damaged lengths look
            // The run is shortened at the end of the input: at 3 bytes before the end, at most 3
            // are overwritten.
            size_t n = std::min<size_t>(1 + rng() % 8, input.size() - pos);
            std::memset(&input[pos], (rng() & 1) ? 0xFF : 0x00, n);
            break;
          }
          // Cuts the file at pos, often in the middle of a packet or a header; a pos of 0 leaves
          // nothing.
          case 3: input.resize(pos); break;
          case 4: {  // copy a slice of the file elsewhere
            size_t from = rng() % input.size();
            // Limited by the room after both positions, so neither the read nor the write passes
            // the end. The two ranges may overlap, hence memmove.
            size_t n = std::min<size_t>(1 + rng() % 64, std::min(input.size() - from, input.size() - pos));
            std::memmove(&input[pos], &input[from], n);
            break;
          }
          // One extra byte shifts everything behind it, which puts all later packets off their
          // expected places.
          default: input.insert(input.begin() + std::ptrdiff_t(pos), uint8_t(rng())); break;
        }
      }
      ReadEverything(input.data(), input.size());
    }
  }
  // Pure random input too, and the empty file.
  for (int i = 0; i < 1000; ++i) {
    // Lengths from 0 to 1999. These inputs and the empty one are not included in the number
    // printed at the end.
    input.resize(rng() % 2000);
    for (auto& b : input) b = uint8_t(rng());
    ReadEverything(input.data(), input.size());
  }
  ReadEverything(nullptr, 0);
  std::printf("fuzz_asf_reader: %lu inputs, no failure\n", runs);
  return 0;
}
#endif
