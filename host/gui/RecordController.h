// The recording as the window sees it: a state machine over one
// RecordSession (idle, counting down, recording, paused), polled on the
// GUI's thread, with progress, the session's events and the end as signals.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>

#include "host/record/RecordSession.h"

namespace host::gui {

// How a recording ended, for the end panel or the error dialog.
struct RecordingEnd {
  bool bRecorded = false;  // a file that plays was kept
  QString path;            // the file (absolute)
  double seconds = 0.0;    // its length
  uint64_t bytes = 0;
  QString failure;         // the session's one-line cause when it did not end by Stop; empty otherwise
};

class RecordController : public QObject, private RecordListener {
  Q_OBJECT
 public:
  enum class State { Idle, CountingDown, Recording, Paused };
  Q_ENUM(State)

  explicit RecordController(QObject* pParent = nullptr);
  ~RecordController() override;  // a running recording is stopped and its file finished

  State CurrentState() const { return m_state; }
  bool Busy() const { return m_state != State::Idle; }

  // Prepares a session (the target, the sound, the output are checked) and
  // starts it after `countdown` seconds. False with one line, nothing started.
  bool Begin(const RecordSettings& settings, const OpenedDisplay& display, int countdown, QString* pError);
  // Pause or resume; nothing while idle or counting down.
  void TogglePause();
  // Ends the recording (or the countdown: nothing is recorded then).
  void Stop();

  // The last progress (recording or paused).
  ProgressState Progress() const { return m_progress; }
  const QString& OutputPath() const { return m_output; }

 Q_SIGNALS:
  void stateChanged(host::gui::RecordController::State state);
  void countdownTick(int secondsLeft);
  void progressed(const host::ProgressState& state);
  // Goes on after it: a live sound source failed and silence stands in.
  void warning(const QString& text);
  // A line about the recording that asks for nothing (a recording killed
  // earlier found and kept under a name of its own).
  void note(const QString& text);
  void ended(const host::gui::RecordingEnd& end);

 private:
  void OnEvent(const RecordEvent& event) override;
  void SetState(State state);
  void StartNow();
  void PollSession();
  void Finish();

  std::unique_ptr<RecordSession> m_session;
  State m_state = State::Idle;
  QTimer m_poll;
  QTimer m_countdown;
  int m_left = 0;
  int m_ticks = 0;
  ProgressState m_progress;
  QString m_output;
  QString m_failure;   // the first event that ends the recording
  QString m_startError;
};

}  // namespace host::gui

Q_DECLARE_METATYPE(host::gui::RecordingEnd)
Q_DECLARE_METATYPE(host::ProgressState)
