#include "host/record/RecordPlan.h"

#include "host/streammaker/StreamMaker.h"

namespace host {

bool ResolvePlan(const std::string& output, bool bBuiltinMp4, StreamMakerSettings* pSettings, RecordPlan* pPlan,
                 std::string* pError) {
  RecordPlan plan;
  plan.bBuiltinMp4 = bBuiltinMp4;
  plan.bToStdout = output == kStdoutName;
  // The built-in sink picks its muxer by the file name alone; a stream's URL by its scheme.
  if (media::ContainerFromUrl(output, &plan.container)) {
    if (bBuiltinMp4) {
      *pError = "--builtin-mp4 writes a file, not a stream";
      return false;
    }
  } else if (!OutputContainer(output, bBuiltinMp4 ? std::nullopt : pSettings->format, &plan.container)) {
    *pError = "unknown container for '" + output + "' (use .mp4, .mov, .mkv or .webm)";
    return false;
  }
  if (bBuiltinMp4) {
    plan.videoCodec = "h264";
    plan.audioCodec = "aac";
  } else {
    plan.videoCodec = pSettings->videoCodec.empty() ? std::string(media::DefaultVideoCodec(plan.container))
                                                    : pSettings->videoCodec;
    plan.audioCodec = pSettings->audioCodec.empty() ? std::string(media::DefaultAudioCodec(plan.container))
                                                    : pSettings->audioCodec;
  }
  if (!media::CheckPairing(plan.container, plan.videoCodec, plan.audioCodec, bBuiltinMp4 ? "" : pSettings->pixFmt,
                           pError))
    return false;
  if (!bBuiltinMp4) {
    pSettings->format = plan.container;
    pSettings->videoCodec = plan.videoCodec;
    pSettings->audioCodec = plan.audioCodec;
  }
  *pPlan = plan;
  return true;
}

}  // namespace host
