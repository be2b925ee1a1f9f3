/*
 * Turns center.ini's [NETPORTS] entries and allow lists into configurations, and keeps the running
 * NetListener objects, one Modbus bus per gateway DTU, and the local programs acting as RTU
 * masters on those buses. configure replaces listeners and buses together, so the bus a modbus
 * listener was built with stays alive as long as that listener does. Field bytes go to a DTU's bus
 * first and then to each of its listeners through byId_, which configure rebuilds. Local programs'
 * bytes are cut into RTU requests and queued on the bus, and their answers return through the
 * writeBack they last gave. Offline drops are tallied per DTU and reported when an outage starts
 * and when it ends.
 */
#include "engines/netport/netports.h"

#include "engines/netport/modbusbus.h"
#include "engines/netport/netlistener.h"
#include "engines/netport/rtuframe.h"

#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <optional>

namespace dtu {

// Maps each kind to the word that names it in [NETPORTS]; the trailing empty return is reached
// only by a value outside the enum.
QString NetKindName(NetKind kind) {
    switch (kind) {
    case NetKind::Raw: return QStringLiteral("tcp");
    case NetKind::Rfc2217: return QStringLiteral("rfc2217");
    case NetKind::Modbus: return QStringLiteral("modbus");
    }
    return {};
}

// Each entry's value is a comma list, and each item becomes one config or one error line; items
// with errors are left out while the rest are kept. For example "modbus:5020/1=17/2=18/KickOld=1"
// gives port 5020, units {1:17, 2:18} and kickOld 1, whereas "modbus:unix:/run/x/a.sock/tls" is
// refused because tls applies only to TCP ports.
QList<NetListenerConfig> ParseNetListeners(const QMap<QString, QString>& entries, QStringList* errors) {
    QList<NetListenerConfig> out;
    const auto fail = [errors](const QString& line) {
        if (errors) *errors << line;
    };
    // A socket's path runs to its first segment ending in ".sock"; options follow it.
    static const QRegularExpression unixTarget(QStringLiteral("^(/[^/].*?\\.sock)(/.*)?$"));
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const QString id = it.key().trimmed();
        for (const QString& raw : it.value().split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QString item = raw.trimmed();
            // With no colon, indexOf gives -1 and left(-1) yields the whole item, so a kind is
            // still read but ok starts false; a colon at position 0 (an empty kind) fails the same
            // way.
            const int colon = item.indexOf(QLatin1Char(':'));
            const QString kind = item.left(colon).trimmed().toLower();
            const QString rest = colon > 0 ? item.mid(colon + 1).trimmed() : QString();
            NetListenerConfig s;
            s.id = id;
            bool ok = colon > 0;
            QStringList options;
            // The "unix:" prefix is matched case-insensitively and its five characters skipped;
            // the path must begin with one slash, not two.
            if (rest.startsWith(QLatin1String("unix:"), Qt::CaseInsensitive)) {
                const QRegularExpressionMatch m = unixTarget.match(rest.mid(5).trimmed());
                ok = ok && m.hasMatch();
                s.path = m.captured(1);
                options = m.captured(2).split(QLatin1Char('/'), Qt::SkipEmptyParts);
            } else {
                // The first slash-separated piece is the port. An empty rest leaves an empty first
                // piece, which fails toInt, and anything outside 1-65535 fails too, so only ports
                // in range reach an accepted config.
                options = rest.split(QLatin1Char('/'));
                const int port = options.takeFirst().trimmed().toInt(&ok);
                ok = ok && port >= 1 && port <= 65535;
                s.port = static_cast<quint16>(port);
            }
            // "tcp" leaves the default Raw kind; any other word marks the item bad.
            if (kind == QLatin1String("rfc2217")) s.kind = NetKind::Rfc2217;
            else if (kind == QLatin1String("modbus")) s.kind = NetKind::Modbus;
            else if (kind != QLatin1String("tcp")) ok = false;
            if (!ok) {
                fail(QStringLiteral("[NETPORTS] %1: \"%2\" 不是 tcp:端口、rfc2217:端口、modbus:端口[/TCP单元=RTU地址...] 或 类型:unix:/路径.sock，"
                                    "可加 /tls、/MaxClients=N、/KickOld=1、/IdleSeconds=N、/ModbusFrameSeconds=N")
                         .arg(id, item));
                continue;
            }
            // Options are checked in order, and the first bad one ends the item. Keys match
            // case-insensitively, and a value must be a whole integer.
            for (const QString& option : options) {
                const QStringList m = option.split(QLatin1Char('='));
                const QString key = m.value(0).trimmed();
                bool a = false, b = false;
                // Both halves are parsed up front. A numeric key on a modbus listener is a unit
                // mapping such as "3=17" (from 3, to 17). On other kinds a numeric key falls
                // through to the error branch at the end.
                const int from = key.toInt(&a), to = m.value(1).trimmed().toInt(&b);
                if (m.size() == 1 && key.compare(QLatin1String("tls"), Qt::CaseInsensitive) == 0 && s.path.isEmpty()) {
                    s.tls = true;
                } else if (a && s.kind == NetKind::Modbus) { // a unit mapping
                    // Unit IDs span a full byte (0-255), while RTU addresses stop at 247, the top
                    // of the Modbus slave range. A mapping without "=" or with a non-numeric value
                    // also fails here.
                    if (m.size() != 2 || !b || from < 0 || from > 255 || to < 0 || to > 247) {
                        fail(QStringLiteral("[NETPORTS] %1: 单元映射 \"%2\" 应为 TCP单元(0-255)=RTU地址(0-247)").arg(id, option));
                        ok = false;
                    } else if (s.units.contains(from)) { // which of the two was meant cannot be told
                        fail(QStringLiteral("[NETPORTS] %1: TCP单元 %2 映射了两次 (%2=%3 与 %4)").arg(id).arg(from).arg(s.units.value(from)).arg(option.trimmed()));
                        ok = false;
                    }
                    s.units.insert(from, to);
                } else if (m.size() == 2 && b && key.compare(QLatin1String("MaxClients"), Qt::CaseInsensitive) == 0 && to >= 1) {
                    s.maxClients = to;
                } else if (m.size() == 2 && b && key.compare(QLatin1String("KickOld"), Qt::CaseInsensitive) == 0 && (to == 0 || to == 1)) {
                    s.kickOld = to;
                } else if (m.size() == 2 && b && key.compare(QLatin1String("IdleSeconds"), Qt::CaseInsensitive) == 0 && to >= 0) {
                    // IdleSeconds=0 is accepted; like [NET]'s 0, it means idle clients are never
                    // let go.
                    s.idleSeconds = to;
                } else if (m.size() == 2 && b && key.compare(QLatin1String("ModbusFrameSeconds"), Qt::CaseInsensitive) == 0 && to >= 1 &&
                           s.kind == NetKind::Modbus) {
                    // ModbusFrameSeconds on a tcp or rfc2217 listener is refused rather than
                    // ignored.
                    s.modbusFrameSeconds = to;
                } else {
                    fail(QStringLiteral("[NETPORTS] %1: \"%2\" 中的 \"%3\" 不适用: 可用 tls (仅TCP端口)、MaxClients=N(≥1)、KickOld=0|1、"
                                        "IdleSeconds=N、ModbusFrameSeconds=N(≥1, 仅modbus)、TCP单元=RTU地址 (仅modbus)")
                             .arg(id, item, option));
                    ok = false;
                }
                if (!ok) break;
            }
            // An item is kept only if its kind, target and every option passed. One bad item does
            // not affect the others in the same entry.
            if (ok) out << s;
        }
    }
    return out;
}

