/*
 * Runs one recording at a time: Begin() prepares a session, StartNow() starts it at once or after
 * the countdown, a timer polls it, and Finish() stops it and reports the outcome. A Stop() during
 * recording and a Poll() that returns false both end in Finish(). The session is released before
 * the state returns to Idle, and ended is emitted last, so its receivers see a controller with no
 * session.
 */
#include "host/gui/RecordController.h"

#include <QFileInfo>
#include <algorithm>

namespace host::gui {

namespace {

// The session wants a look every few tens of milliseconds; progress shows twice a second.
constexpr int kPollMs = 40;
// Integer division gives 12 polls, so progress goes out about every 480 ms.
constexpr int kProgressEvery = 500 / kPollMs;

}  // namespace

RecordController::RecordController(QObject* pParent) : QObject(pParent) {
  qRegisterMetaType<RecordingEnd>();
  qRegisterMetaType<ProgressState>();
  m_poll.setInterval(kPollMs);
  connect(&m_poll, &QTimer::timeout, this, &RecordController::PollSession);
  m_countdown.setInterval(1000);
  connect(&m_countdown, &QTimer::timeout, this, [this] {
    // Begin() has already announced the full count: for 3, the timeouts announce 2 and 1, and the
    // third one starts the recording.
    if (--m_left > 0) {
      Q_EMIT countdownTick(m_left);
      return;
    }
    m_countdown.stop();
    StartNow();
  });
}

// Stops the session directly instead of through Finish(), so neither stateChanged nor ended is
// emitted during destruction.
RecordController::~RecordController() {
  m_poll.stop();
  m_countdown.stop();
  if (m_session) {
    RecordSummary summary;
    std::string error;
    m_session->Stop(&summary, &error);
  }
}

void RecordController::SetState(State state) {
  if (m_state == state) return;
  m_state = state;
  Q_EMIT stateChanged(state);
}

bool RecordController::Begin(const RecordSettings& settings, const OpenedDisplay& display, int countdown,
                             QString* pError) {
  if (Busy()) {
    *pError = QStringLiteral("a recording is already running");
    return false;
  }
  // Held locally until Prepare() succeeds, so a refused recording leaves the controller's state
  // and members as they were.
  auto session = std::make_unique<RecordSession>(settings, display, static_cast<RecordListener*>(this));
  std::string error;
  if (!session->Prepare(&error)) {
    *pError = QString::fromStdString(error);
    return false;
  }
  m_session = std::move(session);
  // Kept for the end report, which falls back on it when the session gives no path of its own.
  m_output = QFileInfo(QString::fromStdString(settings.output)).absoluteFilePath();
  m_failure.clear();
  m_progress = {};
  if (countdown > 0) {
    m_left = countdown;
    SetState(State::CountingDown);
    Q_EMIT countdownTick(m_left);
    m_countdown.start();
    return true;
  }
  // A failed start still returns true here; the caller learns of it through ended, just as after a
  // countdown.
  StartNow();
  return true;
}

void RecordController::StartNow() {
  std::string error;
  if (!m_session->Start(&error)) {
    // Nothing was recorded: the session removed what the start left.
    m_session.reset();
    SetState(State::Idle);
    RecordingEnd end;
    end.path = m_output;
    end.failure = QString::fromStdString(error);
    Q_EMIT ended(end);
    return;
  }
  m_ticks = 0;
  SetState(State::Recording);
  m_poll.start();
}

// The poll timer keeps running while paused, so a session that ends by itself is still noticed.
// Calls in other states do nothing.
void RecordController::TogglePause() {
  if (m_state == State::Recording) {
    m_session->Pause();
    SetState(State::Paused);
  } else if (m_state == State::Paused) {
    m_session->Resume();
    SetState(State::Recording);
  }
}

void RecordController::Stop() {
  if (m_state == State::CountingDown) {
    // Nothing was recorded yet: the prepared output goes unused.
    m_countdown.stop();
    m_session.reset();
    SetState(State::Idle);
    return;
  }
  if (m_state == State::Recording || m_state == State::Paused) Finish();
}

void RecordController::OnEvent(const RecordEvent& event) {
  const QString text = QString::fromStdString(event.text);
  if (event.kind == RecordEvent::Kind::AudioWarning) {
    Q_EMIT warning(text);
    return;
  }
  if (event.kind == RecordEvent::Kind::Note) {
    Q_EMIT note(text);
    return;
  }
  // Keeps the first failure only, and does not end the recording itself: that waits for Poll() to
  // return false or for Stop().
  if (m_failure.isEmpty()) m_failure = text;
}

void RecordController::PollSession() {
  if (!m_session) return;
  if (!m_session->Poll()) {
    Finish();
    return;
  }
  if (++m_ticks % kProgressEvery == 0) {
    m_progress = m_session->Progress();
    Q_EMIT progressed(m_progress);
  }
}

void RecordController::Finish() {
  m_poll.stop();
  RecordSummary summary;
  std::string error;
  // m_failure is read only after this call, so a failure reported while the session stops still
  // reaches the end report.
  const bool bFinished = m_session->Stop(&summary, &error);
  m_session.reset();
  RecordingEnd end;
  end.path = summary.where.empty() ? m_output : QString::fromStdString(summary.where);
  end.bytes = summary.bytes;
  // With counted streams the longer one gives the length: 10.0 s of video and 10.4 s of audio make
  // 10.4.
  end.seconds = summary.bCounted ? std::max(summary.videoSeconds, summary.audioSeconds) : summary.seconds;
  // Independent of the failure text: a recording cut short by a reported failure can have
  // bRecorded true and a reason as well.
  end.bRecorded = bFinished && !summary.bNothingRecorded;
  if (!bFinished)
    end.failure = QString::fromStdString(error);
  else if (summary.bNothingRecorded)
    end.failure = QStringLiteral("nothing was recorded: ") + QString::fromStdString(summary.nothingReason);
  // A lost source or a failed write ends the recording with the file kept.
  if (!m_failure.isEmpty()) end.failure = m_failure + (end.failure.isEmpty() ? QString() : "; " + end.failure);
  SetState(State::Idle);
  Q_EMIT ended(end);
}

}  // namespace host::gui
