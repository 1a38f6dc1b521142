#include "ui/TDialogHook.h"

#include <QDialog>
#include <QPointer>
#include <QTimer>

namespace {
TDialogHook::TAnswer& Answer() {
    static TDialogHook::TAnswer answer;
    return answer;
}
} // namespace

void TDialogHook::Set(TAnswer answer) { Answer() = std::move(answer); }

bool TDialogHook::Active() { return bool(Answer()); }

void TDialogHook::WaitsAgain(QDialog& dialog) {
    if (!Answer()) return;
    QPointer<QDialog> d(&dialog);
    // Queued, so the answer runs from the dialog's event loop, not from inside the check
    // that failed.
    QTimer::singleShot(0, &dialog, [d] {
        if (d && d->isVisible() && Answer()) Answer()(d.data());
    });
}

int TDialogHook::Exec(QDialog& dialog, bool bringToFront) {
    if (bringToFront) {
        QPointer<QDialog> d(&dialog);
        QTimer::singleShot(0, &dialog, [d] {
            if (!d) return;
            d->raise();
            d->activateWindow();
        });
    }
    WaitsAgain(dialog);
    return dialog.exec();
}
