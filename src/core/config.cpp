/*
 * Reads center.ini into a CenterConfig and offers the helpers around it: parsing broker lists and
 * durations, editing one ini key in place, and listing every key for a reload to compare.
 * ReadCenterConfig starts from the struct's defaults, lets each key that is present override its
 * field through text() and integer(), and only then resets numbers that are out of range. A
 * missing key or a number that cannot be read leaves the earlier value in place. Because of this,
 * a reload can compare CenterConfigKeys output, since both paths join list values the same way.
 */
#include "core/config.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <unistd.h>

namespace dtu {

QString ConfigPaths::local(const QString& file) const { return QDir(localDir).filePath(file); }
QString ConfigPaths::system(const QString& file) const { return QDir(systemDir).filePath(file); }

// The runtime folder is used only when the variable is set and names an existing folder. Otherwise
// the path carries the user id, so uid 1000 gets /tmp/dtuconsole-1000/ports and two users never
// share one folder.
QString defaultPortDir() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(QString::fromLocal8Bit(runtime)).isDir())
        return QString::fromLocal8Bit(runtime) + QStringLiteral("/dtuconsole/ports");
    return QStringLiteral("/tmp/dtuconsole-%1/ports").arg(getuid());
}

// Traces: "a:1884, b" with defaultPort 1883 gives {a,1884},{b,1883}. "[::1]:1883" gives host
// "::1". "fe80::1" has two colons, so it is taken whole as the host with the default port. "[::1"
// has no closing bracket and is dropped.
QList<BrokerEndpoint> BrokerEndpoints(const QString& hosts, int defaultPort) {
    QList<BrokerEndpoint> out;
    for (const QString& raw : hosts.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty()) continue;
        BrokerEndpoint e;
        e.port = defaultPort;
        QString portText;
        if (entry.startsWith(QLatin1Char('['))) { // [v6 address]:port
            const qsizetype close = entry.indexOf(QLatin1Char(']'));
            if (close < 0) continue;
            e.host = entry.mid(1, close - 1);
            // "[::1]" with nothing after the bracket keeps the default port. "[::1]x" is skipped
            // because only a colon may follow the bracket.
            if (entry.size() > close + 1) {
                if (entry.at(close + 1) != QLatin1Char(':')) continue;
                portText = entry.mid(close + 2);
            }
        } else if (entry.count(QLatin1Char(':')) == 1) {
            e.host = entry.section(QLatin1Char(':'), 0, 0).trimmed();
            portText = entry.section(QLatin1Char(':'), 1).trimmed();
        } else {
            e.host = entry; // a name, an IPv4 address or a bare IPv6 address
        }
        // portText stays null when the entry names no port, and then the default stands. Port text
        // such as "abc" or "70000" drops the whole entry rather than falling back.
        if (!portText.isNull()) {
            bool ok = false;
            e.port = portText.toInt(&ok);
            if (!ok || e.port < 1 || e.port > 65535) continue;
        }
        // ":1883" yields an empty host and is left out.
        if (!e.host.isEmpty()) out << e;
    }
    return out;
}

QString defaultCaptureDir() {
    const QByteArray data = qgetenv("XDG_DATA_HOME");
    const QString base = !data.isEmpty() ? QString::fromLocal8Bit(data) : QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/dtuconsole/captures");
}

namespace {

// A missing key returns def. A key that is present but written empty returns an empty string, not
// def, so callers that need a value must check for emptiness themselves.
QString text(const QSettings& s, const char* key, const QString& def) {
    const QVariant v = s.value(QLatin1String(key));
    if (!v.isValid()) return def;
    // An unquoted value with commas comes back as a list; keep what was written.
    if (v.userType() == QMetaType::QStringList) return v.toStringList().join(QLatin1Char(','));
    return v.toString();
}

// Text that is not a number, including an empty value, returns def. Ranges are not checked here;
// ReadCenterConfig clamps values after reading.
int integer(const QSettings& s, const char* key, int def) {
    bool ok = false;
    const int v = text(s, key, QString()).trimmed().toInt(&ok);
    return ok ? v : def;
}

} // namespace

