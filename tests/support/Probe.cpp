/*
 * Runs ffprobe through Shell and parses the text it prints into maps and numbers. ffprobe's own
 * error messages are dropped, so a file it cannot read shows up as an empty map or list, or as -1.
 * Each call starts ffprobe anew and nothing is kept between calls.
 */
#include "Probe.h"

#include <algorithm>
#include <sstream>

#include "ChildProcess.h"

namespace testsupport {

std::map<std::string, ProbedStream> ProbeStreams(const std::string& path) {
  std::map<std::string, ProbedStream> streams;
  // -count_packets makes ffprobe read the file through, so nb_read_packets is a real count and not
  // a header's claim.
  std::istringstream in(Shell("ffprobe -v error -count_packets -show_entries stream=codec_type,codec_name,duration,"
                              "nb_read_packets,width,height,channels,sample_rate,pix_fmt -of default=nw=0 '" +
                              path + "' 2>/dev/null"));
  std::string line;
  ProbedStream current;
  while (std::getline(in, line)) {
    if (line == "[STREAM]") {
      current.clear();
    } else if (line == "[/STREAM]") {
      // Keyed by type alone: of two audio streams, the later one stays.
      streams[current["codec_type"]] = current;
    } else if (line.find('=') != std::string::npos) {
      current[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
  }
  return streams;
}

double ProbedNumber(const ProbedStream& stream, const std::string& key) {
  auto it = stream.find(key);
  return it == stream.end() || it->second.empty() || it->second == "N/A" ? -1.0 : std::stod(it->second);
}

std::vector<double> PacketTimes(const std::string& path, const std::string& kind) {
  std::istringstream in(Shell("ffprobe -v error -select_streams " + kind +
                              ":0 -show_entries packet=pts_time -of csv=p=0 '" + path + "' 2>/dev/null"));
  std::vector<double> times;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line != "N/A") times.push_back(std::stod(line));
  return times;
}

double PacketsEnd(const std::string& path, const std::string& kind, double unknownDuration) {
  std::istringstream in(Shell("ffprobe -v error -select_streams " + kind +
                              ":0 -show_entries packet=pts_time,duration_time -of csv=p=0 '" + path + "' 2>/dev/null"));
  double end = -1.0;
  for (std::string line; std::getline(in, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos || line.compare(0, 3, "N/A") == 0) continue;
    const std::string duration = line.substr(comma + 1);
    // Packets come in decoding order, so the last line need not end latest; hence the maximum.
    // stod stops at the comma: "1.5,0.04" gives 1.5 + 0.04 = 1.54.
    end = std::max(end, std::stod(line) + (duration.empty() || duration == "N/A" ? unknownDuration : std::stod(duration)));
  }
  return end;
}

double ProbedDuration(const std::string& path) {
  const std::string text = Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "' 2>/dev/null");
  // The text still has its newline, so N/A is matched as a prefix.
  return text.empty() || text.rfind("N/A", 0) == 0 ? -1.0 : std::stod(text);
}

}  // namespace testsupport
