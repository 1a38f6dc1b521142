/*
 * Answers the views straight from the list's table at each call, so a row number holds only until
 * the list next changes. BeginChange and EndChange turn a change of the rows into one model reset;
 * sorting goes the same way, while a toggled keep mark is announced for its own cell. A click on a
 * title passes through SortClick, which works out the new markers, to SetSortMarkers, which sorts
 * the list by them, and headerData draws its arrows from the same markers. A rename is not done
 * here but handed to OnRename.
 */
#include "ui/TBackupListModel.h"

#include "core/TActivityLog.h"
#include "core/TInstallPaths.h"
#include "platform/TIniFile.h"
#include "ui/UiTexts.h"

#include <QApplication>
#include <QDateTime>
#include <QFont>
#include <QLocale>
#include <QStyle>

#include <cmath>

namespace {

// OLE Automation date (days since 30 December 1899, local time).
QDateTime OleToDateTime(double ole) {
    // NaN and infinity have no usable rounded value; the invalid date returned instead shows as
    // empty text.
    if (!std::isfinite(ole)) return {};
    // Rounded, as most day fractions are not exact in binary. 1.5 gives 129600000 ms, a day and a
    // half after the base date.
    qint64 ms = qint64(std::llround(ole * 86400000.0));
    return QDateTime(QDate(1899, 12, 30), QTime(0, 0)).addMSecs(ms);
}

// "0.### Mb": at most three decimals, no trailing zeros.
QString SizeText(double mb) {
    // "2.000" loses its zeros, then the point, and ends as "2". The test for a point stops the
    // loop there, so "10.000" becomes "10" and not "1".
    QString t = QString::number(mb, 'f', 3);
    while (t.contains('.') && (t.endsWith('0') || t.endsWith('.'))) t.chop(1);
    return t + " Mb";
}

} // namespace

TBackupListModel::TBackupListModel(TBackupFileList& list, QObject* parent)
    : QAbstractTableModel(parent), FList(list) {
    // The style's standard icons stand in where the icon theme lacks a name. The application
    // object must exist before the model, since its style is used here.
    QStyle* s = QApplication::style();
    FValidIcon = QIcon::fromTheme("emblem-ok-symbolic", s->standardIcon(QStyle::SP_DialogApplyButton));
    FInvalidIcon = QIcon::fromTheme("dialog-error", s->standardIcon(QStyle::SP_MessageBoxCritical));
    FMissingIcon = QIcon::fromTheme("dialog-question", s->standardIcon(QStyle::SP_MessageBoxQuestion));
    ReadBackupFolder();
}

const char* TBackupListModel::FieldOf(int column) {
    switch (column) {
    case colPark:
        return "park";
    case colFileName:
        return "FileName";
    case colDate:
        return "Date";
    case colComments:
        return "Comments";
    case colFileSize:
        return "filesize";
    }
    return "";
}

// A failure leaves the folder empty, which ShownName takes as nothing to strip, so full names are
// shown. Letting the exception out would make EndChange skip endResetModel and leave the views in
// an unfinished reset.
void TBackupListModel::ReadBackupFolder() {
    try {
        FBackupFolder = FList.BackupFolder();
    } catch (const std::exception&) {
        FBackupFolder.clear();
    }
}

// Brackets may nest, as when SetSortMarkers runs inside a caller's own bracket; only the outermost
// pair resets the model.
void TBackupListModel::BeginChange() {
    if (FChangeDepth++ == 0) beginResetModel();
}

void TBackupListModel::EndChange() {
    // An end without a begin is ignored. At depth 2 the call only counts down to 1; the next one
    // reaches 0 and goes on.
    if (FChangeDepth == 0 || --FChangeDepth > 0) return;
    // Read before the reset ends, because the views ask for the names again from then on.
    ReadBackupFolder();
    endResetModel();
}

int TBackupListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(FList.Count());
}

int TBackupListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

bool TBackupListModel::ValidRow(const QModelIndex& index) const {
    // Also guards a paint that comes while an operation changes the list.
    return index.isValid() && index.row() >= 0 && size_t(index.row()) < FList.Count();
}

QString TBackupListModel::ShownName(size_t row) const {
    std::string name = FList.FileName(row);
    if (!FBackupFolder.empty()) {
        // The trailing separator keeps a folder "backup" from matching a file in "backup2". Case
        // is ignored in the comparison only: the cut is made in the original name, which keeps its
        // case.
        std::string prefix = LowerCase(IncludeTrailingSeparator(FBackupFolder));
        if (LowerCase(name).rfind(prefix, 0) == 0) name = name.substr(prefix.size());
    }
    return QString::fromStdString(name);
}

