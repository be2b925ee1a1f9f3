/*
 * Gives roster records their virtual ports through ctx_.portEngine: each instance is owned by
 * ctx_.ports and recorded on the roster. Bytes readable on an instance are read and sent to every
 * DTU whose record names that port. routes() turns the roster into a PortRoutes table for the
 * router. After attachRouter, roster changes coalesce into one queued pushRoutes per event-loop
 * pass.
 */
#include "console/ports/ports.h"

#include "console/context.h"
#include "console/service/service.h"
#include "engines/vport/vport.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcPorts, "dtu.vport", QtInfoMsg)

namespace dtu {

void PortControl::scanSystemPorts() {
    systemPorts_.clear();
    portSet_.clear();
    try {
        // If the scan throws, both lists stay empty, so portExists reports no port.
        systemPorts_ = ctx_.portEngine.systemPorts();
    } catch (const std::exception& e) {
        qCDebug(lcPorts) << "port scan failed:" << e.what();
    }
    portSet_ = QSet<QString>(systemPorts_.cbegin(), systemPorts_.cend());
}

void PortControl::showPortStatus(const QString& id, const QString& text) {
    const int row = ctx_.devices.findExact(id);
    if (row >= 0) ctx_.devices.setSubItem(row, DeviceListModel::SubPortState, text);
}

IVPort* PortControl::makeInstance() {
    auto port = ctx_.portEngine.makePort();
    IVPort* raw = port.get();
    // ctx_ is the connection's context object; onPortData runs inside ctx_.guard.
    QObject::connect(raw, &IVPort::portReadable, &ctx_, [this, raw](int count) {
        ctx_.guard([&] { onPortData(raw, count); });
    });
    // ctx_.ports owns the instance; the returned pointer is valid while it stays there.
    ctx_.ports.push_back(std::move(port));
    return raw;
}

void PortControl::createPorts() {
    // A ports folder that is not safely ours is said once a pass, not once a port.
    const QString folderProblem = ctx_.portEngine.folderProblem();
    if (!folderProblem.isEmpty()) {
        ctx_.messageDisplay.append(ctx_.stamp() + QLatin1Char(':') + folderProblem);
        ctx_.logQueue.PostLog(ctx_.stamp() + QLatin1Char(' ') + folderProblem);
    }
    const int n = ctx_.roster.count();
    for (int i = 0; i < n; ++i) {
        RosterRecord& rec = ctx_.roster.at(i);
        // Records without a port name or with an open port are skipped, so a later pass only makes
        // the missing ones.
        if (rec.portName.isEmpty() || rec.portOpen) continue;
        scanSystemPorts(); // before each port: the last one made is in the list
        // With a folder problem, only names containing '/' are tried; the rest are marked failed.
        if (!folderProblem.isEmpty() && !rec.portName.contains(QLatin1Char('/'))) {
            rec.portState = QStringLiteral("串口创建失败");
            showPortStatus(rec.dtuId, rec.portState);
            continue;
        }
        if (portExists(rec.portName) || ctx_.portEngine.occupied(rec.portName)) {
            rec.portState = QStringLiteral("串口已经存在");
            showPortStatus(rec.dtuId, rec.portState);
            continue;
        }
        IVPort* port = makeInstance();
        // The instance is recorded before creation; on failure the record keeps it, not open.
        ctx_.roster.setPort(i, port, false);
        if (port->CreatePort(rec.portName)) {
            ctx_.roster.setPort(i, port, true);
            rec.portState = QStringLiteral("串口创建成功！");
            qCInfo(lcPorts).noquote() << "port" << rec.portName << "made for" << rec.dtuId;
        } else {
            rec.portState = QStringLiteral("串口创建失败");
            ctx_.logQueue.PostLog(ctx_.stamp() + QStringLiteral(" 串口创建失败 ") + rec.dtuId + QLatin1Char(' ') +
                                  rec.portName + QStringLiteral(": ") + port->lastError());
        }
        showPortStatus(rec.dtuId, rec.portState);
    }
}

void PortControl::resetPorts() {
    ctx_.busPort->ResetBus();
    // The ports are gone: the records must say so, or no creation pass would make them
    // again and field data for them would vanish without a word.
    for (int i = 0; i < ctx_.roster.count(); ++i) {
        RosterRecord& rec = ctx_.roster.at(i);
        // Records with no instance and no open port are left as they are.
        if (!rec.port && !rec.portOpen) continue;
        ctx_.roster.setPort(i, nullptr, false);
        if (rec.portName.isEmpty()) continue;
        rec.portState = QStringLiteral("串口已复位");
        showPortStatus(rec.dtuId, rec.portState);
    }
    // Only the bus instance outlives a reset; the others held ports that are gone.
    std::erase_if(ctx_.ports, [this](const std::unique_ptr<IVPort>& p) { return p.get() != ctx_.busPort; });
    ctx_.portEngine.rescan();
    qCInfo(lcPorts) << "ports reset";
}

void PortControl::releasePort(int pos) {
    RosterRecord& r = ctx_.roster.at(pos);
    IVPort* port = r.port;
    if (!port) return;
    // DeletePort runs only for an open port; if it throws, the record is still cleared.
    if (r.portOpen) {
        try {
            port->DeletePort();
        } catch (const std::exception& e) {
            qCWarning(lcPorts) << "removing the port of" << r.dtuId << "failed:" << e.what();
        }
    }
    ctx_.roster.setPort(pos, nullptr, false);
    // The bus instance is shared and stays in ctx_.ports.
    if (port != ctx_.busPort) std::erase_if(ctx_.ports, [port](const std::unique_ptr<IVPort>& p) { return p.get() == port; });
}

PortControl::~PortControl() {
    // The callback is cleared only if attachRouter set it, since it captures this.
    if (router_) ctx_.roster.changed = nullptr;
}

PortRoutes PortControl::routes() const {
    PortRoutes r;
    const DtuList& roster = ctx_.roster;
    for (int i = 0; i < roster.count(); ++i) {
        const RosterRecord& rec = roster.at(i);
        // Field data: the first record of the ID names the port, its first open holder writes.
        if (roster.positionsOfId(rec.dtuId).first() == i && !rec.portName.isEmpty()) {
            for (int pos : roster.positionsOfPort(rec.portName)) {
                const RosterRecord& owner = roster.at(pos);
                if (!owner.portOpen) continue;
                if (owner.port) r.inbound.insert(rec.dtuId, owner.port);
                break;
            }
        }
        // Port bytes: the first open holder of a port names the DTUs that get them.
        if (rec.portOpen && rec.port && !rec.portName.isEmpty() && !r.outbound.contains(rec.port)) {
            QStringList ids;
            for (int pos : roster.positionsOfPort(rec.portName)) ids << roster.at(pos).dtuId;
            r.outbound.insert(rec.port, ids);
        }
    }
    return r;
}

void PortControl::attachRouter(PortRouter& router, std::vector<ReplyMatcher> replies) {
    ctx_.router = &router;
    router_ = &router;
    router.setReplyMatchers(std::move(replies));
    ctx_.roster.changed = [this] {
        // Several roster changes in one pass queue a single pushRoutes.
        if (routesDue_) return;
        routesDue_ = true;
        QMetaObject::invokeMethod(&ctx_, [this] { pushRoutes(); }, Qt::QueuedConnection);
    };
    // The router gets the current routes at once, not only after the first change.
    pushRoutes();
}

void PortControl::pushRoutes() {
    routesDue_ = false;
    if (router_) router_->setRoutes(routes());
}

void PortControl::onPortData(IVPort* sender, int count) {
    if (!sender || count == 0) return;
    QByteArray buf;
    // Nothing read means nothing is sent.
    if (sender->ReadData(buf, count) == 0) return;
    const RosterRecord* owner = ctx_.roster.ownerOf(sender);
    // An instance no record owns, or whose owner names no port, is ignored.
    if (!owner || owner->portName.isEmpty()) return;
    const QString name = owner->portName;
    // Copy: a send may run handlers that touch the roster.
    const QList<int> targets = ctx_.roster.positionsOfPort(name);
    for (int pos : targets) SendBracketed(ctx_, -1, ctx_.roster.at(pos).dtuId, buf);
}

} // namespace dtu
