/*
 * Turns the window's settings into checked encoder options: a fixed table of profiles gives the
 * defaults, and the user's video codec, quality and preset are laid over them. EncodeFor works on
 * a local copy, so the caller's options change only on success.
 */
#include "host/gui/GuiProfiles.h"

namespace host::gui {

const std::vector<Profile>& Profiles() {
  static const std::vector<Profile> profiles = {
      {"standard", "Standard: H.264 + AAC in MP4", "h264", "aac", ".mp4"},
      {"small", "Small: H.265 + AAC in MP4", "h265", "aac", ".mp4"},
      {"web", "Web: VP9 + Opus in WebM", "vp9", "opus", ".webm"},
      {"editing", "Editing: H.264 4:4:4 + AAC in MKV", "h264", "aac", ".mkv"},
  };
  return profiles;
}

// An unknown or empty id yields the first entry, "standard". The reference stays valid because the
// table is static.
const Profile& FindProfile(const QString& id) {
  for (const Profile& p : Profiles())
    if (id == QLatin1String(p.id)) return p;
  return Profiles().front();
}

bool EncodeFor(const GuiSettings& settings, const std::string& output, EncodeOptions* pOptions, std::string* pError) {
  const Profile& profile = FindProfile(settings.profile);
  EncodeOptions options;
  // Only the video codec can be overridden; an empty setting means the profile's.
  options.settings.videoCodec = settings.codec.isEmpty() ? profile.videoCodec : settings.codec.toStdString();
  options.settings.audioCodec = profile.audioCodec;
  // Pictures for editing keep their colours whole.
  if (std::string(profile.id) == "editing") options.settings.pixFmt = "yuv444p";
  switch (settings.quality) {
    case QualityMode::Profile: break;
    case QualityMode::Crf: options.crfText = std::to_string(settings.crf); break;
    case QualityMode::Bitrate: {
      // Trimmed once, so the parsed number, the kept text and the error message all come from the
      // same string.
      const std::string text = settings.bitrate.trimmed().toStdString();
      if (!ParseRate("bit rate", text, 1000, 1e10, "bits per second, e.g. 4M or 2500k", &options.settings.videoBitrate,
                     pError)) {
        *pError = "bad bit rate '" + text + "' (bits per second, e.g. 4M or 2500k)";
        return false;
      }
      options.bitrateText = text;
      break;
    }
  }
  options.presetText = settings.preset.toStdString();
  RecordPlan plan;
  if (!CheckEncodeOptions(output, &options, &plan, pError)) return false;
  *pOptions = std::move(options);
  return true;
}

}  // namespace host::gui
