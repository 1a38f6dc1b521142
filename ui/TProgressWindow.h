#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>

class QLabel;
class QPushButton;

// The small modeless window shown over a long operation: a text and, when the caller
// gives a handler, a "Cancel" button. The handler runs from inside the operation's event
// processing and gets the window's handle.
class TProgressWindow : public QDialog {
    Q_OBJECT
public:
    TProgressWindow(uint32_t handle, const QString& text, std::function<void(uint32_t)> onCancel,
                    QWidget* owner);

    uint32_t Handle() const { return FHandle; }
    QString Text() const;
    void SetText(const QString& text);
    void SetButtonEnabled(bool enabled);
    // Null for a window without a button.
    QPushButton* CancelButton() const { return FCancel; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void CancelPressed();

    uint32_t FHandle;
    std::function<void(uint32_t)> FOnCancel;
    QLabel* FText = nullptr;
    QPushButton* FCancel = nullptr;
};
