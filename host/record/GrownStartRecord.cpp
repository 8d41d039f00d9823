#include "host/record/GrownStartRecord.h"

#include <cstdio>
#include <cstring>

namespace host {

wrecordfile::SCREEN_RECORD_PARAM_EX2 GrowStartRecord(const wrecordfile::SCREEN_RECORD_PARAM_EX& param, bool bCursor) {
  wrecordfile::SCREEN_RECORD_PARAM_EX2 grown{};
  std::memcpy(&grown, &param, sizeof(param));
  grown.cbSize = sizeof(grown);
  grown.nFrameRateDen = 1;
  grown.bHideCursor = bCursor ? 0 : 1;
  grown.nBitCount = param.bUseMp4 ? 24 : 32;
  return grown;
}

bool RegionOnScreen(int x, int y, int w, int h, long screenW, long screenH, std::string* pError) {
  if (x >= 0 && y >= 0 && static_cast<long long>(x) + w <= screenW && static_cast<long long>(y) + h <= screenH)
    return true;
  char text[200];
  std::snprintf(text, sizeof text, "the region %d,%d,%d,%d reaches past the %ldx%ld screen (at most %lldx%lld from %d,%d)",
                x, y, w, h, screenW, screenH, x < screenW ? screenW - x : 0LL, y < screenH ? screenH - y : 0LL, x, y);
  *pError = text;
  return false;
}

std::string EvenCropNote(const char* what, int w, int h) {
  if (w % 2 == 0 && h % 2 == 0) return "";
  return std::string("the ") + std::to_string(w) + "x" + std::to_string(h) + " " + what + " is cropped to " +
         std::to_string(w / 2 * 2) + "x" + std::to_string(h / 2 * 2) + " (4:2:0 needs even sizes)";
}

}  // namespace host
