// Why a recording did not start, in the user's words: the module reports a
// failure as its result and as one of its fixed log messages; the table
// below turns the first such message of a start into a cause. The module's
// own text reaches the user only through --log.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "host/HostLog.h"

namespace host {

// The cause a fixed module message names ("" for a message that names no
// failure we know), with the Windows error it carries (",Error = N") said
// in words.
std::string CauseOfModuleMessage(std::u16string_view text);

// Passes the module's messages on as the user asked and keeps the cause of
// the first failure they name.
class StartFailureLog final : public LogSink {
 public:
  StartFailureLog(std::shared_ptr<LogSink> inner, LONG userLevel) : m_inner(std::move(inner)), m_userLevel(userLevel) {}
  void Write(const LogRecord& record, const std::string& line) override;
  std::string FirstCause();
  // The cause of failures that have kept coming, each soon after the one
  // before, for at least `span` after `since` (when something last went
  // right); "" otherwise. A capture that fails every frame is found this way.
  std::string FailingSince(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::duration span);

 private:
  std::shared_ptr<LogSink> m_inner;
  LONG m_userLevel;
  std::mutex m_mutex;
  std::string m_firstCause;
  std::string m_streakCause;
  std::chrono::steady_clock::time_point m_streakStart{}, m_lastFailure{};
};

}  // namespace host
