#include "console/service/silence.h"

#include "console/context.h"
#include "engines/link/linkengine.h"

#include <algorithm>
#include <limits>

namespace dtu {

SilenceWatch::SilenceWatch(ConsoleContext& ctx, QObject* parent) : QObject(parent), ctx_(ctx) {}

void SilenceWatch::check() {
    const qint64 limitMs = static_cast<qint64>(ctx_.config.silentSeconds) * 1000;
    if (limitMs <= 0) return;
    // Durations on the steady clock: a wall clock set back must not hold an alarm back, nor
    // one set forward raise it for every DTU at once.
    const qint64 now = ctx_.clock.steadyMs();
    const bool running = ctx_.serviceRunning();
    // With thousands of DTUs a look at every row each second was a good part of an idle
    // console's work; nothing can change between deadlines but what an event marks.
    QList<int> rows;
    QStringList ids;
    if (!ctx_.silenceRecheck && now < nextDueMs_) {
        for (const QString& id : silent_) {
            const int row = ctx_.devices.findExact(id);
            if (row >= 0) rows << row, ids << id;
        }
    } else {
        ctx_.silenceRecheck = false;
        nextDueMs_ = std::numeric_limits<qint64>::max();
        rows.reserve(ctx_.devices.rowCount());
        ids.reserve(ctx_.devices.rowCount());
        for (int row = 0; row < ctx_.devices.rowCount(); ++row) rows << row, ids << ctx_.devices.caption(row);
    }
    if (ids.isEmpty()) return;
    const std::vector<bool> online = ctx_.engine.OnlineStates(ids); // one crossing to the relay, not one a DTU
    for (qsizetype i = 0; i < ids.size(); ++i) checkRow(rows[i], ids[i], now, limitMs, running, online[static_cast<std::size_t>(i)]);
}

void SilenceWatch::checkRow(int row, const QString& id, qint64 now, qint64 limitMs, bool running, bool online) {
    State& s = state_[id];
    bool silentNow = s.silent;
    QString line;
    qint64 due = std::numeric_limits<qint64>::max();
    if (online) {
        s.offlineSinceMs = 0;
        // Data is what the field sends on its data topic; heartbeats keep a DTU online, not
        // talking. The console's own record of both: asking the engine costs text formatting.
        const auto t = ctx_.traffic.constFind(id);
        qint64 last = t == ctx_.traffic.constEnd() ? 0 : t->heardSteadyMs;
        if (last == 0) {
            if (s.watchedSinceMs == 0) s.watchedSinceMs = now;
            last = s.watchedSinceMs;
        }
        silentNow = now - last >= limitMs;
        due = last + limitMs;
        if (silentNow && !s.silent) line = QStringLiteral(" 已超过%1没有数据").arg(ctx_.config.silentText);
    } else if (running) {
        if (s.offlineSinceMs == 0) s.offlineSinceMs = now;
        silentNow = now - s.offlineSinceMs >= limitMs;
        due = s.offlineSinceMs + limitMs;
        if (silentNow && !s.silent) line = QStringLiteral(" 已离线超过%1").arg(ctx_.config.silentText);
    } else {
        s.offlineSinceMs = 0; // stopped on purpose: offline says nothing
    }
    if (!silentNow) nextDueMs_ = std::min(nextDueMs_, due);
    if (silentNow == s.silent) return;
    if (!silentNow) line = QStringLiteral(" 已恢复");
    s.silent = silentNow;
    if (silentNow) silent_.insert(id);
    else silent_.remove(id);
    const QString full = ctx_.stamp() + QLatin1Char(' ') + id + line;
    ctx_.logQueue.PostLog(full);
    ctx_.devices.setSilent(row, silentNow);
    ctx_.history.record(id, silentNow ? QStringLiteral("silent") : QStringLiteral("recovered"), line.trimmed());
    emit silenceChanged(id, silentNow, full);
}

} // namespace dtu
