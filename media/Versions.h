// The versions of the libraries a recording runs on, as loaded in this
// process (not as built against): what a bug report needs.
#pragma once

#include <string>

namespace media {

// "FFmpeg 5.1.6 (libavcodec 59.37.100, ...)" on one line and "libx264 164"
// (its build number, from the library loaded) on the next.
std::string LibraryVersions();

}  // namespace media
