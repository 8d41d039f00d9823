// Alt+letter for every button and every label that names a field, each
// letter once in a window: labels are written plain and get their letters
// here, in the order the window lists them, so that no two clash.
#pragma once

#include <QList>

class QWidget;

namespace host::gui {

// Gives each widget (a button, or a label with a buddy) the first letter of
// its text that no earlier one has, after the letters some texts already
// mark with '&'; a text that has none left gets none.
void AssignMnemonics(const QList<QWidget*>& widgets);

// The Alt+letter of a button's or label's text, 0 when it has none.
QChar MnemonicOf(const QWidget* pWidget);

}  // namespace host::gui
