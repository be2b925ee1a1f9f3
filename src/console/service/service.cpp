/*
 * Sends bytes to DTUs with counting, and turns link-engine events into display lines, traffic
 * counters, capture records and history entries. connectTo wires the engine's signals to handlers,
 * all but the log one inside ctx.guard. Data packets form a Run: dispatchOne handles each packet,
 * and endRun folds the run's totals into the DTU's Traffic and minute counters once. Replies are
 * matched against replyRecognizers in order. A match that ends dispatch consumes the packet;
 * otherwise the packet is written to the DTU's port and shown.
 */
#include "console/service/service.h"

#include "console/context.h"
#include "core/codec.h"
#include "engines/link/linkengine.h"
#include "engines/vport/vport.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcLink, "dtu.link", QtInfoMsg)

namespace dtu {

using M = DeviceListModel;

// A non-negative result counts the bytes, the minute totals and, when capturing, a field record
// tagged port, manual or command. A failure increments a slot in failures. SendNotOnline bumps
// slot 1 and logs "发送失败,<id>不在线". Any other negative result bumps slot 3 and is not logged.
void CountSend(ConsoleContext& ctx, const QString& id, const QByteArray& data, int result, SendSource source) {
    ConsoleContext::Traffic& t = ctx.traffic[id];
    if (result >= 0) {
        t.bytesOut += data.size();
        ctx.minutes.countOut(id, data.size(), ctx.clock.msecs());
        if (ctx.capture.any())
            ctx.capture.toField(id, source == SendSource::Port ? "port" : source == SendSource::Manual ? "manual" : "command", data);
        return;
    }
    // The failures' order is Traffic::failures'; any other result is counted, not logged.
    const char* tail = nullptr;
    int reason = 3;
    switch (result) {
    case SendQueueFull: reason = 0, tail = " TCP响应超时"; break;
    case SendNotOnline: reason = 1, tail = "不在线"; break;
    case SendNotRegistered: reason = 2, tail = "不在DTU列表中"; break;
    default: break;
    }
    ++t.failures[reason];
    if (tail) ctx.logQueue.PostLog(QStringLiteral("发送失败,") + id + QString::fromUtf8(tail));
}

// Sends only to an online DTU; otherwise nothing is sent or counted. For a valid row, a blank sent
// cell is set to "0". The cell is bumped only on a successful send, so a blank cell becomes "1".
void SendToDtu(ConsoleContext& ctx, int row, const QString& id, const QByteArray& data, SendSource source) {
    bool sent = false;
    int result = 0;
    if (ctx.engine.IsOnline(id)) {
        result = ctx.engine.SendData(id, data);
        sent = true;
        CountSend(ctx, id, data, result, source);
    }
    if (row < 0 || row >= ctx.devices.rowCount()) return;
    QString cell = ctx.devices.subItem(row, M::SubSent);
    if (cell.isEmpty()) {
        cell = QStringLiteral("0");
        ctx.devices.setSubItem(row, M::SubSent, cell);
    }
    if (sent && result >= 0) ctx.devices.setSubItem(row, M::SubSent, QString::number(cell.toLongLong() + 1));
}

// Mode 2 is restored on both paths, and the exception is rethrown after the restore.
void SendBracketed(ConsoleContext& ctx, int row, const QString& id, const QByteArray& data, SendSource source) {
    ctx.engine.SetSendMode(0);
    try {
        SendToDtu(ctx, row, id, data, source);
    } catch (...) {
        ctx.engine.SetSendMode(2);
        throw;
    }
    ctx.engine.SetSendMode(2);
}

// A failed start is logged, yet portCreationHook still runs. A failure inside the hook only
// reaches the warning log.
void Service::start() {
    try {
        ctx_.refreshTimer.start();
        ctx_.silenceRecheck = true;
        ctx_.actStartService.setEnabled(false);
        ctx_.actStopService.setEnabled(true);
        ctx_.engine.OpenDtus(ctx_.engine.GetDtuIds());
        ctx_.logQueue.PostLog(ctx_.stamp() + QStringLiteral(" 启动成功"));
    } catch (const std::exception& e) {
        qCWarning(lcLink) << "service start failed:" << e.what();
        ctx_.logQueue.PostLog(ctx_.stamp() + QStringLiteral(" 启动失败"));
    }
    if (portCreationHook) {
        try {
            portCreationHook();
        } catch (const std::exception& e) {
            qCWarning(lcLink) << "port creation at service start failed:" << e.what();
        }
    }
}

void Service::stop() {
    // The count is read once. Each DTU is closed and marked for a display refresh.
    const int n = ctx_.engine.GetDtuCount();
    for (int i = 0; i < n; ++i) {
        const QString id = ctx_.engine.GetDtuId(i);
        ctx_.closeDtu(id, QStringLiteral("停止服务"));
        ctx_.refreshQueue.MarkForRefresh(id);
    }
    ctx_.actStartService.setEnabled(true);
    ctx_.actStopService.setEnabled(false);
    ctx_.silenceRecheck = true;
    ctx_.logQueue.PostLog(ctx_.stamp() + QStringLiteral(" 停止"));
}

void LinkEvents::onLoginReply(const QString& id, int result) {
    if (id.isEmpty()) return;
    ctx_.silenceRecheck = true;
    // A successful login resets portOfflineSaid, so the next offline port write is logged again by
    // onPortSent.
    if (result >= 0) {
        ConsoleContext::Traffic& traffic = ctx_.traffic[id];
        traffic.loginMs = ctx_.clock.msecs();
        traffic.portOfflineSaid = false;
        traffic.heardSteadyMs = ctx_.clock.steadyMs();
        ctx_.history.record(id, QStringLiteral("login"));
    }
    const int row = ctx_.devices.findCaseless(id);
    // The login line appears only when the DTU's row is selected.
    if (row >= 0 && ctx_.rowSelected(row) && result >= 0) {
        ctx_.messageDisplay.append(ctx_.stamp() + QLatin1Char(' ') + id + QStringLiteral("登录成功"));
        ctx_.messageDisplay.trim(1);
    }
    ctx_.refreshQueue.MarkForRefresh(id);
}

void LinkEvents::onBeatReply(const QString& id, int result) {
    if (id.isEmpty()) return;
    if (ctx_.devices.containsCaseless(id) && result >= 100) {
        ctx_.messageDisplay.append(ctx_.stamp() + QLatin1Char(' ') + id + QStringLiteral("心跳成功"));
        ctx_.messageDisplay.trim(1);
    }
    ctx_.refreshQueue.MarkForRefresh(id);
}

void LinkEvents::onDisconnect(const QString& id) {
    if (id.isEmpty()) return;
    ctx_.silenceRecheck = true;
    ctx_.history.record(id, QStringLiteral("disconnect"));
    ctx_.refreshQueue.MarkForRefresh(id);
}

void LinkEvents::onCenterBeat(const QString& id, int, const QString& dataBuf) {
    // Hex text is decoded only while this DTU is being captured, since the bytes are otherwise
    // unused. The marker is compared as text.
    const bool capturing = ctx_.capture.any() && ctx_.capture.isRecording(id);
    heartbeat(id, capturing ? HexToBytes(QStringView(dataBuf)) : QByteArray(), dataBuf == QLatin1String(kHeartbeatMarker));
}

void LinkEvents::onCenterBeatBytes(const QString& id, const QByteArray& bytes) {
    // The marker's bytes are decoded from hex once, on first use.
    static const QByteArray marker = QByteArray::fromHex(kHeartbeatMarker);
    heartbeat(id, bytes, bytes == marker);
}

void LinkEvents::heartbeat(const QString& id, const QByteArray& bytes, bool isMarker) {
    // Capture comes before the display check, so beats are recorded even with heartbeats hidden.
    if (ctx_.capture.any() && ctx_.capture.isRecording(id)) ctx_.capture.fromField(id, "beat", bytes);
    if (!ctx_.showHeartbeats.isChecked() || id.isEmpty()) return;
    if (isMarker) ctx_.messageDisplay.append(ctx_.stamp() + QStringLiteral(" 收到") + id + QStringLiteral("心跳"));
    ctx_.messageDisplay.trim(3);
}

// Finds the port named by the DTU's first roster record and writes to the first open record on
// that port, then stops. A write error is only debug-logged, and nothing is written when no record
// is open.
void LinkEvents::writeToPort(const QString& id, const QByteArray& bytes) {
    const RosterRecord* rec = ctx_.roster.firstById(id);
    if (!rec || rec->portName.isEmpty()) return;
    for (int pos : ctx_.roster.positionsOfPort(rec->portName)) {
        RosterRecord& owner = ctx_.roster.at(pos);
        if (!owner.portOpen) continue;
        if (owner.port) {
            try {
                owner.port->WriteData(bytes);
            } catch (const std::exception& e) {
                qCDebug(lcLink) << "port write failed for" << id << e.what();
            }
        }
        return;
    }
}

void LinkEvents::onCenterData(const QString& id, int, const QString& dataBuf) {
    if (id.isEmpty()) return;
    if (dataBuf.isEmpty()) return;
    const QByteArray bytes = HexToBytes(QStringView(dataBuf));
    // Text that decodes to no bytes is dropped.
    if (bytes.isEmpty()) return;
    dispatchData(id, bytes, dataBuf, false);
}

void LinkEvents::onCenterBytes(const QString& id, const QByteArray& bytes) {
    if (id.isEmpty() || bytes.isEmpty()) return;
    dispatchData(id, bytes, QString(), false);
}

void LinkEvents::onDelivered(const QString& id, const QList<QByteArray>& packets) {
    if (id.isEmpty()) return;
    // One DTU's packets in a row: what depends only on the DTU is done once for them all.
    Run run(id);
    // delivered is true, so dispatchOne skips writeToPort for these packets.
    inRun(run, [&] {
        for (const QByteArray& bytes : packets)
            if (!bytes.isEmpty()) dispatchOne(run, bytes, QString(), true);
    });
}

void LinkEvents::onPortSent(const QString& id, const QByteArray& bytes, int result) {
    // A program writing into the port of a DTU that is closed for good would be told so for every
    // packet: counted each time, said once until the DTU logs in.
    if (result == SendNotOnline) {
        ConsoleContext::Traffic& t = ctx_.traffic[id];
        // Slot 1 is the offline slot, as in CountSend.
        ++t.failures[1];
        if (t.portOfflineSaid) return;
        t.portOfflineSaid = true;
        ctx_.logQueue.PostLog(QStringLiteral("发送失败,") + id +
                              QStringLiteral("不在线 (串口的数据在它上线前不再逐条提示，dtu_send_failures_total{reason=\"offline\"} 计数)"));
        return;
    }
    CountSend(ctx_, id, bytes, result, SendSource::Port);
}

// Returns one test per recognizer that ends dispatch: its matcher, or a prefix test when it has
// none. The signal and clock entries are left out.
std::vector<ReplyMatcher> LinkEvents::replyMatchers() const {
    std::vector<ReplyMatcher> out;
    for (const ReplyRecognizer& r : replyRecognizers) {
        if (!r.endsDispatch) continue;
        if (r.match) out.push_back(r.match);
        else out.push_back([prefix = r.prefix](const QByteArray& b) { return b.startsWith(prefix); });
    }
    return out;
}

void LinkEvents::dispatchData(const QString& id, const QByteArray& bytes, const QString& dataBuf, bool delivered) {
    Run run(id);
    inRun(run, [&] { dispatchOne(run, bytes, dataBuf, delivered); });
}

// endRun runs exactly once, whether body returns or throws.
void LinkEvents::inRun(Run& run, const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        endRun(run); // what was dispatched stays counted
        throw;
    }
    endRun(run);
}

