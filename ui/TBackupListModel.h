#pragma once

#include "list/TBackupFileList.h"

#include <QAbstractTableModel>
#include <QIcon>

#include <functional>
#include <vector>

// The grid's view of the backup list: the list itself, not a copy. Columns: keep mark,
// file name (without the backup folder), creation time, comment, size. The list is
// changed by the window's operations; the window brackets each change with BeginChange
// and EndChange so the views start over.
class TBackupListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum TColumn { colPark, colFileName, colDate, colComments, colFileSize, ColumnCount };

    explicit TBackupListModel(TBackupFileList& list, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

    // The list's field behind a column ("park", "FileName", ...).
    static const char* FieldOf(int column);

    void BeginChange();
    void EndChange();
    // The keep mark of a row toggled (a click or Space on the keep column).
    void ToggleKeep(int row);

    // The sort markers in the order they were set; the title of a marked column shows
    // an arrow (and its place when there are several).
    const std::vector<TSortMarker>& SortMarkers() const { return FMarkers; }
    // A click on a column title: alone it sorts by that column (again: the other way);
    // adding keeps the earlier markers and appends or turns this one. The comment column
    // has no title button. Returns false when the column does not sort.
    bool SortClick(int column, bool adding);
    void SetSortMarkers(std::vector<TSortMarker> markers);

    // Typed in the file name cell: the rename in place. Set by the window.
    std::function<bool(int row, const QString& name)> OnRename;

    TBackupFileList& List() { return FList; }
    // The backup folder as the grid strips it from shown names (read at each change).
    const std::string& BackupFolder() const { return FBackupFolder; }
    // The text a record's name shows: without the backup folder.
    QString ShownName(size_t row) const;

private:
    void ReadBackupFolder();
    bool ValidRow(const QModelIndex& index) const;

    TBackupFileList& FList;
    std::vector<TSortMarker> FMarkers;
    std::string FBackupFolder;
    int FChangeDepth = 0;
    QIcon FValidIcon, FInvalidIcon, FMissingIcon;
};