QList<QPair<QHostAddress, int>> ParseAllowList(const QString& text, QStringList* errors) {
    QList<QPair<QHostAddress, int>> out;
    for (const QString& raw : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString item = raw.trimmed();
        // Whitespace-only items trim to empty and are skipped silently.
        if (item.isEmpty()) continue;
        auto net = QHostAddress::parseSubnet(item.contains(QLatin1Char('/')) ? item
                                             : item + (item.contains(QLatin1Char(':')) ? QStringLiteral("/128") : QStringLiteral("/32")));
        if (net.first.isNull()) {
            if (errors) *errors << QStringLiteral("[NET] AllowFrom: \"%1\" 不是地址或网段 (如 192.168.1.0/24)").arg(item);
            continue;
        }
        out << net;
    }
    return out;
}

// A local program on a DTU's port, taken as an RTU master: its bytes cut into requests (by the
// length their function implies, or by the CRC), each queued on the bus; what does not make a
// request within a character gap's margin is dropped and counted.
struct NetPorts::LocalMaster {
    // Bytes received but not yet a complete request. They are consumed as requests are cut, and
    // cleared on a gap timeout or once they pass 256 bytes.
    QByteArray pending;
    // Single-shot, restarted at 100 ms after each write that leaves bytes pending; its timeout
    // discards an unfinished request.
    QTimer gap;
    // Replaced on every write, so answers go through the callback the port gave most recently.
    std::function<void(const QByteArray&)> writeBack;
};

