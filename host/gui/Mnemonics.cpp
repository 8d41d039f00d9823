/*
 * Captions of buttons, labels and group boxes go through one pair of helpers, so the assignment
 * need not know which kind it holds. It takes two passes over the list: the first collects the
 * letters already marked, the second marks the remaining texts, so a marked letter late in the
 * list still beats a plain text before it.
 */
#include "host/gui/Mnemonics.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QSet>

namespace host::gui {

namespace {

QString TextOf(const QWidget* pWidget) {
  if (const auto* pButton = qobject_cast<const QAbstractButton*>(pWidget)) return pButton->text();
  if (const auto* pLabel = qobject_cast<const QLabel*>(pWidget)) return pLabel->text();
  if (const auto* pGroup = qobject_cast<const QGroupBox*>(pWidget)) return pGroup->title();
  return {};
}

void SetText(QWidget* pWidget, const QString& text) {
  if (auto* pButton = qobject_cast<QAbstractButton*>(pWidget)) pButton->setText(text);
  else if (auto* pLabel = qobject_cast<QLabel*>(pWidget)) pLabel->setText(text);
  else if (auto* pGroup = qobject_cast<QGroupBox*>(pWidget)) pGroup->setTitle(text);
}

}  // namespace

QChar MnemonicOf(const QWidget* pWidget) {
  const QString text = TextOf(pWidget);
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '&') continue;
    // A doubled '&' displays as one ampersand and marks nothing, so both are skipped: "A && &B"
    // gives 'b'.
    if (text[i + 1] == '&') {
      ++i;
      continue;
    }
    return text[i + 1].toLower();
  }
  return QChar();
}

void AssignMnemonics(const QList<QWidget*>& widgets) {
  // Letters written into a text are kept: the ones people learn first.
  QSet<QChar> taken;
  for (const QWidget* pWidget : widgets)
    if (const QChar c = MnemonicOf(pWidget); !c.isNull()) taken.insert(c);
  for (QWidget* pWidget : widgets) {
    // Skipping marked texts also makes a second call over the same widgets change nothing.
    if (!MnemonicOf(pWidget).isNull()) continue;
    QString text = TextOf(pWidget);
    for (qsizetype i = 0; i < text.size(); ++i) {
      const QChar c = text[i].toLower();
      // After "Start" has taken 's', "Stop" falls through to 't' and becomes "S&top".
      if (!c.isLetterOrNumber() || taken.contains(c)) continue;
      taken.insert(c);
      text.insert(i, '&');
      break;
    }
    SetText(pWidget, text);
  }
}

}  // namespace host::gui
