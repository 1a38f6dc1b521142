/*
 * Shows the text of a running operation and passes a wish to stop it on to the caller's handler.
 * The button, Escape and the window's close all end in CancelPressed; none of them closes the
 * window, which stays until its owner hides or deletes it.
 */
#include "ui/TProgressWindow.h"

#include "ui/UiTexts.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

TProgressWindow::TProgressWindow(uint32_t handle, const QString& text,
                                 std::function<void(uint32_t)> onCancel, QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      FHandle(handle),
      FOnCancel(std::move(onCancel)) {
    setObjectName("progressWindow");
    setWindowTitle(uitext::WindowTitle);
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 14);
    FText = new QLabel(this);
    FText->setObjectName("progressText");
    FText->setMinimumWidth(320);
    FText->setWordWrap(true);
    FText->setAlignment(Qt::AlignCenter);
    layout->addWidget(FText);
    if (FOnCancel) {
        auto* row = new QHBoxLayout;
        row->addStretch();
        FCancel = new QPushButton(uitext::Cancel, this);
        FCancel->setObjectName("progressCancel");
        connect(FCancel, &QPushButton::clicked, this, &TProgressWindow::CancelPressed);
        row->addWidget(FCancel);
        row->addStretch();
        layout->addLayout(row);
    }
    SetText(text);
    // A fixed-size layout makes the window follow its contents whenever SetText changes the number
    // of lines.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

QString TProgressWindow::Text() const { return FText->text(); }

void TProgressWindow::SetText(const QString& text) {
    QString t = text;
    t.replace("\r\n", "\n");
    FText->setText(t);
    FText->setAccessibleName(t);
}

void TProgressWindow::SetButtonEnabled(bool enabled) {
    if (FCancel) FCancel->setEnabled(enabled);
}

void TProgressWindow::CancelPressed() {
    // A disabled button blocks Escape and closing too, since both come through here; without a
    // handler all three do nothing.
    if (FCancel && FCancel->isEnabled() && FOnCancel) FOnCancel(FHandle);
}

void TProgressWindow::closeEvent(QCloseEvent* event) {
    // The window closes with its operation; closing it by hand is a Cancel.
    event->ignore();
    CancelPressed();
}

void TProgressWindow::keyPressEvent(QKeyEvent* event) {
    // QDialog would answer Escape with reject() and hide the window while the operation is still
    // running.
    if (event->key() == Qt::Key_Escape) {
        CancelPressed();
        return;
    }
    QDialog::keyPressEvent(event);
}
