/*
 * Builds the pages a monitoring system reads and serves them behind the bounded listener.
 * MetricsText walks the device table once, keeps the first row of each ID, and writes every
 * per-DTU family as a HELP/TYPE header followed by one sample per DTU, then the console-wide
 * gauges, the network listeners' counters and the build line. DtusJson gives every table row as
 * JSON with the listeners of its ID. StatusServer::listen parses the address, registers three
 * routes that each first ask refusal() whether the request may have its page, and binds them to an
 * HttpGuard; useTls has to run before listen, which hands the stored PEM to the guard.
 */
#include "console/status/statuspage.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>

#include "console/context.h"
#include "console/status/httpguard.h"
#include "console/web/websessions.h"
#include "engines/link/linkengine.h"
#include "engines/vport/vport.h"
#include "relay/portrouter.h"

#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <openssl/crypto.h>

namespace dtu {

namespace {
using M = DeviceListModel;

// Label values in the text format: backslash, quote and line feed escaped.
QByteArray label(const QString& v) {
    // Example: a name of a"b\c comes out as a\"b\\c. The reserve is only a lower bound, because
    // escapes add bytes.
    QByteArray out;
    const QByteArray u = v.toUtf8();
    out.reserve(u.size());
    // Bytes of a multi-byte UTF-8 sequence are all 0x80 or above, so they never match the three
    // escaped characters and pass through unchanged.
    for (char c : u) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// The name, type and help text of one family's "# HELP" and "# TYPE" lines.
struct Family {
    const char* name;
    const char* type;
    const char* help;
};

// What one DTU's lines are made of.
struct DtuFigures {
    // The id, name and port labels, already escaped and joined, reused by every family's sample
    // for this DTU.
    QByteArray labels;
    bool online;
    bool silent;
    DtuInfo info;
    ConsoleContext::Traffic traffic;
};

// A per-DTU family and where its value comes from; failures have one line per reason.
struct DtuFamily {
    Family family;
    // Null for the send-failure family, which MetricsText expands into one sample per entry of
    // kReasons instead of one value.
    qint64 (*value)(const DtuFigures&);
};
// The order here is the order of the families on the page; each family is written once, with one
// sample per kept DTU.
constexpr DtuFamily kPerDtu[] = {
    {{"dtu_online", "gauge", "1 while the DTU's session is logged in at the center"},
     [](const DtuFigures& d) -> qint64 { return d.online ? 1 : 0; }},
    {{"dtu_packets_received_total", "counter", "packets from the field DTU"},
     [](const DtuFigures& d) -> qint64 { return d.info.received; }},
    {{"dtu_bytes_received_total", "counter", "bytes from the field DTU"},
     [](const DtuFigures& d) -> qint64 { return d.traffic.bytesIn; }},
    {{"dtu_packets_sent_total", "counter", "packets to the field DTU accepted by the link"},
     [](const DtuFigures& d) -> qint64 { return d.info.sent; }},
    {{"dtu_packets_acknowledged_total", "counter", "packets to the field DTU the broker acknowledged"},
     [](const DtuFigures& d) -> qint64 { return d.info.acknowledged; }},
    {{"dtu_packets_dropped_total", "counter", "packets to the field DTU never acknowledged and past the bound of what is sent again after a lost session"},
     [](const DtuFigures& d) -> qint64 { return d.info.dropped; }},
    {{"dtu_bytes_sent_total", "counter", "bytes to the field DTU accepted by the link"},
     [](const DtuFigures& d) -> qint64 { return d.traffic.bytesOut; }},
    {{"dtu_send_failures_total", "counter", "sends refused, by reason"}, nullptr},
    {{"dtu_last_login_timestamp_seconds", "gauge", "time of the last login, 0 when never"},
     [](const DtuFigures& d) -> qint64 { return d.info.loginMs / 1000; }},
    {{"dtu_last_data_timestamp_seconds", "gauge", "time of the last packet from the field, 0 when never"},
     [](const DtuFigures& d) -> qint64 { return d.traffic.lastDataMs / 1000; }},
    {{"dtu_silent", "gauge", "1 while the silent-DTU alarm holds ([ALARM] Silent)"},
     [](const DtuFigures& d) -> qint64 { return d.silent ? 1 : 0; }},
};
// In the order of Traffic::failures.
constexpr const char* kReasons[4] = {"timeout", "offline", "unknown", "other"};
} // namespace

// Reads the whole device table, asks the link for every ID's state in one call, then writes the
// Prometheus text format into one buffer.
QByteArray MetricsText(ConsoleContext& ctx, const QString& program) {
    std::vector<DtuFigures> rows;
    const int n = ctx.devices.rowCount();
    rows.reserve(static_cast<size_t>(n));
    int online = 0;
    QStringList ids;
    for (int r = 0; r < n; ++r) ids << ctx.devices.caption(r);
    // states is read by row index r, so its entries are taken to follow the order of ids.
    const std::vector<DtuState> states = ctx.engine.GetDtuStates(ids);
    // An ID twice in the table is one DTU to the link; a second sample would make a
    // scraper refuse the whole page.
    QSet<QString> seen;
    for (int r = 0; r < n; ++r) {
        const QString& id = ids[r];
        // The first row of an ID wins. Example: rows A, B, A give two DTUs, A's name and port come
        // from the first row, and A counts once towards online.
        if (seen.contains(id)) continue;
        seen.insert(id);
        const DtuState& st = states[static_cast<size_t>(r)];
        DtuFigures row{"id=\"" + label(id) + "\",name=\"" + label(ctx.devices.subItem(r, M::SubName)) + "\",port=\"" +
                           label(ctx.devices.subItem(r, M::SubPort)) + '"',
                       st.online, ctx.devices.isSilent(r), st.info, ctx.traffic.value(id)};
        // online counts kept rows only, so it can differ from dtuconsole_dtus, which the engine
        // counts.
        online += row.online;
        rows.push_back(std::move(row));
    }
    QByteArray out;
    // A rough size of about 900 bytes per DTU plus 1 KiB for the rest, so the buffer seldom grows
    // while it is filled.
    out.reserve(static_cast<qsizetype>(rows.size()) * 900 + 1024);
    auto head = [&out](const Family& f) {
        out += QByteArray("# HELP ") + f.name + ' ' + f.help + "\n# TYPE " + f.name + ' ' + f.type + '\n';
    };
    auto line = [&out](const char* name, const QByteArray& labels, qint64 value) {
        out += QByteArray(name) + '{' + labels + "} " + QByteArray::number(value) + '\n';
    };
    for (const DtuFamily& f : kPerDtu) {
        head(f.family);
        for (const DtuFigures& d : rows) {
            if (f.value) {
                line(f.family.name, d.labels, f.value(d));
                continue;
            }
            // Four samples per DTU, each with its reason label, e.g.
            // dtu_send_failures_total{id="7",name="x",port="COM3",reason="timeout"} with
            // failures[0].
            for (int k = 0; k < 4; ++k) line(f.family.name, d.labels + ",reason=\"" + kReasons[k] + '"', d.traffic.failures[k]);
        }
    }
    int portsOpen = 0;
    qint64 dropped = 0;
    for (int i = 0; i < ctx.roster.count(); ++i) {
        const RosterRecord& rec = ctx.roster.at(i);
        // Only a record whose port is marked open and has a port object counts, and only such
        // ports add their dropped bytes to the total.
        if (rec.portOpen && rec.port) {
            ++portsOpen;
            dropped += rec.port->droppedBytes();
        }
    }
    head({"dtuconsole_dtus", "gauge", "DTUs registered with the link"});
    out += "dtuconsole_dtus " + QByteArray::number(ctx.engine.GetDtuCount()) + '\n';
    head({"dtuconsole_dtus_online", "gauge", "DTUs of the device list logged in"});
    out += "dtuconsole_dtus_online " + QByteArray::number(online) + '\n';
    head({"dtuconsole_ports_open", "gauge", "virtual serial ports made"});
    out += "dtuconsole_ports_open " + QByteArray::number(portsOpen) + '\n';
    head({"dtuconsole_port_dropped_bytes_total", "counter", "field bytes dropped at ports nobody had open"});
    out += "dtuconsole_port_dropped_bytes_total " + QByteArray::number(dropped) + '\n';
    head({"dtuconsole_capture_failed_records_total", "counter", "capture records the folder or the file refused (see the run log)"});
    out += "dtuconsole_capture_failed_records_total " + QByteArray::number(ctx.capture.failedRecords()) + '\n';
    head({"dtuconsole_capture_dropped_bytes_total", "counter", "captured bytes dropped because the writer fell behind"});
    out += "dtuconsole_capture_dropped_bytes_total " + QByteArray::number(ctx.capture.droppedBytes()) + '\n';
    head({"dtuconsole_database_up", "gauge", "1 while the DTU table can be read, 0 while the console waits for it"});
    // 1 exactly while databaseProblem is empty; any text there reports 0.
    out += QByteArray("dtuconsole_database_up ") + (ctx.databaseProblem.isEmpty() ? "1" : "0") + '\n';
    // The network listeners beside the ports ([NETPORTS]).
    const std::vector<NetCounters> net = ctx.router ? ctx.router->netCounters() : std::vector<NetCounters>{};
    // With modbusOnly set, only Modbus listeners get a sample. value is any callable on
    // NetCounters; its result is widened to qint64.
    const auto netFamily = [&](const Family& f, auto value, bool modbusOnly) {
        head(f);
        for (const NetCounters& c : net)
            if (!modbusOnly || c.kind == NetKind::Modbus)
                line(f.name, "id=\"" + label(c.id) + "\",kind=\"" + NetKindName(c.kind).toLatin1() + "\",port=\"" + QByteArray::number(c.port) + '"',
                     static_cast<qint64>(value(c)));
    };
    netFamily({"dtu_net_clients", "gauge", "clients connected to a DTU's network listener"}, [](const NetCounters& c) { return c.clients; }, false);
    netFamily({"dtu_net_connections_total", "counter", "clients accepted"}, [](const NetCounters& c) { return c.connects; }, false);
    netFamily({"dtu_net_refused_total", "counter", "clients refused ([NET] AllowFrom, MaxClients)"}, [](const NetCounters& c) { return c.refused; }, false);
    netFamily({"dtu_net_received_bytes_total", "counter", "bytes from the listener's clients"}, [](const NetCounters& c) { return c.bytesIn; }, false);
    netFamily({"dtu_net_sent_bytes_total", "counter", "bytes to the listener's clients"}, [](const NetCounters& c) { return c.bytesOut; }, false);
    netFamily({"dtu_net_kicked_total", "counter", "clients let go to make room for a new one (KickOld, or one whose input had ended)"},
              [](const NetCounters& c) { return c.kicked; }, false);
    netFamily({"dtu_net_cut_off_total", "counter", "clients the listener let go: idle, too slow to read, not Modbus, a request left unfinished"},
              [](const NetCounters& c) { return c.cutOff; }, false);
    netFamily({"dtu_net_dropped_bytes_total", "counter", "clients' bytes dropped because the DTU's session was offline (the DTU's, on its first listener)"},
              [](const NetCounters& c) { return c.droppedBytes; }, false);
    netFamily({"dtu_modbus_requests_total", "counter", "Modbus requests taken (TCP clients and the DTU's port)"}, [](const NetCounters& c) { return c.requests; }, true);
    netFamily({"dtu_modbus_responses_total", "counter", "Modbus RTU answers passed back"}, [](const NetCounters& c) { return c.responses; }, true);
    netFamily({"dtu_modbus_timeouts_total", "counter", "requests answered with exception 0x0B (no answer in [NET] ModbusTimeoutMs)"},
              [](const NetCounters& c) { return c.timeouts; }, true);
    netFamily({"dtu_modbus_bad_crc_total", "counter", "noise or broken frames dropped on the DTU's bus (wrong CRC, bytes before an answer)"}, [](const NetCounters& c) { return c.badCrc; }, true);
    netFamily({"dtu_modbus_wrong_unit_total", "counter", "RTU answers dropped as from another unit or function"},
              [](const NetCounters& c) { return c.wrongUnit; }, true);
    netFamily({"dtu_modbus_unmatched_total", "counter", "RTU frames or bytes dropped as answering no request in flight (late, out of turn, wrong length)"},
              [](const NetCounters& c) { return c.unmatched; }, true);
    netFamily({"dtu_modbus_unavailable_total", "counter", "requests the gateway answered itself: exception 0x0A (DTU or site gone, no such unit) or 0x0B (a broadcast read)"},
              [](const NetCounters& c) { return c.unavailable; }, true);
    netFamily({"dtu_modbus_busy_total", "counter", "requests answered with exception 0x06 (the queue was full)"}, [](const NetCounters& c) { return c.busy; }, true);
    head({"dtuconsole_build_info", "gauge", "the program and its version"});
    // DTU_VERSION is pasted in as a string literal at build time; only the program name passes
    // through label().
    out += "dtuconsole_build_info{program=\"" + label(program) + "\",version=\"" DTU_VERSION "\"} 1\n";
    return out;
}

// Unlike MetricsText this keeps every table row, duplicates included; an ID with no listener gets
// an empty net array, the default of QHash::value.
QByteArray DtusJson(ConsoleContext& ctx) {
    QJsonArray list;
    QStringList ids;
    for (int r = 0; r < ctx.devices.rowCount(); ++r) ids << ctx.devices.caption(r);
    const std::vector<DtuState> states = ctx.engine.GetDtuStates(ids);
    QHash<QString, QJsonArray> net; // each DTU's listeners that listen now, with their clients
    for (const NetCounters& c : ctx.router ? ctx.router->netCounters() : std::vector<NetCounters>{}) {
        QJsonObject l{{QStringLiteral("kind"), NetKindName(c.kind)}, {QStringLiteral("port"), c.port}, {QStringLiteral("clients"), c.clients}};
        if (!c.path.isEmpty()) l.insert(QStringLiteral("path"), c.path); // a Unix-domain socket's
        net[c.id].append(l);
    }
    for (int r = 0; r < ids.size(); ++r) {
        const QString& id = ids[r];
        const DtuInfo& info = states[static_cast<size_t>(r)].info;
        list.append(QJsonObject{
            {QStringLiteral("id"), id},
            {QStringLiteral("name"), ctx.devices.subItem(r, M::SubName)},
            {QStringLiteral("port"), ctx.devices.subItem(r, M::SubPort)},
            {QStringLiteral("online"), states[static_cast<size_t>(r)].online},
            {QStringLiteral("lastLogin"), info.loginTime},
            {QStringLiteral("lastData"), info.updateTime},
            {QStringLiteral("sent"), info.sent},
            {QStringLiteral("received"), info.received},
            {QStringLiteral("portState"), ctx.devices.subItem(r, M::SubPortState)},
            {QStringLiteral("net"), net.value(id)},
        });
    }
    // Compact JSON: one line with no indentation.
    return QJsonDocument(list).toJson(QJsonDocument::Compact);
}

StatusServer::StatusServer(ConsoleContext& ctx, QString program, QObject* parent)
    : QObject(parent), ctx_(ctx), program_(std::move(program)) {}

StatusServer::~StatusServer() = default;

// Both files must open, the certificate must hold at least one PEM certificate, and the key must
// load as an RSA or EC PEM key. Only then are both stored; on failure why is written, so it must
// not be null, and earlier stored files stay as they were.
bool StatusServer::useTls(const QString& certFile, const QString& keyFile, QString* why) {
    QFile cert(certFile), key(keyFile);
    if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("[WEB] CertFile %1 或 KeyFile %2 无法读取").arg(certFile, keyFile);
        return false;
    }
    const QByteArray c = cert.readAll(), k = key.readAll();
    if (QSslCertificate::fromData(c, QSsl::Pem).isEmpty() || (QSslKey(k, QSsl::Rsa).isNull() && QSslKey(k, QSsl::Ec).isNull())) {
        *why = QStringLiteral("[WEB] CertFile %1 或 KeyFile %2 不是 PEM 证书和私钥").arg(certFile, keyFile);
        return false;
    }
    tlsCert_ = c;
    tlsKey_ = k;
    return true;
}

bool StatusServer::listen(const QString& address, QString* why) {
    const QString s = address.trimmed();
    if (s.isEmpty() || s == QLatin1String("0")) return true;
    QHostAddress host(QHostAddress::LocalHost);
    QString portText = s;
    if (const qsizetype colon = s.lastIndexOf(QLatin1Char(':')); colon >= 0) {
        // ":9100" leaves an empty host, whose address is null, so it is refused below.
        host = QHostAddress(s.left(colon).remove(QLatin1Char('[')).remove(QLatin1Char(']')));
        portText = s.mid(colon + 1);
    }
    bool ok = false;
    const int port = portText.toInt(&ok);
    if (host.isNull() || !ok || port < 0 || port > 65535) {
        *why = QStringLiteral("[STATUS] Listen=%1 不是 地址:端口").arg(s);
        return false;
    }
    // A port of 0 means off, like an empty setting: true, nothing made, and port() stays 0.
    if (port == 0) return true;
    // Computed before any route can run, since refusal() checks every Host against it.
    serverNames_ = ServerNames(host, ctx_.config.webServerNames);
    http_ = std::make_unique<QHttpServer>();
    // The listener's own figures are added here rather than in MetricsText, which has no access to
    // the guard.
    http_->route(QStringLiteral("/metrics"), [this](const QHttpServerRequest& req) {
        if (const int no = refusal(req, "/metrics", false)) return refused(no);
        QByteArray text = MetricsText(ctx_, program_);
        // The listener's own figures: what it holds, what it turned away.
        text += "# HELP dtuconsole_status_connections connections open on the status listener, WebSockets included\n"
                "# TYPE dtuconsole_status_connections gauge\ndtuconsole_status_connections " + QByteArray::number(guard_->connections()) + '\n';
        text += "# HELP dtuconsole_status_websockets WebSockets open on the status listener\n"
                "# TYPE dtuconsole_status_websockets gauge\ndtuconsole_status_websockets " + QByteArray::number(guard_->webSockets()) + '\n';
        text += "# HELP dtuconsole_status_refused_total connections and requests the status listener refused, by status\n"
                "# TYPE dtuconsole_status_refused_total counter\n";
        // QMap iterates in ascending status order; before any refusal the family has its header
        // and no samples.
        for (auto it = guard_->refusedByStatus().cbegin(); it != guard_->refusedByStatus().cend(); ++it)
            text += "dtuconsole_status_refused_total{status=\"" + QByteArray::number(it.key()) + "\"} " + QByteArray::number(it.value()) + '\n';
        return QHttpServerResponse("text/plain; version=0.0.4; charset=utf-8", text);
    });
    http_->route(QStringLiteral("/dtus"), [this](const QHttpServerRequest& req) {
        if (const int no = refusal(req, "/dtus", true)) return refused(no);
        return QHttpServerResponse("application/json", DtusJson(ctx_));
    });
    // Up but relaying nothing is not healthy: a monitor must see it.
    http_->route(QStringLiteral("/healthz"), [this](const QHttpServerRequest& req) {
        // Only a Host mismatch refuses; for /healthz refusal() returns 0 right after the Host
        // check, so a monitor needs no token.
        if (const int no = refusal(req, "/healthz", false); no == 403) return refused(no);
        // A database problem turns the answer into 503, so a monitor that only looks at the status
        // sees it.
        if (!ctx_.databaseProblem.isEmpty())
            return QHttpServerResponse("text/plain", QByteArray("degraded: no database\n"), QHttpServerResponse::StatusCode::ServiceUnavailable);
        return QHttpServerResponse("text/plain", QByteArray("ok\n"));
    });
    // Every bound keeps its default except WebSockets per address, which comes from the
    // configuration.
    HttpLimits limits;
    limits.webSocketsPerAddress = ctx_.config.webMaxSocketsPerAddress;
    guard_ = new HttpGuard(limits, this);
    // TLS applies only if useTls() stored files before this call; a later useTls() does not reach
    // the guard.
    if (!tlsCert_.isEmpty()) guard_->useTls(tlsCert_, tlsKey_);
    TrustedProxies proxies;
    QString bad;
    // A list that fails to parse is logged and the listener still starts.
    if (!proxies.parse(ctx_.config.webTrustedProxies, &bad)) ctx_.logQueue.PostLog(ctx_.stamp() + QLatin1Char(' ') + bad + QStringLiteral("，不信任任何代理"));
    guard_->setTrustedProxies(proxies);
    address_ = host;
    // The guard's refusal lines, first ones and later counts, go to the run log with a timestamp.
    connect(guard_, &HttpGuard::refusedRequest, this, [this](const QString& line) { ctx_.logQueue.PostLog(ctx_.stamp() + QLatin1Char(' ') + line); });
    // Without a token on a non-loopback address, /metrics answers only direct requests from this
    // machine, so the log says so.
    if (ctx_.config.statusMetricsToken.isEmpty() && !host.isLoopback())
        ctx_.logQueue.PostLog(ctx_.stamp() + QStringLiteral(" 状态页在 %1 上: 没有设 [STATUS] MetricsToken，/metrics 只回答本机直接的请求")
                                                 .arg(host.toString()));
    // The routes are bound only once the guard listens; with port 0 requested earlier this point
    // is never reached, so 0 here means failure.
    port_ = guard_->listen(host, static_cast<quint16>(port)) ? guard_->serverPort() : 0;
    if (port_ != 0) http_->bind(guard_);
    // On failure guard and server are both dropped, so guard() and server() return null.
    if (port_ == 0) {
        delete guard_;
        guard_ = nullptr;
        http_.reset();
        *why = QStringLiteral("状态页 %1 无法监听 (端口被占用或无权限)，不提供监控数据").arg(s);
        return false;
    }
    return true;
}

// Order: Host first for every page (403), where /healthz stops; then the bearer token; then a web
// session, for /dtus only; then, for /metrics with no token set, a direct loopback request.
// Anything else is 401 with its reason logged.
int StatusServer::refusal(const QHttpServerRequest& request, const char* page, bool sessionWill) {
    const QString peer = PlainAddress(request.remoteAddress()).toString();
    const QByteArray host = request.value("Host");
    if (!HostAllowed(host, serverNames_)) {
        // Keyed by peer and "host", so repeated refusals of one client log once and are then
        // counted. The Host is cut to 100 bytes for the log.
        guard_->say(peer + QStringLiteral("|host"), QStringLiteral("状态页拒绝了 Host \"%1\" (来自 %2，%3)；经反向代理访问时把这个名字加入 [WEB] ServerNames")
                                                       .arg(QString::fromLatin1(host.left(100)), peer, QLatin1String(page)));
        return 403;
    }
    if (qstrcmp(page, "/healthz") == 0) return 0;
    const QByteArray token = ctx_.config.statusMetricsToken.toUtf8(), auth = request.value("Authorization");
    // The length check comes first, so the comparison stays inside both buffers; CRYPTO_memcmp
    // takes the same time wherever the bytes differ. Example: token "abc" needs exactly "Bearer
    // abc", 10 bytes. An empty token never matches.
    if (!token.isEmpty() && auth.size() == token.size() + 7 && auth.startsWith("Bearer ") &&
        CRYPTO_memcmp(auth.constData() + 7, token.constData(), static_cast<size_t>(token.size())) == 0)
        return 0;
    // Only pages that accept a session ask, and only when setSessionCheck() supplied a check.
    if (sessionWill && sessionCheck_ && sessionCheck_(request)) return 0;
    // Without a token, /metrics is this machine's: asked directly, not through a proxy.
    if (!sessionWill && token.isEmpty() && PlainAddress(request.remoteAddress()).isLoopback() && request.value("X-Forwarded-For").isEmpty() &&
        request.value("Forwarded").isEmpty())
        return 0;
    // The reason depends on whether an Authorization header was sent, whether a token is
    // configured, and whether the page takes a session.
    const QString why = !auth.isEmpty() ? QStringLiteral("令牌不符")
                        : token.isEmpty() ? (sessionWill ? QStringLiteral("未登录，也没有设 [STATUS] MetricsToken") : QStringLiteral("不是本机直接的请求，也没有设 [STATUS] MetricsToken"))
                                          : sessionWill ? QStringLiteral("未登录，也没有令牌") : QStringLiteral("没有令牌");
    guard_->say(peer + QStringLiteral("|auth"), QStringLiteral("状态页拒绝了来自 %1 的 %2 请求 (%3)").arg(peer, QLatin1String(page), why));
    return 401;
}

// 403 is answered "unknown host", any other status "unauthorized"; only 401 carries the Bearer
// challenge.
QHttpServerResponse StatusServer::refused(int status) const {
    QHttpServerResponse r("text/plain", status == 403 ? QByteArray("unknown host\n") : QByteArray("unauthorized\n"),
                          static_cast<QHttpServerResponse::StatusCode>(status));
    if (status == 401) r.setHeader("WWW-Authenticate", "Bearer realm=\"dtuconsole\"");
    return r;
}

} // namespace dtu