// The first matching recognizer that ends dispatch takes the packet. Only the first non-ending
// match before it is remembered, and that one is never run if an ending match follows. A taken
// reply goes neither to the port nor to the display, and one that accepts rejects is dropped
// without a status line.
void LinkEvents::dispatchOne(Run& run, const QByteArray& bytes, const QString& dataBuf, bool delivered) {
    const QString& id = run.id;
    run.bytes += bytes.size();
    ++run.packets;

    const ReplyRecognizer* late = nullptr;
    for (const ReplyRecognizer& r : replyRecognizers) {
        const bool hit = r.match ? r.match(bytes) : bytes.startsWith(r.prefix);
        if (!hit) continue;
        if (!r.endsDispatch) {
            if (!late) late = &r;
            continue;
        }
        if (ctx_.capture.any()) ctx_.capture.fromField(id, "reply", bytes);
        if (r.accepts && !r.accepts(id)) return;
        if (r.action) r.action(id, bytes.mid(r.prefix.size()));
        ctx_.setStatusPanel(3, id + r.statusText);
        return;
    }
    // Matcher entries have an empty prefix, so their action gets the whole packet.
    if (late && late->action) late->action(id, bytes.mid(late->prefix.size()));
    if (ctx_.capture.any()) ctx_.capture.fromField(id, "data", bytes);

    if (!delivered) writeToPort(id, bytes);
    // shown counts packets handed to show, even ones show then drops for an unlisted DTU.
    ++run.shown;
    show(run, bytes, dataBuf);
    ctx_.messageDisplay.trim(3);
}

