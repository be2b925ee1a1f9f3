// dtudb: administration of the dtuinfo table outside the console.
#include "core/config.h"
#include "engines/store/connstring.h"
#include "engines/store/dtustore.h"
#include "engines/store/brokerauth.h"
#include "engines/store/dtucsv.h"
#include "engines/store/rowrules.h"
#include "console/web/webusers.h"
#include "engines/netport/netports.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSaveFile>
#include <QSslCertificate>
#include <QUrl>
#include <cstring>
#include <cerrno>
#include <unistd.h>
#include <sys/stat.h>
#include <pwd.h>
#include <termios.h>
#include <grp.h>
#include <cstdio>
#include <functional>

using namespace dtu;

namespace {

// Results go to standard output and problems to standard error, each followed by a newline;
// qPrintable converts through the local 8-bit encoding.
void out(const QString& s) { std::fputs(qPrintable(s + QLatin1Char('\n')), stdout); }
void err(const QString& s) { std::fputs(qPrintable(s + QLatin1Char('\n')), stderr); }

// An explicit --connection wins. Otherwise the first ftdb.ini that opens is used, the current
// folder's before the system one, and its whole content, untrimmed, is the connection string.
// Throws Failure when neither opens.
QString readConnection(const QString& explicitConn) {
    if (!explicitConn.isEmpty()) return explicitConn;
    ConfigPaths paths;
    // A local ftdb.ini that exists but cannot be opened is passed over silently, and the system
    // one is tried next.
    for (const QString& p : {paths.local(QStringLiteral("ftdb.ini")), paths.system(QStringLiteral("ftdb.ini"))}) {
        QFile f(p);
        if (f.open(QIODevice::ReadOnly)) return QString::fromLocal8Bit(f.readAll());
    }
    throw Failure(QStringLiteral("no ftdb.ini in the current folder or /etc/dtuconsole, and no --connection"));
}

// Who may read the broker's credentials: an explicit USER[:GROUP], or, for root on a machine
// with a mosquitto user, that user (Debian's broker starts as root and reads them as mosquitto).
struct SecretOwner {
    // The default of -1 means "do not change the owner": writeSecret skips fchown while uid is
    // still -1.
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    // This is set only when a group is named explicitly. It chooses mode 0640 over 0600.
    bool groupReads = false;
    // This stays empty when no owner was chosen. Callers test it to decide whether to append ",
    // readable by ... only" to their message.
    QString shown;
};

// There are three cases. With no name, a non-root caller, or root without defaultUser, gets an
// empty owner and the file keeps the caller's ownership. Root with defaultUser gets that user and
// its primary group. With "user" or "user:group", the text splits at the first colon. For example,
// "mosquitto:dtu" gives mosquitto's uid, the gid of group dtu, mode 0640 and shown
// "mosquitto:dtu". Unknown names throw Failure.
SecretOwner secretOwner(const QString& named, const char* defaultUser = "mosquitto") {
    SecretOwner o;
    QString user = named, group;
    if (named.isEmpty()) {
        if (::geteuid() != 0 || !::getpwnam(defaultUser)) return o; // this user, as before
        user = QString::fromLatin1(defaultUser);
    } else if (const qsizetype colon = named.indexOf(QLatin1Char(':')); colon >= 0) {
        user = named.left(colon);
        // For "user:", the empty group leaves the user's primary gid, mode 0600 and shown "user".
        group = named.mid(colon + 1);
    }
    // In the default case this looks the user up again, after the check above found them, to take
    // the uid and gid.
    const passwd* pw = ::getpwnam(user.toLocal8Bit().constData());
    if (!pw) throw Failure(QStringLiteral("--owner: no user '%1'").arg(user));
    o.uid = pw->pw_uid;
    o.gid = pw->pw_gid;
    if (!group.isEmpty()) {
        const struct group* gr = ::getgrnam(group.toLocal8Bit().constData());
        if (!gr) throw Failure(QStringLiteral("--owner: no group '%1'").arg(group));
        o.gid = gr->gr_gid;
        o.groupReads = true;
    }
    o.shown = group.isEmpty() ? user : user + QLatin1Char(':') + group;
    return o;
}

// Credentials: readable by their owner only (and a named group), replaced whole or not at
// all, so a broker reloading meanwhile reads the old file or the new one.
void writeSecret(const QString& path, const QByteArray& text, const SecretOwner& owner) {
    // QSaveFile writes to a temporary file. Ownership and mode are set on its handle before commit
    // renames it into place, so the final path never appears with the default permissions. A throw
    // before commit leaves the temporary file uncommitted and the old file untouched.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) throw Failure(QStringLiteral("cannot write %1: %2").arg(path, f.errorString()));
    f.write(text);
    // When an owner is set, the gid set with it is either the user's primary group or the named
    // group.
    if (owner.uid != static_cast<uid_t>(-1) && ::fchown(f.handle(), owner.uid, owner.gid) != 0)
        throw Failure(QStringLiteral("cannot give %1 to %2: %3").arg(path, owner.shown, QString::fromLocal8Bit(std::strerror(errno))));
    // The mode is set whether or not an owner was chosen: owner-only unless a group was named.
    if (::fchmod(f.handle(), owner.groupReads ? 0640 : 0600) != 0)
        throw Failure(QStringLiteral("cannot set the mode of %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    if (!f.commit()) throw Failure(QStringLiteral("cannot write %1: %2").arg(path, f.errorString()));
}

// Root writing a SQLite table in a folder that belongs to another user (the service's,
// /var/lib/dtuconsole) would leave files that user cannot write: history then fails with
// "attempt to write a readonly database". Refused, with the command to use instead.
void refuseRootOnAnotherUsersTable(const QString& connection, const QString& cmd) {
    // Only root is checked, and broker-auth is let through. That command reads the rows and writes
    // its output to the files named by --passwd and --acl.
    if (::geteuid() != 0 || cmd == QLatin1String("broker-auth")) return;
    const SqlTarget t = TranslateConnectionString(connection);
    // Only the SQLite driver keeps its table in a local folder, so other drivers return here.
    if (t.driver != QLatin1String("QSQLITE")) return;
    struct stat st {};
    const QString folder = QFileInfo(t.databaseName).absolutePath();
    // A folder that cannot be stat'ed, or that root owns, is allowed. The refusal applies only to
    // a folder owned by some other uid.
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0 || st.st_uid == 0) return;
    const passwd* pw = ::getpwuid(st.st_uid);
    // If the uid has no passwd entry, the message shows the number instead.
    const QString user = pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(st.st_uid);
    // The suggested command repeats this run's arguments after the program name, so it can be
    // pasted as is.
    throw Failure(QStringLiteral("%1 belongs to %2: as root this would leave files %2 cannot write. "
                                 "Run it as that user: runuser -u %2 -- dtudb %3")
                      .arg(folder, user, QCoreApplication::arguments().mid(1).join(QLatin1Char(' '))));
}

// "2h", "30m", "45s" back from now, or a local date with an optional time.
QDateTime parseSince(const QString& text) {
    // A duration is tried first, limited to ten years. For example, "2h" gives now minus 7200
    // seconds. Failing that, the trimmed text is matched against each format as local time, and
    // the first valid result is returned. "2026-12-10" matches only the date-only format and means
    // midnight.
    int seconds = 0;
    QString shown;
    // History keeps 90 days by default and may keep all: allow ten years back.
    if (ParseDuration(text, &seconds, &shown, 3650LL * 24 * 3600)) return QDateTime::currentDateTime().addSecs(-seconds);
    // Each format must match the whole text, so "2026-12-10 03:00" fails the two formats with
    // seconds and is taken by "yyyy-MM-dd HH:mm".
    for (const char* format : {"yyyy-MM-dd HH:mm:ss", "yyyy-MM-ddTHH:mm:ss", "yyyy-MM-dd HH:mm", "yyyy-MM-ddTHH:mm", "yyyy-MM-dd"}) {
        const QDateTime t = QDateTime::fromString(text.trimmed(), QLatin1String(format));
        if (t.isValid()) return t;
    }
    throw Failure(QStringLiteral("--since '%1': give a duration (2h, 30m, 45s) or a time (2026-12-10, '2026-12-10 03:00')").arg(text));
}

// Copies every row that forEachListedRow visits into a vector, in the order visited.
std::vector<DtuRow> tableRows(DtuStore& dm) {
    std::vector<DtuRow> rows;
    dm.forEachListedRow([&](const DtuRow& r) { rows.push_back(r); });
    return rows;
}

// A running service takes the change at its next reload.
const char kReloadHint[] = "; a running dtuconsoled takes it on: systemctl reload dtuconsoled";

// Works in two phases. Every row is checked first: the parser's problems, plus a conflict check
// against the table and the earlier rows of the same file. Any problem at all aborts before
// anything is written. Only then are all rows appended under one transaction. Returns the number
// of rows appended.
int importCsv(DtuStore& dm, const QString& path, bool sharePorts) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw Failure(QStringLiteral("cannot read %1: %2").arg(path, f.errorString()));
    DtuCsv csv = ParseDtuCsv(f.readAll(), path);
    const std::vector<DtuRow>& rows = csv.rows;
    std::vector<DtuRow> held = tableRows(dm);
    for (const DtuRow& r : rows) {
        // Against the table and the rows above it in the file.
        if (const QString clash = RowConflict(held, r, sharePorts); !clash.isEmpty())
            csv.problems << QStringLiteral("%1: %2: %3").arg(path, r.dtuid, clash);
        // The row is added to held even when it clashed, so later rows of the file are also
        // checked against it.
        held.push_back(r);
    }
    // All problems are printed before the single Failure, so one run reports every bad row, not
    // just the first.
    if (!csv.problems.isEmpty()) {
        for (const QString& p : csv.problems) err(p);
        throw Failure(QStringLiteral("%1 bad row(s); nothing imported").arg(csv.problems.size()));
    }
    // The appends share one transaction, committed only after the last appendRow.
    DtuStore::Transaction tx(dm);
    for (const DtuRow& r : rows) dm.appendRow(r);
    tx.commit();
    return static_cast<int>(rows.size());
}

// A password from the terminal, asked twice without echo; from standard input (one line) when
// that is no terminal, as chpasswd takes it.
QString readPassword() {
    // When standard input is not a terminal, a single line of at most 1023 bytes is read, with no
    // confirmation. CR and LF are stripped from it. End of input with nothing read throws.
    if (!::isatty(STDIN_FILENO)) {
        char line[1024];
        if (!std::fgets(line, sizeof line, stdin)) throw Failure(QStringLiteral("no password on standard input"));
        return QString::fromUtf8(line).remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
    }
    // Echo is switched off only for the read. The old settings are restored before the !got check,
    // so even end of input leaves the terminal echoing. TCSAFLUSH also discards input typed before
    // the prompt.
    auto ask = [](const char* prompt) {
        std::fputs(prompt, stderr);
        termios old {};
        ::tcgetattr(STDIN_FILENO, &old);
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        char line[1024] = {};
        const bool got = std::fgets(line, sizeof line, stdin) != nullptr;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        std::fputs("\n", stderr);
        if (!got) throw Failure(QStringLiteral("no password given"));
        // Only the newline is removed in the terminal case.
        return QString::fromUtf8(line).remove(QLatin1Char('\n'));
    };
    const QString first = ask("password: ");
    // Both entries must be identical, or nothing is changed.
    if (ask("again: ") != first) throw Failure(QStringLiteral("the two passwords differ; nothing changed"));
    return first;
}

// dtudb web-user add|passwd|del|list [NAME] [--role R]: the web console's users file.
void webUser(const QStringList& args, const QString& file, const QString& roleName, bool roleSet, const QString& owner) {
    // args[0] is "web-user". QStringList::value returns an empty string when the action or name is
    // absent, which then fails the checks below.
    const QString action = args.value(1);
    const QString name = args.value(2);
    WebUsers users;
    QString why;
    // A failed load is fatal only when the file exists. A missing file starts an empty user list,
    // so the first add creates it.
    if (!users.load(file, &why) && QFileInfo::exists(file)) throw Failure(why);
    if (action == QLatin1String("list")) {
        if (args.size() != 2) throw Failure(QStringLiteral("usage: dtudb web-user list"));
        for (const WebUser& u : users.users()) out(u.name + QLatin1Char('\t') + RoleName(u.role));
        return;
    }
    if (args.size() != 3 || !(action == QLatin1String("add") || action == QLatin1String("passwd") || action == QLatin1String("del")))
        throw Failure(QStringLiteral("usage: dtudb web-user add|passwd|del|list NAME [--role viewer|operator|admin] [--users FILE]"));
    if (!WebUsers::validName(name)) throw Failure(QStringLiteral("user name '%1': 1 to 32 of A-Z a-z 0-9 _ . -").arg(name));
    const WebUser* existing = users.find(name);
    // A new user starts as Viewer with no hash. An existing user is copied, so passwd keeps the
    // role unless --role is given. roleSet comes from isSet, so the option's "viewer" default
    // never demotes anyone.
    WebUser u = existing ? *existing : WebUser{name, WebRole::Viewer, {}};
    if (action == QLatin1String("del")) {
        // A deletion asks for no password and goes straight to writing the file.
        if (!users.remove(name)) throw Failure(QStringLiteral("no web user %1; nothing changed").arg(name));
    } else {
        if (action == QLatin1String("add") && existing) throw Failure(QStringLiteral("web user %1 exists (passwd changes the password)").arg(name));
        if (action == QLatin1String("passwd") && !existing) throw Failure(QStringLiteral("no web user %1 (add makes one)").arg(name));
        if (roleSet) {
            const auto role = ParseRole(roleName);
            if (!role) throw Failure(QStringLiteral("--role '%1': viewer, operator or admin").arg(roleName));
            u.role = *role;
        }
        const QString password = readPassword();
        // The length is counted in UTF-16 units. Every check throws before writeSecret, so a
        // rejected password leaves the file as it was.
        if (password.size() < 8) throw Failure(QStringLiteral("a web password needs at least 8 characters; nothing changed"));
        u.hash = WebUsers::hashPassword(password);
        if (u.hash.isEmpty()) throw Failure(QStringLiteral("hashing the password failed; nothing changed"));
        users.put(u);
    }
    // Here the default user for root is dtuconsole, not mosquitto. The whole file is rewritten
    // each time through writeSecret.
    const SecretOwner o = secretOwner(owner, "dtuconsole");
    writeSecret(file, users.text(), o);
    out(QStringLiteral("%1 %2 in %3%4").arg(action == QLatin1String("del") ? QStringLiteral("removed") : QStringLiteral("saved"), name, file,
                                          o.shown.isEmpty() ? QString() : QStringLiteral(", readable by %1 only").arg(o.shown)));
}

// What a running console says of its listeners on the status page (/dtus): per DTU, "kind:port"
// (or "kind:path" of a socket) -> clients. Empty when the page is off, nullopt when nobody answers.
// /dtus wants [STATUS] MetricsToken (or a web session): without it, *refused is set.
std::optional<QHash<QString, QHash<QString, int>>> liveListeners(const CenterConfig& c, bool* pageOff, bool* refused) {
    const QString listen = c.statusListen.trimmed();
    QHostAddress host(QHostAddress::LocalHost);
    QString portText = listen;
    if (const qsizetype colon = listen.lastIndexOf(QLatin1Char(':')); colon >= 0) {
        host = QHostAddress(listen.left(colon).remove(QLatin1Char('[')).remove(QLatin1Char(']')));
        portText = listen.mid(colon + 1);
    }
    // toInt yields 0 for text that is not a number, so a bad port counts as the page being off,
    // not as an error.
    const int port = portText.toInt();
    *pageOff = listen.isEmpty() || host.isNull() || port <= 0 || port > 65535;
    if (*pageOff) return QHash<QString, QHash<QString, int>>{};
    // A wildcard address cannot be connected to, so the loopback address of the same family is
    // asked instead.
    if (host == QHostAddress::AnyIPv4) host = QHostAddress::LocalHost; // bound everywhere: asked here
    else if (host == QHostAddress::AnyIPv6 || host == QHostAddress::Any) host = QHostAddress::LocalHostIPv6;
    QUrl url;
    // HTTPS is used exactly when center.ini names a certificate for the web page.
    url.setScheme(c.webCertFile.isEmpty() ? QStringLiteral("http") : QStringLiteral("https"));
    url.setHost(host.toString());
    url.setPort(port);
    url.setPath(QStringLiteral("/dtus"));
    QNetworkAccessManager net;
    net.setProxy(QNetworkProxy::NoProxy); // the console on this machine, never through a proxy
    QNetworkRequest request(url);
    // This bounds the wait below to about three seconds when the console hangs.
    request.setTransferTimeout(3000);
    // The token is sent only when configured. Without it, a page that wants one answers 401 or
    // 403.
    if (!c.statusMetricsToken.isEmpty()) request.setRawHeader("Authorization", "Bearer " + c.statusMetricsToken.toUtf8());
    QNetworkReply* reply = net.get(request);
    // The page's own certificate, as center.ini names it, is the one trusted: it is made out to
    // a name, not to the loopback address asked here.
    const QList<QSslCertificate> own = c.webCertFile.isEmpty() ? QList<QSslCertificate>{} : QSslCertificate::fromPath(c.webCertFile);
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply, own](const QList<QSslError>&) {
        if (!own.isEmpty() && reply->sslConfiguration().peerCertificate() == own.first()) reply->ignoreSslErrors();
    });
    // A local event loop blocks this command-line tool until the reply finishes, whether by
    // success, error or timeout.
    QEventLoop wait;
    QObject::connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
    wait.exec();
    // deleteLater defers the deletion, so the reads below still use a live reply.
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    *refused = status == 401 || status == 403;
    if (reply->error() != QNetworkReply::NoError) return std::nullopt;
    QHash<QString, QHash<QString, int>> live;
    // The page is expected to return an array of {id, net: [{kind, port or path, clients}]}. For
    // example, {"id":"A","net":[{"kind":"tcp","port":5000,"clients":2}]} yields
    // live["A"]["tcp:5000"] = 2. A body that is not an array yields an empty map.
    for (const QJsonValue& dtu : QJsonDocument::fromJson(reply->readAll()).array()) {
        QHash<QString, int>& mine = live[dtu[QLatin1String("id")].toString()];
        for (const QJsonValue& l : dtu[QLatin1String("net")].toArray()) {
            const QString where = l[QLatin1String("path")].toString();
            mine.insert(l[QLatin1String("kind")].toString() + QLatin1Char(':') + (where.isEmpty() ? QString::number(l[QLatin1String("port")].toInt()) : where),
                        l[QLatin1String("clients")].toInt());
        }
    }
    return live;
}

