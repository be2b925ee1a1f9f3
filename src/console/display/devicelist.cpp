/*
 * Serves the device list as a flat Qt table model: each Row holds the ID caption, thirteen
 * sub-item strings, two picture indexes, two flags and the network text, and column c above 0
 * shows sub-item c - 1. Rows are only appended one by one or cleared all together, so the exact
 * and case-folded ID indexes are filled as rows arrive and keep the first row for each key.
 * Setters compare before writing and emit dataChanged only on a real change, naming the roles that
 * changed. setPictures also keeps a running count of rows whose state picture is 1.
 */
#include "console/display/devicelist.h"


namespace dtu {

// The ID and time columns are wide enough for the state pictures and the fixed-format
// time stamps.
const std::array<int, DeviceListModel::ColumnCount> DeviceListModel::kWidths = {185, 60, 150, 0, 0, 0, 0,
                                                                                140, 140, 60, 60, 0, 100, 90};

namespace {
// The empty captions belong to the columns that kWidths gives a width of 0.
const char* const kCaptions[DeviceListModel::ColumnCount] = {
    "DTU身份ID", "登录密码", "设备名称", "", "", "", "", "最近登陆时间", "最近更新时间",
    "发包数", "收包数", "", "串口状态", "虚拟串口"};
} // namespace

int DeviceListModel::rowCount(const QModelIndex& parent) const {
    // Only the invisible root has rows; any valid parent gets 0, so views never treat a row as a
    // tree node.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int DeviceListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
    // rowCount() with its default parent is the row total; a row past it gets an empty QVariant.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Row& r = rows_[static_cast<size_t>(index.row())];
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        // With network text, the port column joins both: port "COM3" and net "tcp:4001(1)" show
        // "COM3 | tcp:4001(1)".
        if (index.column() == ColPort && !r.net.isEmpty()) return r.sub[SubPort] + QStringLiteral(" | ") + r.net;
        // Column 0 shows the caption, any other column c shows sub-item c - 1: ColLoginTime (7)
        // shows SubLoginTime (6).
        return index.column() == ColId ? r.caption : r.sub[static_cast<size_t>(index.column() - 1)];
    }
    if (role == Qt::ToolTipRole && index.column() == ColPort && !r.net.isEmpty())
        return tr("网络端口 (客户端数): %1").arg(r.net);
    if (role == StatePictureRole && index.column() == ColId) return r.statePic;
    // SilentRole and RecordingRole answer in every column, which is why their setters mark the
    // whole row changed.
    if (role == SilentRole) return r.silent;
    if (role == RecordingRole) return r.recording;
    // A state picture of 1 reads as online; any other value reads as offline.
    if (role == Qt::ToolTipRole && index.column() == ColId)
        return (r.statePic == 1 ? tr("在线") : tr("离线")) + (r.recording ? tr("，记录中") : QString());
    return {};
}

QVariant DeviceListModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < ColumnCount)
        return QString::fromUtf8(kCaptions[section]);
    return {};
}

void DeviceListModel::clear() {
    // The reset brackets the clearing of rows and both indexes, so views drop their indexes before
    // the rows go.
    beginResetModel();
    rows_.clear();
    exact_.clear();
    folded_.clear();
    endResetModel();
    // The online count goes back to 0 with the rows, signalled only when it was not 0 already.
    if (online_ != 0) {
        online_ = 0;
        emit onlineCountChanged(0);
    }
}

int DeviceListModel::appendRow(const QString& caption) {
    const int row = rowCount();
    beginInsertRows({}, row, row);
    Row r;
    r.caption = caption;
    rows_.push_back(std::move(r));
    // A later row with the same caption is never found, as in a walk from the top.
    if (!exact_.contains(caption)) exact_.insert(caption, row);
    // "abcd" and "ABCD" fold to the same key; the earlier row keeps it.
    const QString folded = caption.toCaseFolded();
    if (!folded_.contains(folded)) folded_.insert(folded, row);
    endInsertRows();
    return row;
}

void DeviceListModel::setSubItem(int row, int k, const QString& text) {
    // No range check here: row and k must both be valid.
    QString& cell = rows_[static_cast<size_t>(row)].sub[static_cast<size_t>(k)];
    if (cell == text) return;
    cell = text;
    const QModelIndex i = index(row, k + 1);
    emit dataChanged(i, i, {Qt::DisplayRole});
}

void DeviceListModel::setPictures(int row, int statePic, int smallPic) {
    Row& r = rows_[static_cast<size_t>(row)];
    if (r.statePic == statePic && r.smallPic == smallPic) return;
    const int before = online_;
    // The old state is taken out of the count and the new one put in: 1 to 0 lowers it by one,
    // while a change of the small picture alone leaves it as it was.
    if (r.statePic == 1) --online_;
    r.statePic = statePic;
    r.smallPic = smallPic;
    if (r.statePic == 1) ++online_;
    const QModelIndex i = index(row, ColId);
    emit dataChanged(i, i, {StatePictureRole, Qt::ToolTipRole});
    if (online_ != before) emit onlineCountChanged(online_);
}

int DeviceListModel::findExact(const QString& id) const { return exact_.value(id, -1); }

int DeviceListModel::findCaseless(const QString& id) const { return folded_.value(id.toCaseFolded(), -1); }

bool DeviceListModel::containsCaseless(const QString& id) const {
    // An exact hit implies a folded entry too, so the exact lookup only spares the folding.
    return exact_.contains(id) || folded_.contains(id.toCaseFolded());
}

void DeviceListModel::setRecording(int row, bool recording) {
    // Out-of-range rows are ignored here, unlike in setSilent and setSubItem.
    if (row < 0 || row >= rowCount()) return;
    Row& r = rows_[static_cast<size_t>(row)];
    if (r.recording == recording) return;
    r.recording = recording;
    emit dataChanged(index(row, 0), index(row, ColumnCount - 1), {RecordingRole, Qt::ToolTipRole});
}

void DeviceListModel::setNetText(int row, const QString& text) {
    if (row < 0 || row >= rowCount()) return;
    Row& r = rows_[static_cast<size_t>(row)];
    if (r.net == text) return;
    r.net = text;
    emit dataChanged(index(row, ColPort), index(row, ColPort), {Qt::DisplayRole, Qt::ToolTipRole});
}

void DeviceListModel::setSilent(int row, bool silent) {
    // No range check: the row must exist.
    Row& r = rows_[static_cast<size_t>(row)];
    if (r.silent == silent) return;
    r.silent = silent;
    emit dataChanged(index(row, 0), index(row, ColumnCount - 1), {SilentRole});
}

} // namespace dtu
