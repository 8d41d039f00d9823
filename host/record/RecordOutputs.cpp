#include "host/record/RecordOutputs.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "host/record/RecordTarget.h"
#include "host/streammaker/StreamOutputs.h"
#include "media/Codecs.h"

namespace host {

namespace {

constexpr char kDefaultPattern[] = "replay-%Y-%m-%d_%H-%M-%S.mp4";

// "90", "90s", "1.5m", "2h", "1:30", "1:02:03": seconds, 1 s to a day.
bool ParseDuration(const std::string& text, double* pSeconds) {
  double total = 0.0;
  if (text.find(':') != std::string::npos) {
    size_t start = 0;
    int parts = 0;
    for (;;) {
      const size_t colon = text.find(':', start);
      const std::string part = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || part.size() > 6) return false;
      total = total * 60 + std::atof(part.c_str());
      ++parts;
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (parts > 3) return false;
  } else {
    char* end = nullptr;
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])))) return false;
    const double v = std::strtod(text.c_str(), &end);
    const std::string unit = end;
    const double scale = unit.empty() || unit == "s" ? 1 : unit == "m" ? 60 : unit == "h" ? 3600 : 0;
    if (scale == 0 || !std::isfinite(v)) return false;
    total = v * scale;
  }
  if (!(total >= 1.0) || total > 86400.0) return false;
  *pSeconds = total;
  return true;
}

// "500k", "100M", "2G", "1048576": bytes, 64 kB to 1 TB.
bool ParseBytes(const std::string& text, int64_t* pBytes) {
  char* end = nullptr;
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])))) return false;
  const double v = std::strtod(text.c_str(), &end);
  const std::string unit = end;
  const double scale = unit.empty() ? 1 : unit == "k" || unit == "K" ? 1e3 : unit == "M" ? 1e6 : unit == "G" ? 1e9 : 0;
  if (scale == 0 || !std::isfinite(v) || v * scale < 64e3 || v * scale > 1e12) return false;
  *pBytes = static_cast<int64_t>(v * scale);
  return true;
}

}  // namespace

void AddOutputOptions(CommandOptions& table, OutputOptions* p) {
  table.Value("replay", "SECONDS",
              "keep the last SECONDS in memory and write nothing until asked: SIGUSR2 or s saves them "
              "(named by --output-pattern)",
              [p](const std::string& value, std::string* pError) {
                long long n = 0;
                if (!ParseNumber("--replay", value, 1, 3600, "1 to 3600 seconds", &n, pError)) return false;
                p->replaySeconds = static_cast<double>(n);
                return true;
              });
  table.Value("output-pattern", "PATTERN", "names of replay saves, strftime fields (default replay-%Y-%m-%d_%H-%M-%S.mp4)",
              [p](const std::string& value, std::string* pError) {
                media::Container c;
                if (value.empty() || !media::ContainerFromFileName(value, &c)) {
                  *pError = "bad --output-pattern '" + value + "' (a name ending in .mp4, .mov, .mkv or .webm)";
                  return false;
                }
                p->outputPattern = value;
                return true;
              });
  table.Value("segment-time", "DURATION", "split the recording into NAME-000.ext, NAME-001.ext, ... this long (90, 10m, 1:30)",
              [p](const std::string& value, std::string* pError) {
                if (!ParseDuration(value, &p->segmentSeconds)) {
                  *pError = "bad --segment-time '" + value + "' (1 s to 24 h: 90, 90s, 10m, 1h, 1:30)";
                  return false;
                }
                return true;
              });
  table.Value("segment-size", "SIZE", "split the recording into files of about SIZE bytes (500k, 100M, 2G)",
              [p](const std::string& value, std::string* pError) {
                if (!ParseBytes(value, &p->segmentBytes)) {
                  *pError = "bad --segment-size '" + value + "' (64k to 1000G: 500k, 100M, 2G)";
                  return false;
                }
                return true;
              });
  table.Value("tee", "FILE", "with a stream output (rtmp://, srt://, udp://): also write the recording to FILE",
              [p](const std::string& value, std::string* pError) {
                if (value.empty()) {
                  *pError = "--tee needs a file name";
                  return false;
                }
                p->tee = value;
                return true;
              });
  table.Number("reconnect", "SECONDS", "call a stream's server again for SECONDS when it goes away (default: end)", 1,
               3600, "1 to 3600 seconds", [p](long long n) { p->reconnectSeconds = static_cast<int>(n); });
}