// At most seven digits, so n*factor is at most 9999999*3600 and fits in long long. It is compared
// with maxSeconds before being narrowed to int. "30m" gives 1800 and "30分钟", "2H" gives 7200, and
// "45" gives 45 seconds. On false, neither output is written.
bool ParseDuration(const QString& text, int* seconds, QString* shown, qint64 maxSeconds) {
    static const QRegularExpression re(QStringLiteral("^\\s*(\\d{1,7})\\s*([smhSMH]?)\\s*$"));
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch()) return false;
    const long long n = m.captured(1).toLongLong();
    const QChar unit = m.captured(2).isEmpty() ? QLatin1Char('s') : m.captured(2).at(0).toLower();
    const long long factor = unit == QLatin1Char('h') ? 3600 : unit == QLatin1Char('m') ? 60 : 1;
    // With the default bound of 2592000, "720h" passes exactly and "721h" (2595600) is refused.
    if (n * factor > maxSeconds) return false;
    *seconds = static_cast<int>(n * factor);
    *shown = QString::number(n) + (unit == QLatin1Char('h') ? QStringLiteral("小时") : unit == QLatin1Char('m') ? QStringLiteral("分钟") : QStringLiteral("秒"));
    return true;
}

// The link's host is printed as written, so a list of brokers appears as one comma-joined string.
QString StartupSummary(const CenterConfig& c) {
    return QStringLiteral("center.ini: %1 broker: %2 %3 ports: %4")
        .arg(c.sourceFile.isEmpty() ? QStringLiteral("(none, defaults)") : c.sourceFile, c.link.host)
        .arg(c.link.port)
        .arg(c.portDir);
}

// Only the first [section] whose name matches, ignoring case, is searched, and only up to the next
// header. A missing file starts from no lines and gets a new section appended.
bool SetIniValue(const QString& file, const QString& section, const QString& key, const std::optional<QString>& value, QString* why) {
    QStringList lines;
    QFile in(file);
    if (in.exists()) {
        if (!in.open(QIODevice::ReadOnly)) {
            *why = QStringLiteral("%1: %2").arg(file, in.errorString());
            return false;
        }
        lines = QString::fromUtf8(in.readAll()).split(QLatin1Char('\n'));
        // A file ending in a newline splits into a trailing empty line. Dropping it lets the final
        // join plus '\n' write the same ending back instead of adding a blank line on each edit.
        if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    }
    const auto isSection = [](const QString& l) { return l.trimmed().startsWith(QLatin1Char('[')) && l.trimmed().endsWith(QLatin1Char(']')); };
    const auto keyOf = [](const QString& l) { return l.section(QLatin1Char('='), 0, 0).trimmed(); };
    // end defaults to the line count so that the last section in the file runs to its end. at
    // records only the first matching key, so a duplicate key further down is left as it is.
    int start = -1, end = static_cast<int>(lines.size()), at = -1;
    for (int i = 0; i < lines.size(); ++i) {
        if (isSection(lines[i])) {
            if (start >= 0) {
                end = i;
                break;
            }
            if (lines[i].trimmed().mid(1, lines[i].trimmed().size() - 2).compare(section, Qt::CaseInsensitive) == 0) start = i;
        } else if (start >= 0 && at < 0 && lines[i].contains(QLatin1Char('=')) && keyOf(lines[i]).compare(key, Qt::CaseInsensitive) == 0) {
            at = i;
        }
    }
    // The whole line is replaced by key=value with no spaces, so any text after the value on that
    // line is lost.
    const QString line = value ? key + QLatin1Char('=') + *value : QString();
    if (at >= 0) {
        if (value) lines[at] = line;
        else lines.removeAt(at);
    } else if (value) {
        if (start < 0) {
            lines << QStringLiteral("[%1]").arg(section) << line;
        } else {
            // Example: header at 0, settings at 1 and 2, a blank at 3, next header at 4. end is 4
            // and pos walks back to 3, so the new key lands after the settings and the blank stays
            // before the next header.
            int pos = end; // after the section's last setting, before its trailing blank lines
            while (pos > start + 1 && lines[pos - 1].trimmed().isEmpty()) --pos;
            lines.insert(pos, line);
        }
    }
    // QSaveFile writes a temporary file and renames it on commit, so any failure leaves the old
    // file untouched and puts the error into why.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8()) < 0 || !out.commit()) {
        *why = QStringLiteral("%1: %2").arg(file, out.errorString());
        return false;
    }
    return true;
}

