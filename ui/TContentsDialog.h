#pragma once

#include <QDialog>

#include <string>

class QTableWidget;

// The records of an archive (name, size, packed size, kind, date) in a read-only table,
// read from the archive's record headers; nothing is unpacked or extracted.
class TContentsDialog : public QDialog {
    Q_OBJECT
public:
    // Fails with the reader's message when the archive cannot be read.
    TContentsDialog(const std::string& archive, QWidget* owner);
    QTableWidget* Table() const { return FTable; }

private:
    QTableWidget* FTable = nullptr;
};
