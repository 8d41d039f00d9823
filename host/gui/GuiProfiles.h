// The named quality profiles of the graphical recorder and how a profile with
// the advanced box's choices becomes the stream maker's encode options, checked
// by the same code as the command line's options.
#pragma once

#include <string>
#include <vector>

#include "host/gui/GuiSettings.h"
#include "host/streammaker/StreamOptions.h"

namespace host::gui {

struct Profile {
  const char* id;          // what the settings keep
  const char* label;       // what the user reads
  const char* videoCodec;
  const char* audioCodec;
  const char* extension;   // the container, by the file name
};

const std::vector<Profile>& Profiles();
// The profile with this id; the first (standard) for an unknown one.
const Profile& FindProfile(const QString& id);

// The encode options for a recording to `output` (whose extension is the
// profile's): the profile's codecs, then the advanced box's. False with one
// line when they do not go together (a preset the codec has not, a crf out
// of its range, a codec the container cannot hold).
bool EncodeFor(const GuiSettings& settings, const std::string& output, EncodeOptions* pOptions, std::string* pError);

}  // namespace host::gui
