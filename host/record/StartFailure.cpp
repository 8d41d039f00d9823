/*
 * Listens to the log for the capture module's failure messages and puts them into words a user
 * understands. StartFailureLog sits in front of another log: Write() passes records on and matches
 * each text against the table through CauseOfModuleMessage(). From the matches it keeps two things
 * under one mutex: the first cause ever seen, for explaining a failed start, and the current
 * streak of failures, from which FailingSince() tells whether trouble has lasted. The table's
 * prefixes must match the start of the module's messages exactly, so a reworded message goes
 * unrecognised.
 */
#include "host/record/StartFailure.h"

#include <algorithm>
#include <cstdlib>

namespace host {

namespace {

struct ModuleFailure {
  std::u16string_view prefix;  // the fixed start of the module's message
  const char* cause;
};

// The module's messages that name a failure, most specific first where one
// begins like another.
constexpr ModuleFailure kModuleFailures[] = {
    {u"Failed to CreateDC", "the screen could not be opened"},
    {u"Failed to CreateCompatibleBitmap", "a copy of the screen could not be made"},
    {u"Failed To GetDIBits", "the screen could not be read"},
    {u"Failed To GetCursorInfo", "the cursor could not be read"},
    {u"Failed To DrawIconEx", "the cursor could not be drawn"},
    {u"Failed to init driver screen capture", "the mirror driver's screen could not be set up"},
    {u"Failed to init GDI screen capture", "the screen capture could not be set up"},
    {u"Failed to start capture thread", "the capture thread could not start"},
    {u"Failed to capture data", "the screen could not be read"},
    {u"Mirror_driver_attach_XP failed", "the mirror driver could not be attached"},
    {u"Mirror_driver_Vista failed", "the mirror driver could not be attached"},
    {u"Failed to start screen recorder,SC_Create failed", "the screen capture could not be created"},
    {u"Failed to start screen recorder,SC_SetParam failed", "the capture settings were refused"},
    {u"Failed to start screen recorder,SC_Start failed", "the screen capture could not start"},
    {u"Failed to start screen recorder,SC_GetFormat failed", "the screen's picture format could not be read"},
    {u"Failed to start screen recorder,create streammaker component failed", "the stream maker could not be created"},
    {u"Failed to start screen recorder,new CMp4Record", "no memory for the built-in MP4 sink"},
    {u"Failed to start screen recorder,OpenRaw failed", "the encoder could not be opened"},
    {u"Failed to SetOutputFileName", "the output name was refused"},
    {u"CMp4Record::SetOutputFileName,ConvertUnicodeToUtf8 failed", "the name is too long for the built-in MP4 sink"},
    {u"CMp4Record::SetOutputFileName,alloc context failed", "the built-in MP4 sink cannot write this container"},
    {u"dCMp4Record::OpenRaw Could not open '", "the file could not be opened for writing"},
    {u"dCMp4Record::OpenRaw Could not OpenAudioEncoder", "the AAC encoder could not be opened"},
    {u"dCMp4Record::OpenRaw Could not OpenVideoEncoder", "the H.264 encoder could not be opened"},
    {u"CMp4Record::OpenRaw,avformat_write_header failed", "the file's header could not be written"},
    {u"CMp4Record::OpenRaw,unsupported picture layout", "the screen's picture format cannot be encoded"},
    {u"CMp4Record::OpenRaw,find audio codec failed", "the AAC encoder could not be opened"},
    {u"CMp4Record::OpenRaw,add audio stream failed", "the AAC encoder could not be opened"},
    {u"CMp4Record::OpenRaw,could not open audio codec", "the AAC encoder could not be opened"},
    {u"CMp4Record::OpenRaw,Could not allocate resampler context", "the sound could not be converted for AAC"},
    {u"CMp4Record::OpenRaw,Failed to initialize the resampling context", "the sound could not be converted for AAC"},
    {u"CMp4Record::OpenRaw,alloc buffer for audio failed", "no memory for the AAC encoder"},
    {u"CMp4Record::OpenRaw,av_frame_alloc for audio failed", "no memory for the AAC encoder"},
    {u"CMp4Record::OpenRaw,find video codec failed", "the H.264 encoder could not be opened"},
    {u"CMp4Record::OpenRaw,add video stream failed", "the H.264 encoder could not be opened"},
    {u"CMp4Record::OpenRaw,could not open video codec", "the H.264 encoder could not be opened"},
    {u"CMp4Record::OpenRaw,sws_getContext failed", "the pictures could not be converted for H.264"},
    {u"CMp4Record::OpenRaw,alloc buffer for video failed", "no memory for the H.264 encoder"},
    {u"CMp4Record::OpenRaw,av_frame_alloc for video failed", "no memory for the H.264 encoder"},
};

// The Windows errors the layer sets, as people say them.
std::string ErrorWords(long error) {
  // Codes without words keep their number: 5 gives "access denied", 6 gives "error 6".
  switch (error) {
    case 5: return "access denied";
    case 8: case 14: return "not enough memory";
    case 87: return "invalid parameter";
    case 1450: return "not enough system resources";
    default: return "error " + std::to_string(error);
  }
}

}  // namespace

// The first prefix that fits wins, which is why the table's order matters. "Failed to
// CreateDC,Error = 5" gives "the screen could not be opened (access denied)"; a text that fits no
// prefix gives "".
std::string CauseOfModuleMessage(std::u16string_view text) {
  for (const ModuleFailure& f : kModuleFailures) {
    // substr stops at the end of the text, so a message shorter than the prefix compares unequal
    // rather than reading past it.
    if (text.substr(0, f.prefix.size()) != f.prefix) continue;
    std::string cause = f.cause;
    constexpr std::u16string_view kError = u",Error = ";
    // The error code is optional and may stand anywhere in the message; without it the cause is
    // returned alone.
    if (const size_t at = text.find(kError); at != std::u16string_view::npos) {
      std::string digits;
      // Takes only a minus sign and ASCII digits, so narrowing each character to char loses
      // nothing. Whatever follows the number ends it.
      for (size_t i = at + kError.size(); i < text.size() && (text[i] == '-' || (text[i] >= '0' && text[i] <= '9'));
           ++i)
        digits.push_back(static_cast<char>(text[i]));
      // If no digits follow the marker there is nothing to name, and the brackets are left out.
      if (!digits.empty()) cause += " (" + ErrorWords(std::strtol(digits.c_str(), nullptr, 10)) + ")";
    }
    return cause;
  }
  return "";
}

// Just over the one second between frames at the slowest capture rate, so failures on successive
// frames 1000 ms apart still join into one streak.
constexpr std::chrono::milliseconds kFailureGap{1100};

// The user's level limits only what is passed on. Quieter records are still searched, so a cause
// can be found that the user's log does not show. The inner log is called before the mutex is
// taken, so a slow write does not hold up FailingSince() or FirstCause().
void StartFailureLog::Write(const LogRecord& record, const std::string& line) {
  if (record.level >= m_userLevel) m_inner->Write(record, line);
  const std::string cause = CauseOfModuleMessage(record.text);
  std::lock_guard<std::mutex> lock(m_mutex);
  // Once set it stays, since later failures are often consequences of the first. An empty cause
  // leaves it empty for the next record.
  if (m_firstCause.empty()) m_firstCause = cause;
  // Ordinary messages neither extend a streak nor break it; only time without failures ends one.
  if (cause.empty()) return;
  // A capture reads 25 frames a second at most and 1 at least: failures
  // further apart than that are separate ones.
  const auto now = std::chrono::steady_clock::now();
  // Failures at 0, 1000 and 2000 ms make one streak starting at 0; the next at 3200 ms comes 1200
  // ms later and starts another. The streak keeps the cause of its first failure, even if later
  // ones differ.
  if (m_streakCause.empty() || now - m_lastFailure > kFailureGap) {
    m_streakStart = now;
    m_streakCause = cause;
  }
  m_lastFailure = now;
}

// Gives the streak's cause once failures have gone on for span, counting no time before since.
// With a streak from 10 s, since at 12 s and a span of 3 s, the answer is "" until 15 s and the
// cause from then on, while failures keep coming.
std::string StartFailureLog::FailingSince(std::chrono::steady_clock::time_point since,
                                          std::chrono::steady_clock::duration span) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto now = std::chrono::steady_clock::now();
  // A last failure older than the gap means the capture has recovered, though the streak's fields
  // still hold their old values.
  if (m_streakCause.empty() || now - m_lastFailure > kFailureGap) return "";
  return now - std::max(m_streakStart, since) >= span ? m_streakCause : "";
}

// Returns a copy made under the lock, as another thread may be logging meanwhile; "" if no known
// failure has been logged.
std::string StartFailureLog::FirstCause() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_firstCause;
}

}  // namespace host