void LinkEvents::show(Run& run, const QByteArray& bytes, const QString& dataBuf) {
    const QString& id = run.id;
    // The line's parts are kept and joined only if the line is still there when shown.
    if (run.stamp.isNull()) run.stamp = ctx_.stamp();
    const auto head = [stamp = run.stamp, id] { return stamp + QStringLiteral(" 收到") + id + QStringLiteral("数据:"); };
    // Laying out one huge line takes the display minutes: show the start and the length.
    const bool cut = bytes.size() > kShownPacketBytes;
    const QString tail = cut ? QStringLiteral("...[共%1字节]").arg(bytes.size()) : QString();
    if (ctx_.hexDisplay.isChecked()) {
        if (dataBuf.isEmpty()) {
            const QByteArray shown = cut ? bytes.left(kShownPacketBytes) : bytes;
            ctx_.messageDisplay.appendLazy([head, shown, tail] { return head() + HexText(shown) + tail; });
        } else {
            const QString shown = cut ? dataBuf.left(2 * kShownPacketBytes) + tail : dataBuf;
            ctx_.messageDisplay.appendLazy([head, shown] { return head() + shown; });
        }
        return;
    }
    // Device-list membership is looked up once per run and cached, with -1 meaning not yet known.
    // Hex mode shows unlisted DTUs, while text mode skips them.
    if (run.listed < 0) run.listed = ctx_.devices.containsCaseless(id) ? 1 : 0;
    if (run.listed == 0) return;
    const QByteArray shown = cut ? bytes.left(kShownPacketBytes) : bytes;
    const int breaks = ctx_.displayBreaks(shown);
    if (breaks < 0) {
        // When the encoding's breaks are unknown, the line is built eagerly.
        ctx_.messageDisplay.append(head() + ctx_.displayText(shown) + tail); // the encoding's breaks are not the bytes'
    } else if (breaks > 0 || shown.contains('\0')) {
        // Several lines (or a NUL to stand in for); made, like a plain line, only if one
        // of them is still there when shown.
        ConsoleContext* ctx = &ctx_;
        ctx_.messageDisplay.appendLazyLines(breaks + 1, [head, shown, tail, ctx] { return head() + ctx->displayText(shown) + tail; });
    } else {
        ConsoleContext* ctx = &ctx_;
        ctx_.messageDisplay.appendLazy([head, shown, tail, ctx] { return head() + ctx->displayText(shown) + tail; });
    }
}