// dtudb net set ID LISTENERS | remove ID | list: the DTUs' network listeners in center.ini's
// [NETPORTS]. A setting that cannot work is refused before anything is written: a DTU not in
// the table (its listener would serve nobody), a port given twice or held by another DTU's
// listener, a TCP unit mapped twice.
void netPorts(const QStringList& args, const QString& file, const std::function<std::vector<DtuRow>()>& table) {
    // center.ini is read from the folder of the file being edited, which is given for both paths,
    // so the checks see the same [NETPORTS] that will be written.
    const QString action = args.value(1);
    const QString folder = QFileInfo(file).absolutePath();
    const CenterConfig c = ReadCenterConfig(ConfigPaths{folder, folder});
    if (action == QLatin1String("list") && args.size() == 2) {
        bool pageOff = false, refused = false;
        const auto live = liveListeners(c, &pageOff, &refused);
        QStringList errors;
        // Each comma-separated item is parsed alone. An invalid item is then listed as "invalid"
        // without hiding its valid neighbours, and all parse errors are printed after the table.
        for (auto it = c.netPorts.cbegin(); it != c.netPorts.cend(); ++it) {
            const QString id = it.key().trimmed();
            for (const QString& raw : it.value().split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                const QString item = raw.trimmed();
                const QList<NetListenerConfig> one = ParseNetListeners({{id, item}}, &errors);
                QString state = QStringLiteral("invalid");
                if (one.size() == 1) {
                    const QString key = NetKindName(one[0].kind) + QLatin1Char(':') + (one[0].path.isEmpty() ? QString::number(one[0].port) : one[0].path);
                    const QHash<QString, int> mine = live ? live->value(id) : QHash<QString, int>{};
                    // The precedence runs: page off, refused token, console not answering,
                    // listener absent, live with its client count.
                    if (pageOff) state = QStringLiteral("unknown (no [STATUS] Listen)");
                    else if (refused) state = QStringLiteral("unknown (the status page wants [STATUS] MetricsToken)");
                    else if (!live) state = QStringLiteral("not running");
                    else if (!mine.contains(key)) state = QStringLiteral("not listening");
                    else state = QStringLiteral("live (%1 client%2)").arg(mine[key]).arg(mine[key] == 1 ? "" : "s");
                }
                out(QStringList{id, item, state}.join(QLatin1Char('\t')));
            }
        }
        for (const QString& e : errors) std::fprintf(stderr, "dtudb: %s\n", qPrintable(e));
        return;
    }
    // set needs exactly ID and LISTENERS, and remove needs exactly ID. Anything else is a usage
    // error.
    const QString id = args.value(2);
    if (!((action == QLatin1String("set") && args.size() == 4) || (action == QLatin1String("remove") && args.size() == 3)))
        throw Failure(QStringLiteral("usage: dtudb net set ID tcp:PORT,rfc2217:PORT,modbus:PORT[/UNIT=ADDRESS...] | net remove ID | net list"));
    std::optional<QString> value;
    if (action == QLatin1String("set")) {
        QStringList errors;
        const QList<NetListenerConfig> parsed = ParseNetListeners({{id, args[3]}}, &errors);
        if (!errors.isEmpty()) throw Failure(errors.join(QLatin1Char('\n')) + QStringLiteral("; nothing changed"));
        QMap<QString, QString> others = c.netPorts;
        others.remove(id);
        // Other DTUs' entries are parsed with their errors dropped, so their invalid items never
        // block this change.
        const QList<NetListenerConfig> held = ParseNetListeners(others, nullptr); // their own mistakes are for net list
        // TCP ports and socket paths are compared as text in one list. For example,
        // "tcp:5000,modbus:5000" fails with "port 5000 given twice".
        QStringList places; // TCP ports and socket paths
        for (const NetListenerConfig& s : parsed) {
            const QString place = s.path.isEmpty() ? QString::number(s.port) : s.path;
            const QString what = s.path.isEmpty() ? QStringLiteral("port") : QStringLiteral("socket");
            if (places.contains(place)) throw Failure(QStringLiteral("%1 %2 given twice; nothing changed").arg(what, place));
            places << place;
            // A clash with another DTU needs both the same port and the same path, so a socket and
            // a TCP port never collide.
            for (const NetListenerConfig& h : held)
                if (h.port == s.port && h.path == s.path)
                    throw Failure(QStringLiteral("%1 %2 belongs to DTU %3 (%4:%5 in %6 [NETPORTS]); nothing changed")
                                      .arg(what, place, h.id, NetKindName(h.kind), h.path.isEmpty() ? place : QStringLiteral("unix:") + place, file));
        }
        QString sameButCase;
        bool known = false;
        // The table is read only here, and only for set, after the listener checks have passed, so
        // remove and list never open the database. The ID must match exactly. A match that differs
        // only in case is named in the error. For example, "abc" against "ABC" gives "(there is
        // ABC: ...)".
        for (const DtuRow& r : table()) {
            known = known || r.dtuid == id;
            if (r.dtuid.compare(id, Qt::CaseInsensitive) == 0) sameButCase = r.dtuid;
        }
        if (!known)
            throw Failure(QStringLiteral("no DTU %1 in the table%2: its listeners would serve nobody; nothing changed")
                              .arg(id, sameButCase.isEmpty() ? QString() : QStringLiteral(" (there is %1: IDs are matched as written)").arg(sameButCase)));
        // For remove, value stays nullopt, which is what SetIniValue receives and what makes the
        // message say "removed".
        value = args[3].trimmed();
    }
    QString why;
    if (!SetIniValue(file, QStringLiteral("NETPORTS"), id, value, &why)) throw Failure(why);
    out(QStringLiteral("%1 %2 in %3 [NETPORTS]; a running console takes it on reload (systemctl reload dtuconsoled, or SIGHUP)")
            .arg(value ? QStringLiteral("set") : QStringLiteral("removed"), id, file));
}

