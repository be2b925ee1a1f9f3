/*
 * Fills the device list from the DTU table and the link engine. RebuildDeviceList lays out one row
 * per listed table row, then reads every row's state in one GetDtuStates call; RefreshDeviceRow
 * updates one ID; refreshTick updates the queued IDs in one batch. All three write through
 * showRow, which sets a row's pictures, times, packet counts and port state.
 */
#include "console/display/refresh.h"

#include "console/context.h"
#include "core/codec.h"
#include "engines/link/linkengine.h"
#include "engines/store/dtustore.h"

namespace dtu {

using M = DeviceListModel;

namespace {
void showRow(ConsoleContext& ctx, int row, const QString& id, const DtuInfo& info, bool online) {
    // Online gives state picture 1 and small picture 0; offline gives 0 and -1, a new row's own
    // values.
    ctx.devices.setPictures(row, online ? 1 : 0, online ? 0 : -1);
    ctx.devices.setSubItem(row, M::SubLoginTime, info.loginTime);
    ctx.devices.setSubItem(row, M::SubUpdateTime, info.updateTime);
    ctx.devices.setSubItem(row, M::SubSent, QString::number(info.sent));
    ctx.devices.setSubItem(row, M::SubReceived, QString::number(info.received));
    // The port state comes from the roster's last record for this ID; with none, the cell keeps
    // its text.
    const auto& recs = ctx.roster.positionsOfId(id);
    if (!recs.isEmpty()) ctx.devices.setSubItem(row, M::SubPortState, ctx.roster.at(recs.last()).portState);
}
} // namespace

void RebuildDeviceList(ConsoleContext& ctx) {
    // Every row is replaced, so the silent-DTU alarm must look at all of them; the selection is
    // cleared first so it keeps no row of the old list.
    ctx.silenceRecheck = true;
    ctx.selection.clear();
    ctx.devices.clear();
    ctx.devices.reserve(ctx.roster.count()); // the same table: no doubling past it
    ctx.dm.forEachListedRow([&](const DtuRow& rec) {
        QString caption = rec.dtuid;
        // An 8-character ID is shown as the hex of its Latin-1 bytes, 16 digits; any other length
        // is shown as stored.
        if (caption.size() == 8) caption = QString::fromLatin1(BytesToHex(caption.toLatin1()));
        const int row = ctx.devices.appendRow(caption);
        ctx.devices.setSubItem(row, M::SubPassword, rec.password);
        ctx.devices.setSubItem(row, M::SubPort, rec.vcomport);
        ctx.devices.setSubItem(row, M::SubName, rec.username);
        ctx.devices.setRecording(row, ctx.capture.isRecording(caption));
    });
    // The engine's state of every row in one crossing to the relay, not two a row.
    QStringList ids;
    ids.reserve(ctx.devices.rowCount());
    for (int row = 0; row < ctx.devices.rowCount(); ++row) ids << ctx.devices.caption(row);
    // One state per ID, in the order of ids, as the loop below indexes them.
    const std::vector<DtuState> states = ctx.engine.GetDtuStates(ids);
    for (int row = 0; row < ids.size(); ++row) {
        if (ctx.devices.findExact(ids[row]) != row) continue; // a second row of an ID: shown as the first is
        showRow(ctx, row, ids[row], states[static_cast<size_t>(row)].info, states[static_cast<size_t>(row)].online);
    }
}

void RefreshDeviceRow(ConsoleContext& ctx, const QString& id) {
    const int row = ctx.devices.findExact(id);
    if (row < 0) return;
    // findExact matched the caption exactly, so id and the caption name the same DTU.
    showRow(ctx, row, id, ctx.engine.GetDtuInfo(id), ctx.engine.IsOnline(ctx.devices.caption(row)));
}

void refreshTick(ConsoleContext& ctx) {
    QStringList ids;
    QList<int> rows;
    // IDs no longer listed are skipped; ids and rows stay paired by position.
    for (const QString& id : ctx.refreshQueue.ids()) {
        const int row = ctx.devices.findExact(id);
        if (row < 0) continue;
        ids << id;
        rows << row;
    }
    // A failure keeps the queue for the next tick.
    const std::vector<DtuState> states = ctx.engine.GetDtuStates(ids);
    for (int i = 0; i < ids.size(); ++i) showRow(ctx, rows[i], ids[i], states[static_cast<size_t>(i)].info, states[static_cast<size_t>(i)].online);
    // Skipped IDs leave the queue too.
    ctx.refreshQueue.clear();
}

} // namespace dtu
