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

class QDialog;
class QHBoxLayout;
class QLineEdit;
class QPushButton;

// A field for a password: every character shows as "*", and input methods neither predict nor
// keep what is typed.
QLineEdit* NewPasswordField(const QString& objectName, const QString& accessibleName, QWidget* parent);

// The row of OK (the default button) and Cancel at the foot of a dialog, right-aligned; Cancel
// rejects the dialog, OK is left to the caller to connect.
QHBoxLayout* NewOkCancelBar(QDialog* dialog, QPushButton** ok, QPushButton** cancel);

// Centres a top-level window on the screen it is on.
void CenterOnScreen(QWidget* window);
