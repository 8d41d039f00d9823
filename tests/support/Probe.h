// Test support: what ffprobe reads in a file, the one way every test asks it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

using ProbedStream = std::map<std::string, std::string>;

// The file's streams by codec type ("video", "audio"): codec, duration,
// counted packets (nb_read_packets), size, channels, rate, pixel format.
std::map<std::string, ProbedStream> ProbeStreams(const std::string& path);
// A stream's number, -1 where ffprobe gave none.
double ProbedNumber(const ProbedStream& stream, const std::string& key);
// The packet times of the first stream of a kind ("v", "a"), in file order.
std::vector<double> PacketTimes(const std::string& path, const std::string& kind);
// Where the first stream of a kind ends on the file's timeline: the latest
// packet time plus that packet's duration (`unknownDuration` where the file
// gives none, as WebM's pictures), -1 without packets. Matroska and a pipe's
// files give no stream durations; this reads the same in every one.
double PacketsEnd(const std::string& path, const std::string& kind, double unknownDuration = 0.0);
// The container's duration, -1 where ffprobe gave none.
double ProbedDuration(const std::string& path);

}  // namespace testsupport