// The users file when --users does not name one: beside the center.ini the console would read.
QString defaultUsersFile() {
    // web-users sits beside the local center.ini when that file exists, otherwise in the system
    // folder, whether or not web-users itself exists yet.
    const ConfigPaths paths;
    return QFileInfo::exists(paths.local(QStringLiteral("center.ini"))) ? paths.local(QStringLiteral("web-users"))
                                                                        : paths.system(QStringLiteral("web-users"));
}

} // namespace

// net and web-user are dispatched before any table connection. Every other command reads the
// connection, checks root against the SQLite folder owner, and connects. Any Failure becomes
// "dtudb: ..." on standard error and exit status 1.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("dtudb"));
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Administer the dtuinfo table named by ftdb.ini.\n\n"
        "Commands:\n  init                      create the dtuinfo table\n"
        "  add ID PASSWORD           add a DTU (16-character ID, 6-character password; the port: the first free COMn)\n"
        "  set ID [--password P] [--name N] [--sim S] [--port P]   change a DTU\n"
        "  remove ID                 remove a DTU\n"
        "  list                      list the DTUs in use\n"
        "  events [ID] [--since T]   print the DTUs' history, oldest first (T: 2h, 30m, 2026-12-10, '2026-12-10 03:00')\n"
        "  import FILE.csv           add every row of a CSV (ID,PASSWORD[,NAME[,SIM[,PORT]]]) in one transaction\n"
        "  broker-auth --passwd F --acl F [--owner U[:G]]   write a mosquitto password file and an ACL confining each DTU to its topics\n"
        "  web-user add|passwd|del|list [NAME] [--role viewer|operator|admin] [--users F]   the web console's users\n"
        "                            (the password from the terminal, or one line of standard input)\n"
        "  net set ID tcp:P,rfc2217:P,modbus:P[/UNIT=ADDRESS...] | net remove ID | net list\n"
        "                            a DTU's network listeners in center.ini [NETPORTS] (applied on reload)"));
    p.addHelpOption();
    QCommandLineOption conn(QStringLiteral("connection"), QStringLiteral("connection string instead of ftdb.ini"), QStringLiteral("string"));
    QCommandLineOption name(QStringLiteral("name"), QStringLiteral("device name"), QStringLiteral("name"));
    QCommandLineOption sim(QStringLiteral("sim"), QStringLiteral("SIM card number"), QStringLiteral("number"));
    QCommandLineOption port(QStringLiteral("port"), QStringLiteral("virtual port name (add: the first of COM3, COM4... no DTU holds)"), QStringLiteral("port"));
    QCommandLineOption password(QStringLiteral("password"), QStringLiteral("set: the new password (6 characters)"), QStringLiteral("password"));
    QCommandLineOption sharePort(QStringLiteral("share-port"), QStringLiteral("add, set, import: let a DTU use a port another DTU holds"));
    QCommandLineOption passwdFile(QStringLiteral("passwd"), QStringLiteral("broker-auth: mosquitto password file to write"), QStringLiteral("file"));
    QCommandLineOption aclFile(QStringLiteral("acl"), QStringLiteral("broker-auth: mosquitto ACL file to write"), QStringLiteral("file"));
    QCommandLineOption since(QStringLiteral("since"), QStringLiteral("events: from this time on (a duration back from now, or a date and time)"), QStringLiteral("time"));
    QCommandLineOption prefix(QStringLiteral("prefix"), QStringLiteral("broker-auth: topic prefix ([LINK] TopicPrefix)"), QStringLiteral("prefix"), QStringLiteral("dtu"));
    QCommandLineOption ownerOption(QStringLiteral("owner"),
                                   QStringLiteral("broker-auth: the files' owner (default for root: mosquitto, when that user exists)"),
                                   QStringLiteral("user[:group]"));
    QCommandLineOption roleOption(QStringLiteral("role"), QStringLiteral("web-user: viewer (default), operator or admin"), QStringLiteral("role"),
                                  QStringLiteral("viewer"));
    QCommandLineOption usersOption(QStringLiteral("users"), QStringLiteral("web-user: the users file (default: web-users beside center.ini)"),
                                   QStringLiteral("file"));
    p.addOptions({conn, name, sim, port, password, sharePort, passwdFile, aclFile, prefix, since, ownerOption, roleOption, usersOption});
    p.addPositionalArgument(QStringLiteral("command"), QStringLiteral("init | add | set | remove | list | events | import | broker-auth | web-user | net"));
    p.process(app);
    const QStringList args = p.positionalArguments();
    // showHelp prints the help and ends the process with status 2, so args[0] below always exists.
    if (args.isEmpty()) { p.showHelp(2); }
    try {
        // center.ini is chosen the same way as defaultUsersFile: the local one when present, else
        // the system one.
        if (args[0] == QLatin1String("net")) { // center.ini; the table only to check an ID
            const ConfigPaths paths;
            netPorts(args,
                     QFileInfo::exists(paths.local(QStringLiteral("center.ini"))) ? paths.local(QStringLiteral("center.ini"))
                                                                                 : paths.system(QStringLiteral("center.ini")),
                     [&] { // read only when a DTU's entry is set
                         // The lambda connects only when called, and netPorts calls it only for
                         // set.
                         DtuStore dm(ConfigPaths{}, QStringLiteral("dtudb"));
                         dm.connectTo(readConnection(p.value(conn)), false);
                         return tableRows(dm);
                     });
            return 0;
        }
        if (args[0] == QLatin1String("web-user")) { // no table involved
            webUser(args, p.isSet(usersOption) ? p.value(usersOption) : defaultUsersFile(), p.value(roleOption), p.isSet(roleOption),
                    p.value(ownerOption));
            return 0;
        }
        DtuStore dm(ConfigPaths{}, QStringLiteral("dtudb"));
        const QString cmd = args[0];
        const QString connection = readConnection(p.value(conn));
        // This runs before connectTo, so a refused run opens nothing in the other user's folder.
        refuseRootOnAnotherUsersTable(connection, cmd);
        dm.connectTo(connection, cmd == QLatin1String("init"));
        if (cmd == QLatin1String("init")) {
            dm.createTable();
            out(QStringLiteral("dtuinfo and dtuevent ready"));
        } else if (cmd == QLatin1String("add")) {
            if (args.size() != 3) throw Failure(QStringLiteral("usage: dtudb add ID PASSWORD [--name N] [--sim S] [--port P]"));
            // ID and password come from the arguments and the rest from the options. The 0 and the
            // current time fill the remaining fields.
            DtuRow r{args[1], args[2], p.value(name), p.value(sim), p.value(port), 0, QDateTime::currentDateTime()};
            if (const QStringList problems = RowProblems(r); !problems.isEmpty()) throw Failure(problems.join(QStringLiteral("; ")));
            const std::vector<DtuRow> rows = tableRows(dm);
            // Without --port, the first free port is taken from the rows already read. The
            // conflict check still runs against it.
            if (!p.isSet(port)) r.vcomport = FirstFreePort(rows);
            if (const QString clash = RowConflict(rows, r, p.isSet(sharePort)); !clash.isEmpty()) throw Failure(clash + QStringLiteral("; nothing added"));
            dm.appendRow(r);
            out(QStringLiteral("added %1 on port %2").arg(r.dtuid, r.vcomport) + QLatin1String(kReloadHint));
        } else if (cmd == QLatin1String("set")) {
            // set needs exactly the ID and at least one of the four change options.
            if (args.size() != 2 || !(p.isSet(password) || p.isSet(name) || p.isSet(sim) || p.isSet(port)))
                throw Failure(QStringLiteral("usage: dtudb set ID [--password P] [--name N] [--sim S] [--port P]"));
            std::optional<DtuRow> r = dm.findRow(args[1]);
            if (!r) throw Failure(QStringLiteral("no DTU %1 in the table; nothing changed").arg(args[1]));
            if (p.isSet(password)) r->password = p.value(password);
            if (p.isSet(name)) r->username = p.value(name);
            if (p.isSet(sim)) r->teleno = p.value(sim);
            if (p.isSet(port)) r->vcomport = p.value(port);
            if (const QStringList problems = RowProblems(*r); !problems.isEmpty()) throw Failure(problems.join(QStringLiteral("; ")));
            // The stored rows still include this DTU's old version. Its ID is passed alongside the
            // changed row.
            if (const QString clash = RowConflict(tableRows(dm), *r, p.isSet(sharePort), r->dtuid); !clash.isEmpty())
                throw Failure(clash + QStringLiteral("; nothing changed"));
            // A false return from updateRow is reported the same way as a missing row.
            if (!dm.updateRow(r->dtuid, *r)) throw Failure(QStringLiteral("no DTU %1 in the table; nothing changed").arg(args[1]));
            out(QStringLiteral("changed %1").arg(r->dtuid) + QLatin1String(kReloadHint));
        } else if (cmd == QLatin1String("remove")) {
            if (args.size() != 2) throw Failure(QStringLiteral("usage: dtudb remove ID"));
            // deleteRows returns the number of rows removed. Zero means no such ID, so nothing is
            // reported as removed.
            if (dm.deleteRows(args[1]) == 0) throw Failure(QStringLiteral("no DTU %1 in the table; nothing removed").arg(args[1]));
            out(QStringLiteral("removed %1").arg(args[1]) + QLatin1String(kReloadHint));
        } else if (cmd == QLatin1String("list")) {
            dm.forEachListedRow([](const DtuRow& r) {
                // Each row is printed as tab-separated ID, password, name, SIM and port.
                out(QStringList{r.dtuid, r.password, r.username, r.teleno, r.vcomport}.join(QLatin1Char('\t')));
            });
        } else if (cmd == QLatin1String("events")) {
            if (args.size() > 2) throw Failure(QStringLiteral("usage: dtudb events [ID] [--since T]"));
            // Without --since, a null QDateTime is handed to events.
            const QDateTime from = p.isSet(since) ? parseSince(p.value(since)) : QDateTime();
            for (const DtuEvent& e : dm.events(args.value(1), from))
                out(QStringList{e.at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")), e.dtuid, e.event, e.detail}.join(QLatin1Char('\t')));
        } else if (cmd == QLatin1String("import")) {
            if (args.size() != 2) throw Failure(QStringLiteral("usage: dtudb import FILE.csv"));
            out(QStringLiteral("imported %1 row(s)").arg(importCsv(dm, args[1], p.isSet(sharePort))) + QLatin1String(kReloadHint));
        } else if (cmd == QLatin1String("broker-auth")) {
            if (!p.isSet(passwdFile) || !p.isSet(aclFile))
                throw Failure(QStringLiteral("usage: dtudb broker-auth --passwd FILE --acl FILE [--prefix dtu]"));
            std::vector<DtuRow> rows;
            // The same rows as tableRows would collect.
            dm.forEachListedRow([&](const DtuRow& r) { rows.push_back(r); });
            const BrokerAuth auth = MakeBrokerAuth(rows, p.value(prefix));
            // Every problem is printed and the whole command fails before either file is written.
            if (!auth.problems.isEmpty()) {
                for (const QString& problem : auth.problems) err(problem);
                throw Failure(QStringLiteral("%1 row(s) cannot log in at the broker; nothing written").arg(auth.problems.size()));
            }
            const SecretOwner owner = secretOwner(p.value(ownerOption));
            writeSecret(p.value(passwdFile), auth.passwd, owner);
            writeSecret(p.value(aclFile), auth.acl, owner);
            // The DTU count is the number of newlines in the generated password file.
            out(QStringLiteral("%1 DTU(s) in %2, ACL in %3%4; reload the broker to use them (Debian: systemctl reload mosquitto)")
                    .arg(auth.passwd.count('\n'))
                    .arg(p.value(passwdFile), p.value(aclFile),
                         owner.shown.isEmpty() ? QString() : QStringLiteral(", readable by %1 only").arg(owner.shown)));
        } else {
            throw Failure(QStringLiteral("unknown command '%1' (init, add, set, remove, list, events, import, broker-auth)").arg(cmd));
        }
    } catch (const Failure& f) {
        err(QStringLiteral("dtudb: ") + f.text());
        return 1;
    }
    return 0;
}