void LinkEvents::endRun(Run& run) {
    // A run with no packets changes nothing. Otherwise the byte total, last-data time and steady
    // heard time are updated once per run, and a refresh is marked only if something was shown.
    if (run.packets == 0) return;
    ConsoleContext::Traffic& traffic = ctx_.traffic[run.id];
    traffic.bytesIn += run.bytes;
    traffic.lastDataMs = ctx_.clock.msecs();
    traffic.heardSteadyMs = ctx_.clock.steadyMs();
    ctx_.minutes.countIn(run.id, run.bytes, traffic.lastDataMs, run.packets);
    if (run.shown > 0) ctx_.refreshQueue.MarkForRefresh(run.id); // replies say so themselves
}

void LinkEvents::connectTo(ILinkEngine& engine) {
    // ctx_ is the context object, so each connection ends when ctx_ is destroyed and its lambda
    // runs in ctx_'s thread.
    QObject::connect(&engine, &ILinkEngine::OnLoginReply, &ctx_, [this](const QString& id, int r) {
        ctx_.guard([&] { onLoginReply(id, r); });
    });
    QObject::connect(&engine, &ILinkEngine::OnBeatReply, &ctx_, [this](const QString& id, int r) {
        ctx_.guard([&] { onBeatReply(id, r); });
    });
    QObject::connect(&engine, &ILinkEngine::OnDisconnect, &ctx_, [this](const QString& id) {
        ctx_.guard([&] { onDisconnect(id); });
    });
    QObject::connect(&engine, &ILinkEngine::centerData, &ctx_, [this](const QString& id, const QByteArray& bytes) {
        ctx_.guard([&] { onCenterBytes(id, bytes); });
    });
    QObject::connect(&engine, &ILinkEngine::dataDelivered, &ctx_, [this](const QString& id, const QList<QByteArray>& packets) {
        ctx_.guard([&] { onDelivered(id, packets); });
    });
    QObject::connect(&engine, &ILinkEngine::portDataSent, &ctx_, [this](const QString& id, const QByteArray& bytes, int r) {
        ctx_.guard([&] { onPortSent(id, bytes, r); });
    });
    QObject::connect(&engine, &ILinkEngine::centerBeatBytes, &ctx_, [this](const QString& id, const QByteArray& b) {
        ctx_.guard([&] { onCenterBeatBytes(id, b); });
    });
    QObject::connect(&engine, &ILinkEngine::engineLog, &ctx_, [this](const QString& line) {
        ctx_.logQueue.PostLog(ctx_.stamp() + QLatin1Char(' ') + line);
    });
}

} // namespace dtu
