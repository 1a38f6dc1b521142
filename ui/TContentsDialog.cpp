/*
 * Lists an archive by walking its records from the header to the end of the file, reading each
 * record's description and seeking over its packed data, so nothing is unpacked. The whole walk
 * happens in the constructor: an archive that cannot be read makes construction throw, and no
 * dialog appears. The stream is closed when the constructor ends, so the open dialog does not hold
 * the file.
 */
#include "ui/TContentsDialog.h"

#include "archive/TArchiveReader.h"
#include "archive/TArchiveTypes.h"
#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TOVFileStream.h"
#include "ui/UiTexts.h"

#include <QDate>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLocale>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

QString KindName(uint8_t kind) {
    switch (kind) {
    case rkFile: return "file";
    case rkDatabase: return "database";
    case rkMemTable: return "memory table";
    case rkEmptyDir: return "folder to empty";
    case rkCreateDir: return "folder";
    }
    // An unknown kind is shown by its number instead of stopping the listing.
    return QString("kind %1").arg(kind);
}

// DOS date-time (local time) as the locale shows it; empty for none.
QString DosDateText(int32_t dos) {
    if (dos == 0) return {};
    // The high half holds 7 bits of years since 1980, 4 of month and 5 of day; the low half 5 of
    // hours, 6 of minutes and 5 of two-second steps. 0x58216000 splits into 0x5821, 1 January
    // 2024, and 0x6000, 12:00:00. The unsigned cast keeps years from 2044 on, which set the top
    // bit, from shifting in the sign.
    uint32_t d = uint32_t(dos) >> 16, t = uint32_t(dos) & 0xFFFF;
    QDateTime when(QDate(1980 + int(d >> 9), int((d >> 5) & 15), int(d & 31)),
                   QTime(int(t >> 11), int((t >> 5) & 63), int((t & 31) * 2)));
    // The bits can hold impossible values such as month 0 or 15; these give an empty cell.
    return when.isValid() ? QLocale().toString(when, QLocale::ShortFormat) : QString();
}

QTableWidgetItem* Cell(const QString& text, bool right = false) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    if (right) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return item;
}

} // namespace

TContentsDialog::TContentsDialog(const std::string& archive, QWidget* owner) : QDialog(owner) {
    setObjectName("contentsDialog");
    setWindowTitle(QString::fromStdString(OrvFormat(uitext::ContentsTitle, archive)));
    FTable = new QTableWidget(0, 5, this);
    FTable->setObjectName("contentsTable");
    FTable->setAccessibleName("Archive contents");
    FTable->setHorizontalHeaderLabels({"Name", "Size", "Packed size", "Kind", "Date"});
    FTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    FTable->verticalHeader()->hide();
    FTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);

    TBackupFileInfo info;
    // Writers are shut out while the walk relies on the sizes it reads.
    TOVFileStream s(archive, fmOpenRead | fmShareDenyWrite);
    // Must come first: it supplies the record version that the record reader needs and moves the
    // stream on to the records.
    ReadArchiveHeader(s, info);
    TArchivedFile rec;
    while (s.Position() < s.Size()) {
        ReadArchiveRecord(s, info.RecordVersion, rec);
        // The record list of a protected archive is no stored file.
        if (rec.RecordKind == rkManifest) {
            s.Seek(rec.PackedSize, 1);
            continue;
        }
        // Relies on the numbering of the kinds: those up to rkMemTable are followed by packed
        // data. The others have nothing to skip, and their size cells stay blank.
        const bool hasData = rec.RecordKind <= rkMemTable;
        // A damaged size would send the walk backwards or past the end.
        if (hasData && (rec.PackedSize < 0 || rec.PackedSize > s.Size() - s.Position()))
            throw EOrvError(OrvFormat(msg::RecordCorrupted, archive, "stored file " + PrintableText(rec.Name),
                                      "its packed size does not fit in the file"));
        int row = FTable->rowCount();
        FTable->insertRow(row);
        FTable->setItem(row, 0, Cell(QString::fromStdString(rec.Name)));
        FTable->setItem(row, 1, Cell(hasData ? QLocale().toString(rec.SourceSize) : QString(), true));
        FTable->setItem(row, 2, Cell(hasData ? QLocale().toString(rec.PackedSize) : QString(), true));
        FTable->setItem(row, 3, Cell(KindName(rec.RecordKind) + (rec.Crypted ? ", encrypted" : "")));
        FTable->setItem(row, 4, Cell(DosDateText(rec.FileDate)));
        // Moves from the current position over the packed data, so the next pass starts at a
        // record and not inside stored bytes.
        if (hasData) s.Seek(rec.PackedSize, 1);
    }
    FTable->resizeColumnsToContents();
    FTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(FTable);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // Close has the reject role in Qt, so the box reports it as rejected.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(640, 400);
}
