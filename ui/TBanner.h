#pragma once

#include <QWidget>

// The strip at the top of the window and the dialogs: the program's icon, a bold header
// and one line of information.
class TBanner : public QWidget {
    Q_OBJECT
public:
    TBanner(const QString& header, const QString& info, QWidget* parent);
};

// The program's icon (the installed theme icon, else the one built in).
QIcon AppIcon();

class QLineEdit;
// A field for a password: every character shows as "*".
void MakePasswordField(QLineEdit* edit);
