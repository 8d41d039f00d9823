// Feeds raw BGRA pictures from a file through the MP4 sink, one picture per
// WriteStreamSample, for compare.sh to time against the ffmpeg program.
//   mp4_encode_raw FRAMES.bgra WIDTH HEIGHT FPS OUT.mp4
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "WRecordFile/Mp4Record.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: mp4_encode_raw FRAMES.bgra WIDTH HEIGHT FPS OUT.mp4\n");
    return 2;
  }
  const int width = std::atoi(argv[2]), height = std::atoi(argv[3]), fps = std::atoi(argv[4]);
  FILE* in = std::fopen(argv[1], "rb");
  if (!in || width <= 0 || height <= 0 || fps <= 0) {
    std::fprintf(stderr, "mp4_encode_raw: cannot read %s\n", argv[1]);
    return 1;
  }
  wrecordfile::RawStreamFormat fmt{};
  fmt.wWidth = static_cast<WORD>(width);
  fmt.wHeight = static_cast<WORD>(height);
  fmt.wFrameRate = static_cast<WORD>(fps);
  fmt.wBitCount = 32;
  fmt.dwCompression = BI_RGB;
  fmt.bHasVideo = 1;

  std::u16string name;
  for (const char* p = argv[5]; *p; ++p) name += static_cast<char16_t>(static_cast<unsigned char>(*p));
  wrecordfile::CMp4Record rec;
  if (rec.SetOutputFileName(name.c_str()) != S_OK || rec.OpenRaw(&fmt, nullptr, nullptr) != S_OK) {
    std::fprintf(stderr, "mp4_encode_raw: cannot open %s\n", argv[5]);
    return 1;
  }
  std::vector<BYTE> picture(static_cast<size_t>(width) * height * 4);
  int pictures = 0;
  while (std::fread(picture.data(), 1, picture.size(), in) == picture.size()) {
    // One picture per slot of the frame rate.
    const LONGLONG llTime = static_cast<LONGLONG>(pictures) * 10000000 / fps;
    if (rec.WriteStreamSample(1, llTime, picture.data(), static_cast<DWORD>(picture.size())) != S_OK) {
      std::fprintf(stderr, "mp4_encode_raw: picture %d refused\n", pictures);
      return 1;
    }
    ++pictures;
  }
  std::fclose(in);
  rec.Close();
  std::printf("%d pictures\n", pictures);
  return 0;
}