QVariant TBackupListModel::data(const QModelIndex& index, int role) const {
    if (!ValidRow(index)) return {};
    const size_t r = size_t(index.row());
    const TMemTable& t = FList.Table();
    const bool error = FList.HasError(r);
    switch (index.column()) {
    case colPark:
        if (role == Qt::CheckStateRole) return FList.IsParked(r) ? Qt::Checked : Qt::Unchecked;
        if (role == Qt::ToolTipRole || role == Qt::AccessibleTextRole)
            return FList.IsParked(r) ? QStringLiteral("Kept: never deleted by rotation")
                                     : QStringLiteral("Not kept: rotation may delete it");
        break;
    case colFileName:
        // The editor starts with the same shortened name as the cell, so what setData passes on
        // may lack the folder.
        if (role == Qt::DisplayRole || role == Qt::EditRole) return ShownName(r);
        if (role == Qt::DecorationRole) {
            if (!error) return FValidIcon;
            // For a record in error, a timestamp of -1 selects the missing icon; null or another
            // value selects the invalid one. Null is tested first so that an absent value is not
            // read as a number.
            return t.IsNull(r, "timestamp") || t.AsInteger(r, "timestamp") != -1 ? FInvalidIcon : FMissingIcon;
        }
        if (role == Qt::ToolTipRole) {
            QString tip = QString::fromStdString(FList.FileName(r));
            if (error) tip += "\n" + QString::fromStdString(t.AsString(r, "Comments"));
            return tip;
        }
        break;
    case colDate:
        if ((role == Qt::DisplayRole || role == Qt::ToolTipRole) && !t.IsNull(r, "Date"))
            return QLocale().toString(OleToDateTime(t.AsFloat(r, "Date")), QLocale::ShortFormat);
        break;
    case colComments:
        if (role == Qt::DisplayRole)
            return QString::fromStdString(FlattenLogText(t.AsString(r, "Comments")));
        if (role == Qt::ToolTipRole) {
            QString c = QString::fromStdString(t.AsString(r, "Comments"));
            c.replace("\r\n", "\n");
            return c;
        }
        break;
    case colFileSize:
        if (role == Qt::DisplayRole && !t.IsNull(r, "filesize")) return SizeText(t.AsFloat(r, "filesize"));
        if (role == Qt::TextAlignmentRole) return int(Qt::AlignRight | Qt::AlignVCenter);
        break;
    }
    // The columns leave this role unanswered and break out of the switch, so a record in error is
    // greyed across its whole row.
    if (role == Qt::ForegroundRole && error) return QApplication::palette().color(QPalette::Disabled, QPalette::Text);
    return {};
}

QVariant TBackupListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) return QAbstractTableModel::headerData(section, orientation, role);
    if (role == Qt::DisplayRole) {
        QString title;
        switch (section) {
        case colPark:
            title = " ";
            break;
        case colFileName:
            title = uitext::ColFileName;
            break;
        case colDate:
            title = uitext::ColCreated;
            break;
        case colComments:
            title = uitext::ColComment;
            break;
        case colFileSize:
            title = uitext::ColFileSize;
            break;
        }
        // With FileName ascending and then Date descending, the titles end in "▲1" and "▼2"; a
        // single marker gets its arrow without a number.
        for (size_t i = 0; i < FMarkers.size(); ++i) {
            if (FMarkers[i].FieldName != FieldOf(section)) continue;
            title += FMarkers[i].Descending ? QString::fromUtf8(" \u25BC") : QString::fromUtf8(" \u25B2");
            if (FMarkers.size() > 1) title += QString::number(i + 1);
        }
        return title;
    }
    if (role == Qt::ToolTipRole && section == colPark) return QStringLiteral("Keep mark");
    return {};
}

Qt::ItemFlags TBackupListModel::flags(const QModelIndex& index) const {
    if (!ValidRow(index)) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == colFileName) f |= Qt::ItemIsEditable;
    return f;
}

// Returns the handler's verdict and emits no dataChanged, so making the views show a new name is
// up to the handler.
bool TBackupListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!ValidRow(index) || role != Qt::EditRole || index.column() != colFileName || !OnRename) return false;
    return OnRename(index.row(), value.toString());
}

void TBackupListModel::ToggleKeep(int row) {
    if (row < 0 || size_t(row) >= FList.Count()) return;
    // A toggled mark does not change the total.
    const bool wasBusy = FList.FBusy;
    FList.FBusy = true;
    FList.SetParked(size_t(row), !FList.IsParked(size_t(row)));
    // Put back to its earlier value and not simply to false, so a toggle during a longer operation
    // does not end that operation's busy state.
    FList.FBusy = wasBusy;
    // One cell is announced instead of a reset, which would cost the views their selection.
    emit dataChanged(index(row, colPark), index(row, colPark), {Qt::CheckStateRole});
}

bool TBackupListModel::SortClick(int column, bool adding) {
    if (column == colComments || column < 0 || column >= ColumnCount) return false;
    const std::string field = FieldOf(column);
    auto it = std::find_if(FMarkers.begin(), FMarkers.end(), [&](const TSortMarker& m) { return m.FieldName == field; });
    std::vector<TSortMarker> next;
    if (adding) {
        next = FMarkers;
        // The iterator belongs to FMarkers, not to the copy, so its offset is carried over. For a
        // column not yet marked this is the end of the copy and is not dereferenced.
        auto at = next.begin() + (it - FMarkers.begin());
        if (it != FMarkers.end()) at->Descending = !at->Descending;
        else next.push_back({field, false});
    } else {
        // Only a sole marker is turned round. With FileName and Date both set, a plain click on
        // Date leaves Date alone, ascending; the next click makes it descending.
        bool again = FMarkers.size() == 1 && it != FMarkers.end();
        next.push_back({field, again ? !it->Descending : false});
    }
    SetSortMarkers(std::move(next));
    return true;
}

void TBackupListModel::SetSortMarkers(std::vector<TSortMarker> markers) {
    // Sorting moves rows, so it needs the full reset.
    BeginChange();
    FMarkers = std::move(markers);
    FList.SortBy(TBackupFileList::SortExpression(FMarkers));
    EndChange();
    emit headerDataChanged(Qt::Horizontal, 0, ColumnCount - 1);
}
