/*
 * Builds a two-line text: FFmpeg's release and the run-time versions of five of its libraries,
 * then libx264's build number. FFmpeg's numbers come from calls into the libraries themselves,
 * while libx264's is cut from the file name under which the dynamic linker loaded it.
 */
#include "media/Versions.h"

#include <link.h>

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace media {

namespace {

std::string Triple(const char* name, unsigned version) {
  char text[64];
  std::snprintf(text, sizeof text, "%s %u.%u.%u", name, AV_VERSION_MAJOR(version), AV_VERSION_MINOR(version),
                AV_VERSION_MICRO(version));
  return text;
}

// libx264 has no version call; its build number is its soname's, and
// libavcodec loads it with itself.
int X264Build(dl_phdr_info* info, size_t, void* data) {
  const char* name = info->dlpi_name ? std::strrchr(info->dlpi_name, '/') : nullptr;
  name = name ? name + 1 : info->dlpi_name;
  constexpr char kPrefix[] = "libx264.so.";
  // Returning 0 sends dl_iterate_phdr on to the next loaded object. The - 1 leaves out the
  // literal's terminating null, so "libx264.so.164" passes the test and yields "164".
  if (!name || std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return 0;
  *static_cast<std::string*>(data) = name + sizeof kPrefix - 1;
  // Non-zero ends the walk: the first match stands.
  return 1;
}

}  // namespace

std::string LibraryVersions() {
  std::string out = std::string("FFmpeg ") + av_version_info() + " (" + Triple("libavcodec", avcodec_version()) +
                    ", " + Triple("libavformat", avformat_version()) + ", " + Triple("libavutil", avutil_version()) +
                    ", " + Triple("libswscale", swscale_version()) + ", " +
                    Triple("libswresample", swresample_version()) + ")\n";
  std::string x264;
  dl_iterate_phdr(X264Build, &x264);
  out += x264.empty() ? "libx264 not loaded" : "libx264 " + x264;
  return out;
}

}  // namespace media
