/*
 * Prepares the start record for the capture and words two facts about sizes: a region that leaves
 * the screen, and a recording that came out in another size than asked. GrowStartRecord copies the
 * older record and then sets the newer fields. RecordedSizeLine explains a change in two stages,
 * from asked to captured and from captured to recorded, and StepRule recognises plain rounding
 * down in either.
 */
#include "host/record/GrownStartRecord.h"

#include <cstdio>
#include <cstring>

namespace host {

wrecordfile::SCREEN_RECORD_PARAM_EX2 GrowStartRecord(const wrecordfile::SCREEN_RECORD_PARAM_EX& param, bool bCursor) {
  wrecordfile::SCREEN_RECORD_PARAM_EX2 grown{};
  // Relies on the grown record beginning with the layout of the older one. The fields below are
  // set after the copy so that it can't overwrite them.
  std::memcpy(&grown, &param, sizeof(param));
  grown.cbSize = sizeof(grown);
  grown.nFrameRateDen = 1;
  grown.bHideCursor = bCursor ? 0 : 1;
  grown.nBitCount = param.bUseMp4 ? 24 : 32;
  return grown;
}

bool RegionOnScreen(int x, int y, int w, int h, long screenW, long screenH, std::string* pError) {
  // The sums are made in long long, since x + w could overflow an int.
  if (x >= 0 && y >= 0 && static_cast<long long>(x) + w <= screenW && static_cast<long long>(y) + h <= screenH)
    return true;
  char text[200];
  std::snprintf(text, sizeof text, "the region %d,%d,%d,%d reaches past the %ldx%ld screen (at most %lldx%lld from %d,%d)",
                x, y, w, h, screenW, screenH, x < screenW ? screenW - x : 0LL, y < screenH ? screenH - y : 0LL, x, y);
  *pError = text;
  return false;
}

namespace {

std::string Size(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// Why `to` is `from` cut down in steps of `step`, or "" when it is not that.
std::string StepRule(int fromW, int fromH, int toW, int toH, int step) {
  // With step 8, 641x421 must have become exactly 640x416; for another result the caller has to
  // find other words.
  if (toW != fromW / step * step || toH != fromH / step * step) return "";
  return step == 2 ? "4:2:0 video needs an even width and height"
                   : "the capture takes sizes in multiples of " + std::to_string(step);
}

}  // namespace

std::string RecordedSizeLine(int askedW, int askedH, int captureStep, int capturedW, int capturedH, int recordedW,
                             int recordedH, const std::string& sinkRule) {
  if (askedW <= 0 || askedH <= 0 || recordedW <= 0 || recordedH <= 0) return "";
  if (recordedW == askedW && recordedH == askedH) return "";
  std::string why;
  if (capturedW != askedW || capturedH != askedH) {
    why = StepRule(askedW, askedH, capturedW, capturedH, captureStep);
    if (why.empty()) why = "the capture gave " + Size(capturedW, capturedH);
  }
  // Both stages can change the size; their reasons are then joined by a semicolon.
  if (recordedW != capturedW || recordedH != capturedH) {
    std::string rule = sinkRule.empty() ? StepRule(capturedW, capturedH, recordedW, recordedH, 2) : sinkRule;
    if (rule.empty()) rule = "the encoder took " + Size(recordedW, recordedH);
    why += (why.empty() ? "" : "; ") + rule;
  }
  return "recorded " + Size(recordedW, recordedH) + " (asked " + Size(askedW, askedH) + ": " + why + ")";
}

}  // namespace host
