// Shortcuts that work while another window has the focus: Ctrl+Alt+R starts
// or stops, Ctrl+Alt+P pauses or resumes. X11 only (the keys are grabbed on
// the root window through a connection of our own); Wayland gives
// applications no such grab.
#pragma once

#include <QObject>
#include <QString>

struct xcb_connection_t;
class QSocketNotifier;

namespace host::gui {

class GlobalKeys : public QObject {
  Q_OBJECT
 public:
  explicit GlobalKeys(QObject* pParent = nullptr);
  ~GlobalKeys() override;

  // Grabs both keys on the X server of $DISPLAY; false with the reason
  // (no X11, a key that another program holds), nothing grabbed then.
  bool Grab(QString* pError);
  void Release();
  bool Grabbed() const { return m_pConnection != nullptr; }

 Q_SIGNALS:
  void startStopPressed();
  void pausePressed();

 private:
  void ReadEvents();

  xcb_connection_t* m_pConnection = nullptr;
  QSocketNotifier* m_pNotifier = nullptr;
  uint8_t m_startKey = 0, m_pauseKey = 0;
};

}  // namespace host::gui