NetPorts::NetPorts() = default;

NetPorts::~NetPorts() {
    listeners_.clear(); // before the buses their clients queue on
    locals_.clear();
    buses_.clear();
}

// Copies [NET]'s Modbus settings into a bus's options. Field silence is given in seconds and the
// bus takes milliseconds, so 90 becomes 90000.
static ModbusBusOptions BusOptions(const NetOptions& o) {
    ModbusBusOptions b;
    b.timeoutMs = o.modbusTimeoutMs;
    b.quietMs = o.modbusQuietMs;
    b.queue = o.modbusQueue;
    b.fieldSilentMs = o.fieldSilentSeconds * 1000;
    return b;
}

QStringList NetPorts::configure(const QList<NetListenerConfig>& wanted, const NetOptions& options) {
    QStringList problems;
    // Read before options_ is overwritten, since afterwards the comparison would always hold. A
    // changed bind address restarts every listener.
    const bool sameAddress = options.address == options_.address;
    options_ = options;
    std::vector<std::unique_ptr<NetListener>> kept;
    for (auto& l : listeners_) {
        // A listener is kept only if a wanted config equals its own field for field; the rest are
        // stopped and, if still wanted, opened again below.
        if (sameAddress && wanted.contains(l->config())) {
            l->setOptions(options);
            kept.push_back(std::move(l));
        } else {
            emit log(QStringLiteral("网络端口 %1: 停止监听").arg(l->name()));
        }
    }
    // Moving only the kept ones out and assigning them back destroys the rest here, after their
    // stop lines were logged.
    listeners_ = std::move(kept);
    // One bus per DTU with a modbus listener, kept across a reload while it has one.
    QSet<QString> gateways;
    for (const NetListenerConfig& s : wanted)
        if (s.kind == NetKind::Modbus) gateways.insert(s.id);
    // A LocalMaster's gap handler holds its bus's raw pointer, so a DTU's local masters are erased
    // along with its bus.
    std::erase_if(locals_, [&](const auto& l) { return !gateways.contains(l.first.first); });
    std::erase_if(buses_, [&](const auto& b) { return !gateways.contains(b.first); });
    for (const QString& id : gateways) {
        auto& bus = buses_[id];
        // A bus is made only for a new gateway DTU; an existing one keeps its queue and counters
        // and just takes the new options.
        if (!bus) {
            bus = std::make_unique<ModbusBus>(id, BusOptions(options));
            // Without a reachable callback, every DTU counts as reachable.
            bus->online = [this, id] { return !reachable || reachable(id); };
            connect(bus.get(), &ModbusBus::toField, this, [this, id](const QByteArray& frame) { emit toField(id, frame); });
            connect(bus.get(), &ModbusBus::log, this, [this, id](const QString& line) { emit log(QStringLiteral("Modbus (DTU %1): %2").arg(id, line)); });
        }
        bus->setOptions(BusOptions(options));
    }
    for (const NetListenerConfig& s : wanted) {
        // A wanted config equal to a running listener is skipped, so a repeated entry yields one
        // listener once the first copy listens.
        if (std::any_of(listeners_.begin(), listeners_.end(), [&](const auto& l) { return l->config() == s; })) continue;
        // buses_[s.id] already exists here, since every modbus id in wanted was given a bus above.
        ModbusBus* bus = s.kind == NetKind::Modbus ? buses_[s.id].get() : nullptr;
        auto l = std::make_unique<NetListener>(*this, s, options, bus);
        QString why;
        // A listener that cannot listen is reported in the answer and in the log, then destroyed;
        // the others still start.
        if (!l->listen(&why)) {
            const QString line = QStringLiteral("网络端口 %1: 无法在 %2 上监听: %3").arg(l->name(), l->where(), why);
            problems << line;
            emit log(line);
            continue;
        }
        emit log(QStringLiteral("网络端口 %1: 在 %2 上监听%3").arg(l->name(), l->where(), l->security()));
        listeners_.push_back(std::move(l));
    }
    // byId_ and the gateway set are rebuilt from listening listeners only, so fromField and
    // setOnline reach just these.
    byId_.clear();
    gateways.clear();
    for (auto& l : listeners_) {
        byId_[l->config().id] << l.get();
        if (l->config().kind == NetKind::Modbus) gateways.insert(l->config().id);
    }
    // A gateway that could not listen leaves its DTU's port as it was: a plain port.
    std::erase_if(locals_, [&](const auto& l) { return !gateways.contains(l.first.first); });
    // A bus is erased only when no modbus listener of its DTU is listening, so no listener is left
    // holding a freed bus.
    std::erase_if(buses_, [&](const auto& b) { return !gateways.contains(b.first); });
    return problems;
}