bool LooksLikeUrl(const std::string& operand, bool* pKnown) {
  const size_t scheme = operand.find("://");
  if (scheme == std::string::npos || scheme == 0) return false;
  for (size_t i = 0; i < scheme; ++i)
    if (!std::isalnum(static_cast<unsigned char>(operand[i])) && operand[i] != '+' && operand[i] != '-' &&
        operand[i] != '.')
      return false;
  media::Container c;
  *pKnown = media::ContainerFromUrl(operand, &c);
  return true;
}

bool ResolveOutputs(const std::vector<std::string>& operands, bool bBuiltinMp4, OutputOptions* p, std::string* pError) {
  std::vector<std::string> files;
  for (const std::string& operand : operands) {
    bool bKnown = false;
    if (!LooksLikeUrl(operand, &bKnown)) {
      files.push_back(operand);
    } else if (!bKnown) {
      *pError = "unknown URL scheme in '" + MaskedUrl(operand) + "' (rtmp://, srt:// or udp://)";
      return false;
    } else {
      p->urls.push_back(operand);
    }
  }
  if (!p->tee.empty()) {
    if (p->urls.empty()) {
      *pError = "--tee needs a stream output (rtmp://, srt:// or udp://)";
      return false;
    }
    files.push_back(p->tee);
  }
  if (files.size() > 1) {
    *pError = "one output file at most ('" + files[0] + "' and '" + files[1] + "')";
    return false;
  }
  const bool bSegments = p->segmentSeconds > 0 || p->segmentBytes > 0;
  const bool bExtra = p->replaySeconds > 0 || bSegments || !p->urls.empty();
  if (bBuiltinMp4 && bExtra) {
    *pError = "--builtin-mp4 writes one file only (no --replay, --segment-time, --segment-size or streams)";
    return false;
  }
  if (p->reconnectSeconds > 0 && p->urls.empty()) {
    *pError = "--reconnect needs a stream output (rtmp://, srt:// or udp://)";
    return false;
  }
  if (p->replaySeconds > 0) {
    if (!files.empty()) {
      *pError = "--replay writes only its saves, named by --output-pattern, not '" + files[0] + "'";
      return false;
    }
    if (bSegments) {
      *pError = "choose --replay or --segment-time/--segment-size, not both";
      return false;
    }
    if (p->outputPattern.empty()) p->outputPattern = kDefaultPattern;
    return true;
  }
  if (!p->outputPattern.empty()) {
    *pError = "--output-pattern names replay saves: it needs --replay";
    return false;
  }
  if (!files.empty()) p->file = files[0];
  if (p->file.empty() && p->urls.empty()) p->file = DefaultOutputName(std::time(nullptr));
  if (bSegments && (p->file.empty() || p->file == kStdoutName)) {
    *pError = "--segment-time and --segment-size need an output file";
    return false;
  }
  return true;
}

void ApplyOutputOptions(const OutputOptions& options, StreamMakerSettings* s, std::string* pModuleName) {
  s->replaySeconds = options.replaySeconds;
  s->segmentSeconds = options.segmentSeconds;
  s->segmentBytes = options.segmentBytes;
  s->reconnectSeconds = options.reconnectSeconds;
  s->streamUrls = options.urls;
  if (options.replaySeconds > 0) {
    *pModuleName = ReplayName(options.outputPattern, std::time(nullptr));
  } else if (!options.file.empty()) {
    *pModuleName = options.file;
  } else {
    *pModuleName = options.urls.front();
    s->streamUrls.erase(s->streamUrls.begin());
  }
}

std::string ReplayName(const std::string& pattern, std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char name[4096];
  const size_t n = std::strftime(name, sizeof name, pattern.c_str(), &local);
  return n > 0 ? std::string(name, n) : pattern;
}

}  // namespace host