// Keys come back as "SECTION/Key" from QSettings. List values are rejoined with commas just as
// text() does, so two reads of the same file compare equal.
QMap<QString, QString> CenterConfigKeys(const QString& file) {
    QMap<QString, QString> keys;
    if (file.isEmpty()) return keys;
    QSettings s(file, QSettings::IniFormat);
    for (const QString& k : s.allKeys()) {
        const QVariant v = s.value(k);
        keys.insert(k, v.userType() == QMetaType::QStringList ? v.toStringList().join(QLatin1Char(',')) : v.toString());
    }
    return keys;
}

// The local center.ini wins over the system one. With neither, only the computed folder defaults
// are filled in and sourceFile stays empty.
CenterConfig ReadCenterConfig(const ConfigPaths& paths) {
    CenterConfig c;
    c.portDir = defaultPortDir();
    c.captureDir = defaultCaptureDir();
    QString file = paths.local(QStringLiteral("center.ini"));
    if (!QFileInfo(file).isFile()) file = paths.system(QStringLiteral("center.ini"));
    if (!QFileInfo(file).isFile()) return c;
    c.sourceFile = file;

    QSettings s(file, QSettings::IniFormat);
    s.beginGroup(QStringLiteral("COMMON"));
    c.servicePort = integer(s, "ServicePort", c.servicePort);
    c.serverIp = text(s, "ServerIP", c.serverIp);
    c.natExPort = integer(s, "NatExPort", c.natExPort);
    c.dataDispMode = text(s, "DataDispMode", c.dataDispMode);
    c.workMode = text(s, "WorkMode", c.workMode);
    s.endGroup();

    s.beginGroup(QStringLiteral("LINK"));
    LinkConfig& l = c.link;
    l.host = text(s, "Host", l.host);
    l.port = integer(s, "Port", l.port);
    l.topicPrefix = text(s, "TopicPrefix", l.topicPrefix);
    l.clientPrefix = text(s, "ClientPrefix", l.clientPrefix);
    l.keepAlive = integer(s, "KeepAlive", l.keepAlive);
    l.beatInterval = integer(s, "BeatInterval", l.beatInterval);
    l.caFile = text(s, "CAFile", l.caFile);
    l.certFile = text(s, "CertFile", l.certFile);
    l.keyFile = text(s, "KeyFile", l.keyFile);
    l.maxQueued = integer(s, "MaxQueued", l.maxQueued);
    // The key is in KB: the default 1048576 bytes is offered as 1024. A written 2048 becomes
    // 2097152 bytes. The cast happens before the multiply, so large KB values do not overflow int.
    l.maxQueuedBytes = static_cast<qint64>(integer(s, "MaxQueuedKB", static_cast<int>(l.maxQueuedBytes / 1024))) * 1024;
    l.drainSeconds = integer(s, "DrainSeconds", l.drainSeconds);
    l.maxPending = integer(s, "MaxPending", l.maxPending);
    s.endGroup();

    s.beginGroup(QStringLiteral("VPORT"));
    c.portDir = text(s, "Dir", c.portDir);
    // Writing the default path out explicitly still counts as the default and keeps the stricter
    // rules.
    c.portDirIsDefault = c.portDir == defaultPortDir();
    c.portGroup = text(s, "Group", c.portGroup).trimmed();
    s.endGroup();
    s.beginGroup(QStringLiteral("LISTENER"));
    c.listenerPort = integer(s, "Port", c.listenerPort);
    c.listenerMaxIdle = integer(s, "MaxIdle", c.listenerMaxIdle);
    c.listenerAddress = text(s, "Address", c.listenerAddress).trimmed();
    s.endGroup();
    s.beginGroup(QStringLiteral("STATUS"));
    c.statusListen = text(s, "Listen", c.statusListen).trimmed();
    c.statusMetricsToken = text(s, "MetricsToken", QString()).trimmed();
    s.endGroup();
    s.beginGroup(QStringLiteral("ALARM"));
    // A missing or empty Silent keeps 1800 seconds. "0" parses to 0, which turns the alarm off.
    // Text that cannot be parsed restores the 30-minute default and its label.
    if (const QString silent = text(s, "Silent", QString()); !silent.isEmpty() && !ParseDuration(silent, &c.silentSeconds, &c.silentText))
        c.silentSeconds = 1800, c.silentText = QStringLiteral("30分钟"); // unreadable: the default
    s.endGroup();
    s.beginGroup(QStringLiteral("DATABASE"));
    // Any nonzero integer means shared. Text that is not a number reads as 0.
    c.shareTable = integer(s, "Shared", 0) != 0;
    s.endGroup();
    s.beginGroup(QStringLiteral("HISTORY"));
    c.historyKeepDays = integer(s, "KeepDays", c.historyKeepDays);
    c.historyMaxHeld = integer(s, "MaxHeld", c.historyMaxHeld);
    s.endGroup();
    s.beginGroup(QStringLiteral("CAPTURE"));
    for (const QString& id : text(s, "Ids", QString()).split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (!id.trimmed().isEmpty()) c.captureIds << id.trimmed();
    c.captureDir = text(s, "Dir", c.captureDir).trimmed();
    c.captureMaxMB = integer(s, "MaxMB", c.captureMaxMB);
    c.captureKeepDays = integer(s, "KeepDays", c.captureKeepDays);
    c.captureMaxTotalMB = integer(s, "MaxTotalMB", c.captureMaxTotalMB);
    s.endGroup();
    s.beginGroup(QStringLiteral("DISPLAY"));
    c.encoding = text(s, "Encoding", c.encoding);
    s.endGroup();
    s.beginGroup(QStringLiteral("WEB"));
    c.webUsers = text(s, "Users", QString()).trimmed();
    for (const QString& n : text(s, "ServerNames", QString()).split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (!n.trimmed().isEmpty()) c.webServerNames << n.trimmed();
    c.webCertFile = text(s, "CertFile", QString()).trimmed();
    c.webKeyFile = text(s, "KeyFile", QString()).trimmed();
    c.webAllowPlainHttp = integer(s, "AllowPlainHttp", 0) != 0;
    c.webBasePath = text(s, "BasePath", c.webBasePath).trimmed();
    c.webIdleMinutes = integer(s, "IdleMinutes", c.webIdleMinutes);
    c.webMaxSessionHours = integer(s, "MaxSessionHours", c.webMaxSessionHours);
    c.webTrustedProxies = text(s, "TrustedProxies", QString()).trimmed();
    c.webMaxSocketsPerSession = integer(s, "MaxSocketsPerSession", c.webMaxSocketsPerSession);
    c.webMaxSocketsPerAddress = integer(s, "MaxSocketsPerAddress", c.webMaxSocketsPerAddress);
    s.endGroup();
    s.beginGroup(QStringLiteral("NET"));
    c.netAddress = text(s, "Address", c.netAddress).trimmed();
    c.netAllowFrom = text(s, "AllowFrom", QString()).trimmed();
    c.netMaxClients = integer(s, "MaxClients", c.netMaxClients);
    c.netIdleSeconds = integer(s, "IdleSeconds", c.netIdleSeconds);
    c.netModbusTimeoutMs = integer(s, "ModbusTimeoutMs", c.netModbusTimeoutMs);
    c.netModbusQueue = integer(s, "ModbusQueue", c.netModbusQueue);
    c.netModbusQuietMs = integer(s, "ModbusQuietMs", c.netModbusQuietMs);
    c.netFieldSilentSeconds = integer(s, "FieldSilentSeconds", c.netFieldSilentSeconds);
    c.netKickOld = integer(s, "KickOld", 0) != 0;
    c.netModbusFrameSeconds = integer(s, "ModbusFrameSeconds", c.netModbusFrameSeconds);
    c.netTls = integer(s, "Tls", 0) != 0;
    c.netCaFile = text(s, "CaFile", QString()).trimmed();
    c.netCertFile = text(s, "CertFile", QString()).trimmed();
    c.netKeyFile = text(s, "KeyFile", QString()).trimmed();
    // Client certificates stay required unless the key is written as 0.
    c.netRequireClientCert = integer(s, "RequireClientCert", 1) != 0;
    s.endGroup();
    s.beginGroup(QStringLiteral("NETPORTS"));
    // Every key in the section becomes a port id with its raw text. The text is parsed elsewhere.
    for (const QString& id : s.childKeys()) c.netPorts.insert(id, text(s, id.toUtf8().constData(), QString()));
    s.endGroup();

    // Nonsense numbers would make later code misbehave; fall back instead.
    if (l.port <= 0 || l.port > 65535) l.port = 1883;
    if (l.keepAlive < 5) l.keepAlive = 60;
    if (l.beatInterval < 1) l.beatInterval = 30;
    if (l.maxQueued < 1) l.maxQueued = 1000;
    if (l.maxQueuedBytes < 1024) l.maxQueuedBytes = 1024 * 1024;
    if (l.drainSeconds < 0 || l.drainSeconds > 60) l.drainSeconds = 5;
    if (l.maxPending < 1) l.maxPending = 100;
    // Port 0 is valid here and means off, so only negative values and values above 65535 are
    // reset.
    if (c.listenerPort < 0 || c.listenerPort > 65535) c.listenerPort = 502;
    if (c.listenerMaxIdle < 1) c.listenerMaxIdle = 64;
    if (c.historyKeepDays < 0) c.historyKeepDays = 90;
    if (c.historyMaxHeld < 1) c.historyMaxHeld = 100000;
    if (c.netMaxClients < 1) c.netMaxClients = 4;
    if (c.netIdleSeconds < 0) c.netIdleSeconds = 600;
    if (c.netModbusTimeoutMs < 50) c.netModbusTimeoutMs = 3000;
    if (c.netModbusQueue < 1) c.netModbusQueue = 16;
    // -1 means "derive from another setting", so anything lower is pulled up to -1 rather than to
    // a fixed default.
    if (c.netModbusQuietMs < -1) c.netModbusQuietMs = -1;
    if (c.netFieldSilentSeconds < -1) c.netFieldSilentSeconds = -1;
    if (c.netModbusFrameSeconds < 1) c.netModbusFrameSeconds = 5;
    if (c.captureMaxMB < 1) c.captureMaxMB = 100;
    if (c.captureKeepDays < 0) c.captureKeepDays = 90;
    // 0 is kept and means no bound; only negative values are reset.
    if (c.captureMaxTotalMB < 0) c.captureMaxTotalMB = 10240;
    if (c.captureDir.isEmpty()) c.captureDir = defaultCaptureDir();
    if (c.webIdleMinutes < 1) c.webIdleMinutes = 30;
    if (c.webMaxSessionHours < 1) c.webMaxSessionHours = 12;
    if (c.webMaxSocketsPerSession < 1) c.webMaxSocketsPerSession = 8;
    if (c.webMaxSocketsPerAddress < 1) c.webMaxSocketsPerAddress = 16;
    // "/dtu", "dtu/", "/" all become "/dtu/" or "/": the pages' links are relative to it.
    if (!c.webBasePath.startsWith(QLatin1Char('/'))) c.webBasePath.prepend(QLatin1Char('/'));
    // Trace: "dtu" becomes "/dtu" and then "/dtu/". "" becomes "/", which already ends with a
    // slash.
    if (!c.webBasePath.endsWith(QLatin1Char('/'))) c.webBasePath.append(QLatin1Char('/'));
    // With no file read, the users file defaults beside the system center.ini, giving
    // /etc/dtuconsole/web-users for the default paths.
    if (c.webUsers.isEmpty())
        c.webUsers = QFileInfo(c.sourceFile.isEmpty() ? paths.system(QStringLiteral("center.ini")) : c.sourceFile).absolutePath() +
                     QStringLiteral("/web-users");
    // An empty Dir= in the file is read as present and empty, not as missing, so it has to be
    // caught here.
    if (c.portDir.trimmed().isEmpty()) {
        c.portDir = defaultPortDir();
        c.portDirIsDefault = true;
    }
    return c;
}

} // namespace dtu