void NetPorts::fromField(const QString& id, const QByteArray& bytes) {
    // A gateway DTU's bus gets the bytes first, for answers to its requests; then every listener
    // of that DTU, found through byId_, gets them.
    if (const auto b = buses_.find(id); b != buses_.end()) b->second->fromField(bytes);
    const auto it = byId_.constFind(id);
    if (it == byId_.cend()) return;
    for (NetListener* l : *it) l->fromField(bytes);
}

void NetPorts::fieldBeat(const QString& id) {
    if (const auto b = buses_.find(id); b != buses_.end()) b->second->fieldAlive();
}

void NetPorts::sessionUp(const QString& id) {
    setOnline(id, true);
    if (const auto b = buses_.find(id); b != buses_.end()) b->second->sessionUp();
    // now is reset while total stays, so the counters keep the sum over all outages.
    if (auto d = dropped_.find(id); d != dropped_.end() && d->now > 0) {
        emit log(QStringLiteral("网络端口 (DTU %1): DTU已重新上线，离线期间网络客户端的%2字节未能送达").arg(id).arg(d->now));
        d->now = 0;
    }
}

void NetPorts::droppedOffline(const QString& id, qsizetype bytes) {
    Outage& d = dropped_[id];
    // Only the first drop of an outage logs, while now is still 0. For example, 100 and then 50
    // bytes give one line here, and "150" when sessionUp ends the outage.
    if (d.now == 0) emit log(QStringLiteral("网络端口 (DTU %1): DTU离线，网络客户端发来的数据无法送达，已丢弃 (上线后说明共多少字节)").arg(id));
    d.now += static_cast<quint64>(bytes);
    d.total += static_cast<quint64>(bytes);
}

void NetPorts::setOnline(const QString& id, bool online) {
    // value() gives an empty list for a DTU without listeners, so unknown ids do nothing.
    for (NetListener* l : byId_.value(id)) l->setOnline(online);
}

