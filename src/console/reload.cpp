// The service's reload (SIGHUP, systemctl reload): what changed in the table and center.ini
// is applied; a DTU that did not change keeps its session and its port.
#include "console/console.h"

#include "console/display/refresh.h"
#include "console/web/webconsole.h"
#include "engines/link/linkengine.h"
#include "engines/netport/netlistener.h"
#include "engines/store/dtustore.h"
#include "engines/vport/vport.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QSettings>
#include <grp.h>

Q_DECLARE_LOGGING_CATEGORY(lcConsole)

namespace dtu {

namespace {
// Splits on commas, trims each piece and drops blank ones. Order and duplicates are kept, so "A,
// ,B," gives [A, B].
QStringList idList(const QString& value) {
    QStringList ids;
    for (const QString& id : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (!id.trimmed().isEmpty()) ids << id.trimmed();
    return ids;
}

// "+2 (A, B)": the count, and the IDs while they fit a line.
QString counted(QChar sign, const QStringList& ids) {
    // Only the first eight IDs are named. With ten removed IDs the text is "−10 (A, B, C, D, E, F,
    // G, H, …)". With none it is just "−0".
    constexpr int kNamed = 8;
    QString s = sign + QString::number(ids.size());
    if (ids.isEmpty()) return s;
    s += QStringLiteral(" (") + ids.mid(0, kNamed).join(QStringLiteral(", "));
    if (ids.size() > kNamed) s += QStringLiteral(", …");
    return s + QLatin1Char(')');
}

// Why center.ini cannot be read now, or empty when it can.
QString unreadableCenterIni(const QString& file, const QString& lastRead) {
    // An empty path is reported as the file not existing. The message names the path read last
    // time, or plain center.ini when there was none.
    if (file.isEmpty()) return QStringLiteral("%1 不存在").arg(lastRead.isEmpty() ? QStringLiteral("center.ini") : lastRead);
    // The size is checked before QSettings is used. An empty file would open without error and
    // simply hold no keys.
    if (QFileInfo(file).size() == 0) return QStringLiteral("%1 是空文件").arg(file);
    QSettings s(file, QSettings::IniFormat);
    if (s.status() == QSettings::AccessError) return QStringLiteral("%1 无法打开").arg(file);
    if (s.status() == QSettings::FormatError) return QStringLiteral("%1 格式错误").arg(file);
    return {};
}
} // namespace

void Console::releasePorts(const QString& id) {
    // The roster's positions for the ID are copied into a QList first. The loop then walks that
    // copy while releasing each position's port.
    for (int pos : QList<int>(ctx.roster.positionsOfId(id))) portControl.releasePort(pos);
}

// Builds NetOptions from ctx.config and gathers each parse problem as a log line. It then hands
// the listeners and options to the router. With no router, nothing is built and nothing is logged.
void Console::applyNetListeners() {
    PortRouter* router = portControl.router();
    if (!router) return;
    QStringList problems;
    NetOptions o;
    o.address = QHostAddress(ctx.config.netAddress);
    // An address that is not an IP falls back to loopback rather than to all interfaces, and the
    // fallback is logged.
    if (o.address.isNull()) {
        problems << QStringLiteral("[NET] Address \"%1\" 不是IP地址，网络端口改在本机地址 127.0.0.1 上监听").arg(ctx.config.netAddress);
        o.address = QHostAddress::LocalHost;
    }
    o.allow = ParseAllowList(ctx.config.netAllowFrom, &problems);
    o.maxClients = ctx.config.netMaxClients;
    o.idleSeconds = ctx.config.netIdleSeconds;
    o.modbusTimeoutMs = ctx.config.netModbusTimeoutMs;
    o.modbusQueue = ctx.config.netModbusQueue;
    o.modbusQuietMs = ctx.config.netModbusQuietMs;
    // A DTU beats every BeatInterval; three missed beats and no data: the site is gone.
    o.fieldSilentSeconds = ctx.config.netFieldSilentSeconds >= 0 ? ctx.config.netFieldSilentSeconds : 3 * ctx.config.link.beatInterval;
    o.kickOld = ctx.config.netKickOld;
    o.modbusFrameSeconds = ctx.config.netModbusFrameSeconds;
    QList<NetListenerConfig> listeners = ParseNetListeners(ctx.config.netPorts, &problems);
    bool tls = false;
    // With netTls set, every TCP listener (one with no path) becomes TLS, while Unix-socket
    // listeners stay plain. tls records whether any listener needs certificates, so the files are
    // loaded only then.
    for (NetListenerConfig& l : listeners) {
        if (ctx.config.netTls && l.path.isEmpty()) l.tls = true;
        tls = tls || l.tls;
    }
    // Read here, not on the relay's thread; what is wrong refuses the TLS listeners, each with a line.
    o.requireClientCert = ctx.config.netRequireClientCert;
    if (tls) o.tlsProblem = LoadNetTls(ctx.config.netCaFile, ctx.config.netCertFile, ctx.config.netKeyFile, &o);
    // Unix-domain listeners are the ports' group's, as the ports are (looked up here: a group
    // database may be remote).
    o.socketGroup = ctx.config.portGroup;
    // If the group name does not resolve, socketGid keeps whatever NetOptions gave it.
    if (!o.socketGroup.isEmpty())
        if (const struct group* gr = ::getgrnam(QFile::encodeName(o.socketGroup).constData())) o.socketGid = static_cast<long>(gr->gr_gid);
    for (const QString& p : problems) ctx.logQueue.PostLog(ctx.stamp() + QLatin1Char(' ') + p);
    router->setNetListeners(listeners, o); // what cannot listen is said by the relay, in the run log
    // The timer is started only when listeners exist and it is not already running.
    // showNetListeners stops it once nothing listens and no ports are configured.
    if (!netTimer_.isActive() && !listeners.isEmpty()) netTimer_.start(2000);
    showNetListeners();
}

// Groups the router's counters by DTU ID into entries such as "kind:502(3)", "kind:502/tls(1)" or
// "kind:unix(0)", joined with spaces. Each device row gets its ID's text, and a row with no
// listener gets an empty string.
void Console::showNetListeners() {
    if (!ctx.router) return;
    QHash<QString, QStringList> byId;
    for (const NetCounters& c : ctx.router->netCounters())
        byId[c.id] << QStringLiteral("%1:%2(%3)")
                          .arg(NetKindName(c.kind), c.path.isEmpty() ? QString::number(c.port) + (c.tls ? QStringLiteral("/tls") : QString()) : QStringLiteral("unix"))
                          .arg(c.clients);
    for (int r = 0; r < ctx.devices.rowCount(); ++r) ctx.devices.setNetText(r, byId.value(ctx.devices.caption(r)).join(QLatin1Char(' ')));
    // Both conditions must hold. The timer keeps running while ports are configured but none
    // listen yet.
    if (byId.isEmpty() && ctx.config.netPorts.isEmpty()) netTimer_.stop();
}

// Diffs center.ini's keys against configKeys_ from the last apply. Keys under NET/ and NETPORTS/,
// plus CAPTURE/Ids and ALARM/Silent, are applied live. Every other changed key is returned as
// needing a restart. An unreadable file changes nothing and returns an empty list.
QStringList Console::applyConfig() {
    const CenterConfig fresh = ReadCenterConfig(ctx.dm.paths());
    // A file that is gone, unreadable or empty (an editor in the middle of writing it) says
    // nothing of what is wanted: taken as every setting removed, it would close every network
    // port, stop the captures and the silent alarm.
    if (const QString why = unreadableCenterIni(fresh.sourceFile, ctx.config.sourceFile); !why.isEmpty()) {
        // The complaint is skipped while configKeys_ is still empty, before any file has been
        // applied.
        if (!configKeys_.isEmpty())
            ctx.logQueue.PostLog(ctx.stamp() + QStringLiteral(" center.ini 无法读取 (%1)，保持现有设置").arg(why));
        return {};
    }
    const QMap<QString, QString> keys = CenterConfigKeys(fresh.sourceFile);
    QStringList changed;
    for (auto it = keys.cbegin(); it != keys.cend(); ++it)
        if (configKeys_.value(it.key()) != it.value() || !configKeys_.contains(it.key())) changed << it.key();
    // Keys removed from the file count as changes too.
    for (auto it = configKeys_.cbegin(); it != configKeys_.cend(); ++it)
        if (!keys.contains(it.key())) changed << it.key();
    QStringList restart;
    bool net = false;
    for (const QString& key : changed) {
        if (key.startsWith(QLatin1String("NET/"), Qt::CaseInsensitive) || key.startsWith(QLatin1String("NETPORTS/"), Qt::CaseInsensitive)) {
            // Any changed key in the two network sections sets one flag. The whole network block
            // is then copied and reapplied once.
            net = true;
        } else if (key.compare(QLatin1String("CAPTURE/Ids"), Qt::CaseInsensitive) == 0) {
            // IDs dropped from the list stop capturing, and start is called for every listed ID,
            // including those already capturing. Before "A,B" and after "B,C": A stops, and B and
            // C start.
            const QStringList before = idList(configKeys_.value(key)), after = idList(keys.value(key));
            for (const QString& id : before)
                if (!after.contains(id)) ctx.capture.stop(id);
            for (const QString& id : after) ctx.capture.start(id);
            ctx.config.captureIds = after;
        } else if (key.compare(QLatin1String("ALARM/Silent"), Qt::CaseInsensitive) == 0) {
            // silenceRecheck makes the silent check run again. The one-second timer runs only
            // while silentSeconds is positive.
            ctx.config.silentSeconds = fresh.silentSeconds;
            ctx.config.silentText = fresh.silentText;
            ctx.silenceRecheck = true;
            if (fresh.silentSeconds > 0) silenceTimer_.start(1000);
            else silenceTimer_.stop();
        } else {
            restart << key;
        }
    }
    // configKeys_ is stored before the network fields are copied, so the next reload diffs against
    // this file.
    configKeys_ = keys;
    if (net) {
        // Only the network fields are copied from fresh. Other settings in ctx.config keep their
        // values until a restart, apart from the capture and alarm ones set above.
        CenterConfig& c = ctx.config;
        c.netAddress = fresh.netAddress;
        c.netAllowFrom = fresh.netAllowFrom;
        c.netMaxClients = fresh.netMaxClients;
        c.netIdleSeconds = fresh.netIdleSeconds;
        c.netModbusTimeoutMs = fresh.netModbusTimeoutMs;
        c.netModbusQueue = fresh.netModbusQueue;
        c.netModbusQuietMs = fresh.netModbusQuietMs;
        c.netFieldSilentSeconds = fresh.netFieldSilentSeconds;
        c.netKickOld = fresh.netKickOld;
        c.netModbusFrameSeconds = fresh.netModbusFrameSeconds;
        c.netTls = fresh.netTls;
        c.netCaFile = fresh.netCaFile;
        c.netCertFile = fresh.netCertFile;
        c.netKeyFile = fresh.netKeyFile;
        c.netRequireClientCert = fresh.netRequireClientCert;
        c.netPorts = fresh.netPorts;
    }
    // A certificate renewed in its file is taken up by a reload even when center.ini is unchanged.
    if (net || !ctx.config.netCertFile.isEmpty()) applyNetListeners();
    return restart;
}

// Reapplies center.ini and reloads the web users. It then rereads the DTU table and reconciles it
// with loaded_. Removed DTUs are closed and their ports freed, and new ones are added and opened
// while the service runs. For a changed DTU, only the password or the port part is redone. Returns
// the summary or failure line, or empty when the database retry path is taken.
QString Console::reload() {
    qCInfo(lcConsole) << "reloading the DTU table and center.ini";
    QStringList restart;
    ctx.guard([&] { restart = applyConfig(); });
    if (!restart.isEmpty())
        ctx.logQueue.PostLog(ctx.stamp() + QStringLiteral(" 需要重启才能生效: ") + restart.join(QStringLiteral(", ")));
    if (web_) web_->reloadUsers();

    // While the database is still failing and retries are on, creationSteps runs instead of the
    // table reread.
    if (!ctx.databaseProblem.isEmpty() && retryDatabase) {
        // Still waiting for the database: try now instead of at the next retry.
        databaseRetry_.stop();
        ctx.guard([this] { creationSteps(); });
        return {};
    }
    // The connection string is kept so that, after ReconnectDatabase, a changed database can be
    // noticed.
    const QString historyDatabase = ctx.dm.connectionString();
    QStringList order;
    QHash<QString, TableEntry> table;
    try {
        ctx.dm.ReconnectDatabase();
        // Rows sharing a DTU ID merge into one entry. The first row's password is kept, and each
        // row adds its port. Rows (A, pw1, COM1) and (A, pw2, COM2) give A with pw1 and ports
        // [COM1, COM2], ordered by A's first row.
        ctx.dm.forEachRosterRow([&](const DtuRow& r) {
            if (!table.contains(r.dtuid)) {
                order << r.dtuid;
                table[r.dtuid].password = r.password;
            }
            table[r.dtuid].ports << r.vcomport;
        });
    } catch (const std::exception& e) {
        const QString line = ctx.stamp() + QStringLiteral(" 重新载入失败: %1，保持现有的%2个DTU")
                                               .arg(QString::fromLocal8Bit(e.what()).simplified())
                                               .arg(loaded_.size());
        ctx.logQueue.PostLog(line);
        return line;
    }
    // This is logged only while history is running, since it keeps writing to the connection it
    // opened with.
    if (ctx.dm.connectionString() != historyDatabase && ctx.history.running())
        ctx.logQueue.PostLog(ctx.stamp() + QStringLiteral(" 需要重启才能生效: ftdb.ini (历史记录仍写入原数据库)"));

    // Read once, so every DTU added in this pass sees the same service state.
    const bool running = ctx.serviceRunning();
    QStringList added, removed, changed;
    for (auto it = loaded_.cbegin(); it != loaded_.cend(); ++it)
        if (!table.contains(it.key())) removed << it.key();
    // Removal runs in sorted ID order, and the summary lists removed IDs the same way. Added and
    // changed IDs follow table order.
    removed.sort();
    ctx.guard([&] {
        // A removed DTU is closed before the engine drops it. Its ports are released before
        // roster.removeId, because releasePorts finds them through the roster's positions for the
        // ID.
        for (const QString& id : removed) {
            ctx.closeDtu(id, QStringLiteral("已从DTU表中删除"));
            ctx.engine.RemoveDtu(id);
            releasePorts(id);
            ctx.roster.removeId(id);
            ctx.traffic.remove(id);
        }
        for (const QString& id : order) {
            const TableEntry& now = table[id];
            const auto before = loaded_.constFind(id);
            if (before == loaded_.cend()) {
                added << id;
                ctx.engine.AddDtu(id, now.password);
                for (const QString& port : now.ports) ctx.roster.append(id, port);
                if (running) ctx.engine.OpenDtu(id);
                continue;
            }
            // Port lists compare in order, so the same ports in a new order count as a change.
            const bool newPassword = before->password != now.password, newPorts = before->ports != now.ports;
            if (!newPassword && !newPorts) continue;
            changed << id;
            // A new password re-registers the DTU in the engine and reopens it if the service
            // runs. A port-only change touches only the roster.
            if (newPassword) {
                ctx.engine.RemoveDtu(id);
                ctx.engine.AddDtu(id, now.password);
                if (running) ctx.engine.OpenDtu(id);
            }
            if (newPorts) {
                releasePorts(id);
                ctx.roster.removeId(id);
                for (const QString& port : now.ports) ctx.roster.append(id, port);
            }
        }
    });
    // loaded_ is replaced only after reconciliation, so the next reload diffs against this table.
    loaded_ = table;
    // New and moved ports, and those a removed DTU shared and now free, are made.
    if (running) ctx.guard([this] { portControl.createPorts(); });
    ctx.guard([this] { RebuildDeviceList(ctx); });
    // Example: with C added, nothing removed and A and B changed, out of 5 DTUs, the line reads
    // "+1 (C) −0 ~2 (A, B)，共5个DTU". The minus is U+2212.
    const QString line = ctx.stamp() + QStringLiteral(" 重新载入DTU表: %1 %2 %3，共%4个DTU")
                                           .arg(counted(QLatin1Char('+'), added), counted(QChar(0x2212), removed),
                                                counted(QLatin1Char('~'), changed))
                                           .arg(table.size());
    ctx.logQueue.PostLog(line);
    return line;
}

} // namespace dtu