void NetPorts::fromLocalMaster(const QString& id, const void* port, const QByteArray& bytes, std::function<void(const QByteArray&)> writeBack) {
    const auto b = buses_.find(id);
    // Bytes for a DTU without a bus are ignored. One LocalMaster is kept per (DTU, port) pair and
    // created on first use.
    if (b == buses_.end()) return;
    ModbusBus* bus = b->second.get();
    auto& m = locals_[{id, port}];
    if (!m) {
        m = std::make_unique<LocalMaster>();
        m->gap.setSingleShot(true);
        LocalMaster* raw = m.get();
        connect(&m->gap, &QTimer::timeout, this, [bus, raw] { // a request never finished: not one
            if (!raw->pending.isEmpty()) bus->countBadFrame();
            raw->pending.clear();
        });
    }
    m->writeBack = std::move(writeBack);
    m->pending += bytes;
    LocalMaster* raw = m.get();
    // Four bytes is the shortest RTU frame: address, function and two CRC bytes. When
    // RtuRequestLength gives no length yet, the bytes wait for more.
    while (raw->pending.size() >= 4) {
        std::optional<int> len = RtuRequestLength(raw->pending);
        if (!len) break;
        int n = *len;
        if (n == 0) { // a function only the CRC delimits
            n = -1;
            // The first prefix of 4 to 256 bytes with a valid CRC is taken as the request; for
            // example, seven pending bytes whose first six check out give n = 6. If none checks
            // out yet, the bytes wait for more.
            for (int k = 4; k <= std::min<int>(raw->pending.size(), 256) && n < 0; ++k)
                if (RtuCrcOk(raw->pending.left(k))) n = k;
            if (n < 0) break;
        }
        if (raw->pending.size() < n) break;
        const QByteArray frame = raw->pending.left(n);
        if (!RtuCrcOk(frame)) { // not a request: resynchronise on the next byte
            bus->countBadFrame();
            // Dropping a single byte, not n, lets a real request that began inside the bad one be
            // found on the next pass.
            raw->pending.remove(0, 1);
            continue;
        }
        // The two CRC bytes are stripped before submitting, leaving address and PDU. raw
        // identifies this master, so forgetLocalMaster can withdraw its requests.
        raw->pending.remove(0, n);
        // Only a slave's answer goes back; an exception the gateway would make, or a broadcast's
        // echo, is silence on a real bus.
        bus->submit(raw, frame.left(n - 2), [raw](const QByteArray& answer, quint8) {
            if (!answer.isEmpty() && raw->writeBack) raw->writeBack(answer);
        });
    }
    // Nothing at its start makes a request within the longest RTU frame (256 bytes): not one,
    // whatever follows (a program that speaks something else, a wrong baud rate). Held, it would
    // grow for as long as the program keeps writing.
    if (raw->pending.size() > 256) {
        bus->countBadFrame();
        raw->pending.clear();
    }
    // Each write restarts the 100 ms gap, so a partial request survives as long as bytes keep
    // coming. For example, 3 bytes followed by silence count as one bad frame when the timer
    // fires.
    if (!raw->pending.isEmpty()) raw->gap.start(100);
    else raw->gap.stop();
}

// Every entry for this port is removed, across all DTUs. Its bus forgets it before erase deletes
// it, since the callbacks queued on the bus capture the raw pointer.
void NetPorts::forgetLocalMaster(const void* port) {
    for (auto it = locals_.begin(); it != locals_.end();) {
        if (it->first.second != port) {
            ++it;
            continue;
        }
        if (const auto b = buses_.find(it->first.first); b != buses_.end()) b->second->forget(it->second.get());
        // erase returns the next iterator, which keeps the loop valid while it removes entries.
        it = locals_.erase(it);
    }
}

std::vector<NetCounters> NetPorts::counters() const {
    std::vector<NetCounters> out;
    QSet<QString> shown, droppedShown;
    for (const auto& l : listeners_) {
        NetCounters c = l->counters();
        // shown and droppedShown record which DTUs already carry their totals, so adding up the
        // rows counts each DTU's dropped bytes and bus counters once.
        if (!droppedShown.contains(c.id)) {
            droppedShown.insert(c.id);
            c.droppedBytes = dropped_.value(c.id).total;
        }
        if (c.kind == NetKind::Modbus && !shown.contains(c.id)) {
            shown.insert(c.id);
            if (const auto b = buses_.find(c.id); b != buses_.end()) {
                const ModbusCounters& m = b->second->counters();
                c.requests = m.requests;
                c.responses = m.responses;
                c.timeouts = m.timeouts;
                c.badCrc = m.badCrc;
                c.wrongUnit = m.wrongUnit;
                c.busy = m.busy;
                c.unavailable = m.unavailable;
                c.unmatched = m.unmatched;
            }
        }
        out.push_back(c);
    }
    return out;
}

} // namespace dtu
