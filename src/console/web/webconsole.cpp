/*
 * Serves a browser console for the DTU service over Qt's HTTP server. attach loads the web users,
 * checks the bind and TLS rules, restores saved sessions, and registers the static pages, the JSON
 * API and the WebSocket route. Each API request passes admit, which checks the Host header, the
 * session cookie, the CSRF header for changes and the role. The handler then calls into the
 * console much as the desktop window does, catching what it says through a diverted prompt router.
 * Open pages hold WebSockets that get a snapshot on connect, then batched row, display and log
 * updates from flush, plus broadcasts of options and DTU answers. Sessions, login throttling and
 * repeated log lines live in helper objects driven by single-shot timers for saving, expiry, pings
 * and held-back lines.
 */
#include "console/web/webconsole.h"

#include "console/console.h"
#include "console/context.h"
#include "console/display/refresh.h"
#include "console/history/details.h"
#include "engines/link/linkengine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QFile>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QWebSocket>
#include <numeric>

#include <limits>


namespace dtu {

using M = DeviceListModel;

// One open page: the socket it speaks on, the session key it counts against, and the user and
// address that log lines name. It is owned by clients_ and erased by the socket's disconnect
// handler.
struct WebConsole::Client {
    // Owned here until the disconnect handler releases it to deleteLater; flush, ping and
    // sessionEnded reach the page only through it.
    std::unique_ptr<QWebSocket> socket;
    QByteArray key; // its session's: a logout or an expiry ends the socket too
    QString user;
    QString peer;
    qint64 heardMs = 0; // its last pong, on the steady clock
};

namespace {
// The session cookie, set HttpOnly and SameSite=Strict with Path=base_, so only this console's
// paths carry it; it is Secure when served over TLS.
constexpr char kCookie[] = "dtu_session";
// Set after a right password, one for each user: this browser has logged in as that user
// before, and a wrong password for the user typed on it is counted against it alone.
constexpr int kDeviceCookieDays = 180;
// The user name goes in base64url without padding, so any name makes a legal cookie name: user
// "ab" gives "dtu_device_YWI".
QByteArray deviceCookieName(const QString& user) {
    return "dtu_device_" + user.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// No inline script, no framing, no sniffing; the API is never cached.
void secure(QHttpServerResponse& r, bool api) {
    // Only pages and the JSON and CSV answers built here get these headers; the streamed capture
    // download sets its own smaller set.
    r.setHeader("Content-Security-Policy",
                "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
                "form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
    r.setHeader("X-Content-Type-Options", "nosniff");
    r.setHeader("Referrer-Policy", "no-referrer");
    r.setHeader("X-Frame-Options", "DENY");
    if (api) r.setHeader("Cache-Control", "no-store");
}

// Every JSON answer of the API goes through here: a compact body, status 200 unless one is given,
// and the API headers.
QHttpServerResponse json(const QJsonObject& o, QHttpServerResponse::StatusCode code = QHttpServerResponse::StatusCode::Ok) {
    QHttpServerResponse r("application/json", QJsonDocument(o).toJson(QJsonDocument::Compact), code);
    secure(r, true);
    return r;
}

// What the console says while a web request runs goes back to that browser.
class CollectingPrompts : public Prompts {
public:
    // divert installs this object and returns the one it replaced, which the destructor puts back.
    // An instance must therefore live as a local for exactly the call it collects for, and nested
    // instances unwind in reverse.
    explicit CollectingPrompts(PromptRouter& router) : router_(router), old_(router.divert(this)) {}
    ~CollectingPrompts() override { router_.divert(old_); }
    // Messages and errors are kept alike, because the callers treat any collected text as a
    // failure to report.
    void message(const QString& text) override { said << text; }
    void error(const QString& text) override { said << text; }
    // No browser can answer a question in the middle of a request, so every question gets no
    // value.
    std::optional<QString> input(const QString&, const QString&, const QString&) override { return std::nullopt; }
    QStringList said;

private:
    PromptRouter& router_;
    Prompts* old_;
};

// Reads a page file from the Qt resources under :/web/. A missing file yields an empty body, which
// is still served with the requested type.
QByteArray resource(const QString& name) {
    QFile f(QStringLiteral(":/web/") + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Splits the Cookie header on ';' and returns the value of the first part that starts with name=,
// so "dtu_session2=x" never matches "dtu_session". For example, "a=1; dtu_session=XYZ" gives
// "XYZ", and no match gives an empty array.
QByteArray cookieValue(const QByteArray& header, const QByteArray& name) {
    for (const QByteArray& part : header.split(';')) {
        const QByteArray p = part.trimmed();
        if (p.startsWith(name + '=')) return p.mid(name.size() + 1);
    }
    return {};
}

// One device row as the page draws it: the row index, the caption as id, the model's sub-items as
// text, and online when the state picture is 1. rowsJson calls it only for rows inside the model.
QJsonObject rowObject(const ConsoleContext& ctx, int r) {
    const M& d = ctx.devices;
    return QJsonObject{
        {QStringLiteral("row"), r},
        {QStringLiteral("id"), d.caption(r)},
        {QStringLiteral("name"), d.subItem(r, M::SubName)},
        {QStringLiteral("online"), d.statePicture(r) == 1},
        {QStringLiteral("lastLogin"), d.subItem(r, M::SubLoginTime)},
        {QStringLiteral("lastData"), d.subItem(r, M::SubUpdateTime)},
        {QStringLiteral("sent"), d.subItem(r, M::SubSent)},
        {QStringLiteral("received"), d.subItem(r, M::SubReceived)},
        {QStringLiteral("portState"), d.subItem(r, M::SubPortState)},
        {QStringLiteral("port"), d.subItem(r, M::SubPort)},
        {QStringLiteral("silent"), d.isSilent(r)},
        {QStringLiteral("recording"), d.isRecording(r)},
        {QStringLiteral("net"), d.netText(r)},
    };
}
} // namespace

// Idle and lifetime limits are widened to qint64 before they are multiplied, because 720 hours is
// 2,592,000,000 ms, past int's range. Sessions time themselves on the steady clock and take the
// wall clock for the created and last-used times that the sessions page shows.
WebConsole::WebConsole(Console& console, QObject* parent)
    : QObject(parent), console_(console), ctx_(console.ctx),
      passwords_(WebPasswordChanges::defaultPath(console.ctx.config.webUsers)),
      // Expiry and login waits run on the steady clock: a wall clock set back must not keep an
      // idle session alive or a login waiting for as long.
      sessions_([&ctx = console.ctx] { return ctx.clock.steadyMs(); }, static_cast<qint64>(console.ctx.config.webIdleMinutes) * 60 * 1000,
                static_cast<qint64>(console.ctx.config.webMaxSessionHours) * 3600 * 1000, [&ctx = console.ctx] { return ctx.clock.msecs(); }),
      logins_([&ctx = console.ctx] { return ctx.clock.steadyMs(); }), base_(console.ctx.config.webBasePath) {
    // flushTimer_ gathers every change within kFlushMs into one send, and saveTimer_ delays
    // session writes. expiryTimer_ calls armExpiry, which asks sessions_ for the next expiry and
    // restarts it; only pingTimer_ repeats.
    flushTimer_.setSingleShot(true);
    connect(&flushTimer_, &QTimer::timeout, this, &WebConsole::flush);
    saveTimer_.setSingleShot(true);
    connect(&saveTimer_, &QTimer::timeout, this, &WebConsole::saveSessions);
    expiryTimer_.setSingleShot(true);
    connect(&expiryTimer_, &QTimer::timeout, this, &WebConsole::armExpiry);
    connect(&pingTimer_, &QTimer::timeout, this, &WebConsole::ping);
    // Lines that sayOnce held back are let out every two seconds, and the timer stops itself once
    // nothing is held.
    linesTimer_.setInterval(2000);
    connect(&linesTimer_, &QTimer::timeout, this, [this] {
        for (const QString& line : lines_.flush(ctx_.clock.steadyMs())) say(line);
        if (lines_.isEmpty()) linesTimer_.stop();
    });
    // Every ended session, whatever the cause, comes back through sessionEnded, which closes its
    // pages and schedules a save.
    sessions_.onEnded = [this](const WebSessions::Session& s, const QString& why) { sessionEnded(s, why); };
    // What was only counted is said before the program ends, while the run log still writes.
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
            // The largest possible time makes every held line due at once.
            for (const QString& line : lines_.flush(std::numeric_limits<qint64>::max())) say(line);
        });
}

// Saves only when attach succeeded and the sessions changed since the last write. The hook is
// cleared last, so no session ended from then on calls back into an object being destroyed.
WebConsole::~WebConsole() {
    // The last uses too: a restart right after finds the sessions as they were.
    if (serving_ && sessions_.revision() != savedRevision_) saveSessions();
    sessions_.onEnded = nullptr;
}

// Every line this class writes goes to the run log with the context's time stamp in front.
void WebConsole::say(const QString& line) {
    ctx_.logQueue.PostLog(ctx_.stamp() + QLatin1Char(' ') + line);
}

// Returns false without registering any route when the user file can't be read, holds no user, or
// a non-loopback address would serve plain HTTP without AllowPlainHttp. The order matters: users_
// must be final before loadSessions checks each saved session's stamp against it.
bool WebConsole::attach(QHttpServer& http, const QHostAddress& address, quint16 port, bool tls) {
    tls_ = tls;
    const QString file = ctx_.config.webUsers;
    QString why;
    if (!users_.load(file, &why)) {
        if (QFile::exists(file)) say(QStringLiteral("网页控制台未启用: %1").arg(why));
        else say(QStringLiteral("网页控制台未启用: 没有用户文件 %1；用 dtudb web-user add 用户名 --role admin 建立").arg(file));
        return false;
    }
    if (users_.users().isEmpty()) {
        say(QStringLiteral("网页控制台未启用: 用户文件 %1 中没有用户 (dtudb web-user add)").arg(file));
        return false;
    }
    // fileUsers_ keeps the file as read, while users_ is that file with the passwords users
    // changed themselves laid over it. changePassword records new passwords against fileUsers_.
    fileUsers_ = users_;
    QString unapplied;
    users_ = passwords_.applied(fileUsers_, &unapplied);
    if (!unapplied.isEmpty()) say(QStringLiteral("网页用户自己修改的密码未采用: %1").arg(unapplied));
    // Loopback or TLS is enough. Anywhere else, plain HTTP needs the explicit setting and still
    // draws a warning below.
    if (!address.isLoopback() && !tls && !ctx_.config.webAllowPlainHttp) {
        say(QStringLiteral("网页控制台未启用: %1 不是本机地址，需要 TLS ([WEB] CertFile, KeyFile)，或明确设 [WEB] AllowPlainHttp=1")
                .arg(address.toString()));
        return false;
    }
    if (!address.isLoopback() && !tls)
        say(QStringLiteral("注意: 网页控制台以明文 HTTP 在 %1 上提供 ([WEB] AllowPlainHttp=1)，密码和会话可被窃听").arg(address.toString()));
    serverNames_ = ServerNames(address, ctx_.config.webServerNames);
    if (!proxies_.parse(ctx_.config.webTrustedProxies, &why)) proxies_ = {}; // the status page says so
    if (!state_.open(WebState::defaultDir(ctx_.config.webUsers), &why)) say(QStringLiteral("网页会话不跨重启保留 (重启后需重新登录): %1").arg(why));
    loadSessions();
    http_ = &http;

    // The static pages need no session, only a known Host, so the login page loads before anyone
    // is logged in.
    auto page = [this](const QByteArray& type, const QString& name) {
        return [this, type, name](const QHttpServerRequest& req) {
            if (!hostAllowed(req)) return refused(403, "unknown host");
            QHttpServerResponse r(type, resource(name));
            secure(r, false);
            return r;
        };
    };
    http.route(base_, QHttpServerRequest::Method::Get, page("text/html; charset=utf-8", QStringLiteral("index.html")));
    http.route(base_ + QStringLiteral("app.js"), QHttpServerRequest::Method::Get, page("text/javascript; charset=utf-8", QStringLiteral("app.js")));
    http.route(base_ + QStringLiteral("app.css"), QHttpServerRequest::Method::Get, page("text/css; charset=utf-8", QStringLiteral("app.css")));

    // The page asks it of itself (at load, after a lost WebSocket): no use of the session.
    http.route(base_ + QStringLiteral("api/session"), QHttpServerRequest::Method::Get, [this](const QHttpServerRequest& req) {
        // A Viewer is enough. The answer hands the page its CSRF token, which every later change
        // must send back as X-CSRF-Token.
        const Admission a = admit(req, WebRole::Viewer, Change::No, {}, Use::No);
        if (!a) return refused(a.status, a.why);
        const WebSessions::Session& s = *a.session;
        return json({{QStringLiteral("user"), s.user}, {QStringLiteral("role"), RoleName(s.role)}, {QStringLiteral("csrf"), QString::fromLatin1(s.csrf)},
                     {QStringLiteral("id"), QString::fromLatin1(s.id)}});
    });
    routeSessions(http);

    http.route(base_ + QStringLiteral("api/login"), QHttpServerRequest::Method::Post, [this](const QHttpServerRequest& req) { return login(req); });

    http.route(base_ + QStringLiteral("api/logout"), QHttpServerRequest::Method::Post, [this](const QHttpServerRequest& req) {
        // A logout is a change, so it needs the CSRF header, and another site's page can't log the
        // operator out.
        const Admission a = admit(req, WebRole::Viewer, Change::Yes);
        if (!a) return refused(a.status, a.why);
        const QByteArray& token = a.token;
        say(QStringLiteral("网页退出: 用户 %1").arg(a.session->user));
        sessions_.close(token); // its sockets too
        QHttpServerResponse r = json({{QStringLiteral("ok"), true}});
        // Max-Age=0 with the same Path as at login makes the browser drop the cookie.
        r.addHeader("Set-Cookie", QByteArray(kCookie) + "=; Path=" + base_.toUtf8() + "; HttpOnly; SameSite=Strict; Max-Age=0");
        return r;
    });

    http.route(base_ + QStringLiteral("api/devices"), QHttpServerRequest::Method::Get, [this](const QHttpServerRequest& req) {
        if (const Admission a = admit(req, WebRole::Viewer, Change::No); !a) return refused(a.status, a.why);
        // Always the full row list; changes after this arrive over the WebSocket.
        QHttpServerResponse r("application/json", allRows("snapshot"));
        secure(r, true);
        return r;
    });

    // A DTU's page: what "DTU详情" shows, and its CSVs.
    http.route(base_ + QStringLiteral("api/dtu/<arg>/<arg>"), QHttpServerRequest::Method::Get,
               [this](const QString& id, const QString& what, const QHttpServerRequest& req) {
                   if (const Admission a = admit(req, WebRole::Viewer, Change::No); !a) return refused(a.status, a.why);
                   // An unknown id is refused before anything is read for it.
                   if (ctx_.devices.findExact(id) < 0) return refused(404, "no such DTU");
                   // The captures page is answered from the capture directory alone, without
                   // building the DTU's details.
                   if (what == QLatin1String("captures")) {
                       QJsonArray files;
                       const QDir dir(ctx_.capture.dir());
                       for (const QString& name : captureFiles(id)) {
                           const QFileInfo f(dir.filePath(name));
                           files.append(QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("size"), f.size()},
                                                    {QStringLiteral("modified"), f.lastModified().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))}});
                       }
                       return json({{QStringLiteral("recording"), ctx_.capture.isRecording(id)}, {QStringLiteral("files"), files}});
                   }
                   const DtuDetails d = console_.detailsOf(id);
                   if (what == QLatin1String("details")) {
                       QJsonArray periods, minutes, events;
                       // Periods go out as two-element [from, to] arrays and minutes as [in, out]
                       // arrays, not as objects.
                       for (const OnlinePeriod& p : d.periods) periods.append(QJsonArray{p.fromMs, p.toMs});
                       for (const MinuteCounts& m : d.minutes) minutes.append(QJsonArray{static_cast<qint64>(m.packetsIn), static_cast<qint64>(m.packetsOut)});
                       for (const DtuEvent& e : d.lastEvents)
                           events.append(QJsonObject{{QStringLiteral("at"), e.at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))},
                                                     {QStringLiteral("event"), e.event}, {QStringLiteral("detail"), e.detail}});
                       return json({{QStringLiteral("id"), d.id}, {QStringLiteral("now"), d.nowMs}, {QStringLiteral("periods"), periods},
                                    {QStringLiteral("firstMinute"), d.firstMinuteMs}, {QStringLiteral("minutes"), minutes},
                                    {QStringLiteral("events"), events}, {QStringLiteral("note"), d.note},
                                    {QStringLiteral("onlineMs"), d.onlineMs()}});
                   }
                   // Any name other than the two CSV pages is a 404, because details and captures
                   // were answered above.
                   if (what != QLatin1String("events.csv") && what != QLatin1String("minutes.csv")) return refused(404, "no such page");
                   // As the dialog exports it: UTF-8 with a byte-order mark, for spreadsheets.
                   const QByteArray csv = "\xEF\xBB\xBF" + (what == QLatin1String("events.csv") ? d.eventsCsv() : d.minutesCsv()).toUtf8();
                   QHttpServerResponse r("text/csv; charset=utf-8", csv);
                   secure(r, true);
                   // A quote in the id becomes '_' so it can't end the quoted filename early, and
                   // the page name follows: id "A1" gives "A1-events.csv".
                   r.setHeader("Content-Disposition", "attachment; filename=\"" + id.toUtf8().replace('"', '_') + '-' + what.toUtf8() + '"');
                   return r;
               });
    // A DTU's capture files: listed, and fetched one by one (streamed, they may be large).
    http.route(base_ + QStringLiteral("api/dtu/<arg>/capture/<arg>"), QHttpServerRequest::Method::Get,
               [this](const QString& id, const QString& name, const QHttpServerRequest& req, QHttpServerResponder&& responder) {
                   // This route answers through the responder, so refusals are written as JSON by
                   // hand instead of being returned.
                   auto refuse = [&](QHttpServerResponder::StatusCode code, const QByteArray& why) {
                       responder.write(QJsonDocument(QJsonObject{{QStringLiteral("error"), QString::fromUtf8(why)}}), code);
                   };
                   // Downloading needs Operator, and the file name goes into the refusal's log
                   // line.
                   const Admission a = admit(req, WebRole::Operator, Change::No, QStringLiteral("下载记录文件 ") + name);
                   if (!a) return refuse(static_cast<QHttpServerResponder::StatusCode>(a.status), a.why);
                   // The name must be one that the listing for this DTU returns, so no path and no
                   // other DTU's file can be asked for.
                   if (!captureFiles(id).contains(name)) return refuse(QHttpServerResponder::StatusCode::NotFound, "no such file");
                   // The open file is handed to the responder to stream; it is deleted here only
                   // when it won't open.
                   auto* file = new QFile(QDir(ctx_.capture.dir()).filePath(name));
                   if (!file->open(QIODevice::ReadOnly)) {
                       delete file;
                       return refuse(QHttpServerResponder::StatusCode::NotFound, "cannot read the file");
                   }
                   // Logged only once the file is open and about to be sent.
                   say(QStringLiteral("网页操作: 用户 %1 下载记录文件 %2").arg(a.session->user, name));
                   const QByteArray disposition = "attachment; filename=\"" + QFile::encodeName(name) + '"';
                   // A streamed body doesn't go through the JSON helpers, so nosniff and no-store
                   // are set here by hand.
                   responder.write(file, {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Disposition", disposition},
                                          {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}});
               });
    http.route(base_ + QStringLiteral("api/dtu/<arg>/<arg>"), QHttpServerRequest::Method::Post,
               [this](const QString& id, const QString& action, const QHttpServerRequest& req) {
                   // The same act as the service route, with the DTU's id.
                   return act(req, id, action);
               });
    http.route(base_ + QStringLiteral("api/roster/<arg>"), QHttpServerRequest::Method::Post,
               [this](const QString& action, const QHttpServerRequest& req) { return rosterAction(req, action); });
    // The edit dialog's fields, password included: for admins only.
    http.route(base_ + QStringLiteral("api/roster/<arg>"), QHttpServerRequest::Method::Get, [this](const QString& id, const QHttpServerRequest& req) {
        // Admin only, because the answer carries the DTU's password.
        if (const Admission a = admit(req, WebRole::Admin, Change::No, QStringLiteral("读取DTU记录 ") + id); !a)
            return refused(a.status, a.why);
        if (ctx_.devices.findExact(id) < 0) return refused(404, "no such DTU");
        DtuFields f;
        f.id = id;
        try {
            // Fills f from the roster by its id; a failure comes back as a 500 carrying the
            // exception's text.
            console_.rosterCommands.loadForEdit(f);
        } catch (const std::exception& e) {
            return json({{QStringLiteral("error"), QString::fromLocal8Bit(e.what())}}, QHttpServerResponse::StatusCode::InternalServerError);
        }
        return json({{QStringLiteral("id"), id}, {QStringLiteral("password"), f.password}, {QStringLiteral("name"), f.name},
                     {QStringLiteral("sim"), f.sim}, {QStringLiteral("port"), f.port}});
    });
    // The three target lists, shared with the window's tabs: read into the tab from a DTU, shown,
    // edited and set back; the push test message.
    http.route(base_ + QStringLiteral("api/targets/<arg>"), QHttpServerRequest::Method::Get, [this](const QString& kind, const QHttpServerRequest& req) {
        if (const Admission a = admit(req, WebRole::Viewer, Change::No); !a) return refused(a.status, a.why);
        // The kind must be peer, push or forward; anything else is a 404.
        const auto k = targetKind(kind);
        if (!k) return refused(404, "no such list");
        TargetTab& t = console_.remote.tab(*k);
        QJsonArray targets;
        // Only the ids of the list's rows go out. The text field and the fourth status panel go
        // out for every kind.
        for (int r = 0; r < t.targets.rowCount(); ++r) targets.append(t.targets.row(r).id);
        return json({{QStringLiteral("source"), t.currentSource}, {QStringLiteral("text"), t.text.toPlainText()},
                     {QStringLiteral("targets"), targets}, {QStringLiteral("status"), ctx_.statusPanel(3)}});
    });
    http.route(base_ + QStringLiteral("api/targets/<arg>/<arg>"), QHttpServerRequest::Method::Post,
               [this](const QString& kind, const QString& action, const QHttpServerRequest& req) {
                   // The kind is put in the log text before it is checked, so a refused unknown
                   // kind is still named.
                   const Admission a = admit(req, WebRole::Operator, Change::Yes, QStringLiteral("修改%1目标列表").arg(kind));
                   if (!a) return refused(a.status, a.why);
                   const auto k = targetKind(kind);
                   if (!k) return refused(404, "no such list");
                   const QString user = a.session->user;
                   const QJsonObject in = QJsonDocument::fromJson(req.body()).object();
                   TargetTab& t = console_.remote.tab(*k);
                   // Every change names its DTU, the one the page shows: the tab's current source
                   // may have moved since the page read it (another browser, the window).
                   QString id = in.value(QStringLiteral("id")).toString().trimmed();
                   if (!id.isEmpty()) {
                       // Matched without regard to case, then replaced with the row's caption so
                       // the console works with the exact id: "abc" becomes "ABC" if that is how
                       // the list spells it.
                       const int row = ctx_.devices.findCaseless(id);
                       if (row < 0)
                           return json({{QStringLiteral("error"), QStringLiteral("DTU列表中没有 %1").arg(id)}}, QHttpServerResponse::StatusCode::NotFound);
                       id = ctx_.devices.caption(row);
                   }
                   // From here until return, whatever the remote functions say goes into
                   // prompts.said instead of a dialog.
                   CollectingPrompts prompts(ctx_.promptRouter);
                   QString did, text;
                   if (action == QLatin1String("read")) {
                       // Reading needs a DTU to read from.
                       if (id.isEmpty()) return refused(404, "no such DTU");
                       console_.remote.readOf(*k, id);
                       did = QStringLiteral("读取%1目标列表 %2").arg(kind, id);
                       text = QStringLiteral("已发送，等待%1回复…").arg(id);
                   } else if (action == QLatin1String("set")) {
                       // The peer list is rows of ids, replaced wholesale from the JSON array. The
                       // push and forward lists are text, replaced as a whole.
                       if (*k == TargetKind::Peer) {
                           t.targets.removeRows(0, t.targets.rowCount());
                           for (const QJsonValue v : in.value(QStringLiteral("targets")).toArray()) t.targets.appendRow({v.toString(), {}, {}, -1, -1});
                       } else {
                           t.text.setPlainText(in.value(QStringLiteral("text")).toString());
                       }
                       console_.remote.setOf(*k, id);
                       did = QStringLiteral("设置%1目标列表 %2").arg(kind, id);
                       text = QStringLiteral("已发送到%1，等待回复…").arg(id);
                   } else if (action == QLatin1String("test") && *k == TargetKind::Push) {
                       console_.remote.testPushOf(id, in.value(QStringLiteral("message")).toString());
                       did = QStringLiteral("推送测试消息 %1").arg(id);
                       text = QStringLiteral("已发送到%1，等待回复…").arg(id);
                   } else {
                       return refused(404, "no such action");
                   }
                   // Any collected message means the request failed, even when nothing was thrown;
                   // the messages are joined one per line.
                   if (!prompts.said.isEmpty())
                       return json({{QStringLiteral("error"), prompts.said.join(QLatin1Char('\n'))}}, QHttpServerResponse::StatusCode::BadRequest);
                   say(QStringLiteral("网页操作: 用户 %1 %2").arg(user, did));
                   // The DTU's history names the user, the list kind and the action, for example
                   // "op1 peer-set".
                   ctx_.history.record(id, QStringLiteral("web"), QStringLiteral("%1 %2-%3").arg(user, kind, action));
                   return json({{QStringLiteral("ok"), true}, {QStringLiteral("text"), text}});
               });
    http.route(base_ + QStringLiteral("api/service/<arg>"), QHttpServerRequest::Method::Post,
               [this](const QString& action, const QHttpServerRequest& req) { return act(req, {}, action); });
    http.route(base_ + QStringLiteral("api/password"), QHttpServerRequest::Method::Post,
               [this](const QHttpServerRequest& req) { return changePassword(req); });

    // Qt hands an upgrade to its WebSocket server only when a route takes the request; who may
    // keep the socket is decided once it is one (onWebSocket).
    http.route(base_ + QStringLiteral("ws"), [](const QHttpServerRequest& req, QHttpServerResponder&& responder) {
        if (req.value("Upgrade").compare("websocket", Qt::CaseInsensitive) != 0)
            responder.write(QHttpServerResponder::StatusCode::BadRequest);
    });
    // Drains every pending connection, since one signal may stand for several.
    connect(&http, &QHttpServer::newWebSocketConnection, this, [this] {
        while (http_->hasPendingWebSocketConnections()) onWebSocket(http_->nextPendingWebSocketConnection());
    });
    connect(&ctx_.hexDisplay, &ConsoleAction::toggled, this, [this] {
        // A change of the hex option from any source reaches every page as a new options message.
        const QString m = QString::fromUtf8(optionsJson());
        for (auto& c : clients_) c->socket->sendTextMessage(m);
    });
    // The service's state and the DTUs' answers reach every open page at once: the buttons
    // that make sense change with the state, an answer shows beside the button that asked.
    connect(&ctx_.actStopService, &ConsoleAction::changed, this, [this] { broadcast(optionsJson()); });
    // Posts a DTU's reply to every page as type answer, with the action name, so the page can
    // place it beside the button that asked.
    const auto answer = [this](const QString& id, const char* action, const QString& text) {
        broadcast(QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("answer")}, {QStringLiteral("id"), id},
                                            {QStringLiteral("action"), QLatin1String(action)}, {QStringLiteral("text"), text}})
                      .toJson(QJsonDocument::Compact));
    };
    connect(&console_.remote, &RemoteFunctions::clockRead, this, [answer](const QString& id, const QString& time) { answer(id, "clock-read", time); });
    connect(&console_.remote, &RemoteFunctions::signalRead, this,
            [answer](const QString& id, int value) { answer(id, "signal", QString::number(value)); });
    // The fourth status panel: a target list's reply came ("<ID>:读取微信目标ID列表成功").
    connect(&ctx_, &ConsoleContext::statusChanged, this, [this](int panel, const QString& text) {
        // Panels are counted from zero, and only index 3 carries target-list replies.
        if (panel != 3) return;
        broadcast(QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("replyStatus")}, {QStringLiteral("text"), text}})
                      .toJson(QJsonDocument::Compact));
    });
    // Changed and inserted rows are only marked here; flush sends them together.
    connect(&ctx_.devices, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& a, const QModelIndex& b) { markRows(a.row(), b.row()); });
    connect(&ctx_.devices, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int a, int b) { markRows(a, b); });
    connect(&ctx_.devices, &QAbstractItemModel::modelReset, this, [this] {
        // After a reset the row numbers mean nothing, so the next flush sends a full snapshot and
        // the marked rows are dropped.
        reset_ = true;
        dirty_.clear();
        if (!flushTimer_.isActive()) flushTimer_.start(kFlushMs);
    });
    serving_ = true;
    say(QStringLiteral("网页控制台: %1://%2:%3%4 (%5个用户)")
            .arg(tls ? QStringLiteral("https") : QStringLiteral("http"),
                 address.protocol() == QAbstractSocket::IPv6Protocol ? QLatin1Char('[') + address.toString() + QLatin1Char(']') : address.toString())
            .arg(port)
            .arg(base_)
            .arg(users_.users().size()));
    return true;
}

namespace {
// What a browser may ask, whose it is (a DTU's or the service's), who may ask it, and whether
// the DTU must be online for it.
struct WebAction {
    // The label used in log lines, not the action's key.
    QString name;
    // True for actions on a DTU (the api/dtu route), false for the service's actions
    // (api/service).
    bool dtu;
    // The least role that may do it, as compared by admit.
    WebRole role;
    // When set, the action is refused with 409 while the DTU's state picture isn't 1.
    bool needsOnline;
};
// Looks the action up in a table built once. A pointer into the table stays valid because the
// table never changes, and an unknown action gives nullptr.
const WebAction* webAction(const QString& action) {
    static const QHash<QString, WebAction> kActions{
        {QStringLiteral("send"), {QStringLiteral("发送数据"), true, WebRole::Operator, true}},
        {QStringLiteral("clock-read"), {QStringLiteral("读取时钟"), true, WebRole::Operator, true}},
        {QStringLiteral("clock-set"), {QStringLiteral("设置时钟"), true, WebRole::Operator, true}},
        {QStringLiteral("signal"), {QStringLiteral("读取信号强度"), true, WebRole::Operator, true}},
        {QStringLiteral("close"), {QStringLiteral("关闭DTU"), true, WebRole::Operator, false}},
        {QStringLiteral("record-start"), {QStringLiteral("开始记录"), true, WebRole::Operator, false}},
        {QStringLiteral("record-stop"), {QStringLiteral("停止记录"), true, WebRole::Operator, false}},
        {QStringLiteral("start"), {QStringLiteral("启动服务"), false, WebRole::Admin, false}},
        {QStringLiteral("stop"), {QStringLiteral("停止服务"), false, WebRole::Admin, false}},
        {QStringLiteral("reload"), {QStringLiteral("重新载入DTU表"), false, WebRole::Admin, false}},
        // The window's "HEX格式显示": one option of the console's, for every screen on it.
        {QStringLiteral("hex-display"), {QStringLiteral("HEX格式显示"), false, WebRole::Operator, false}},
    };
    const auto it = kActions.constFind(action);
    return it == kActions.cend() ? nullptr : &*it;
}
} // namespace

// Both POST routes land here, and an empty id means the service route. Admission runs before the
// action is known to exist; after that, a known action posted on the wrong route is also a 404.
QHttpServerResponse WebConsole::act(const QHttpServerRequest& req, const QString& id, const QString& action) {
    const WebAction* a = webAction(action);
    const bool dtuAction = !id.isEmpty();
    // An unknown action still meets the gate first: a stranger learns nothing of what exists.
    const Admission in = admit(req, a ? a->role : WebRole::Operator, Change::Yes,
                               (a ? a->name : action) + (dtuAction ? QLatin1Char(' ') + id : QString()));
    if (!in) return refused(in.status, in.why);
    // For example, POST api/service/send: send is a DTU action, but it came without an id.
    if (!a || a->dtu != dtuAction) return refused(404, "no such action");
    return runAction(*in.session, id, action, QJsonDocument::fromJson(req.body()).object());
}

// The action must be a known name, because it is looked up again and dereferenced. Answers are 404
// for an unknown DTU, 409 when the action needs the DTU online and it isn't, 500 on an exception,
// 400 on an error or any prompt text, and otherwise ok with done's text.
QHttpServerResponse WebConsole::runAction(const WebSessions::Session& s, const QString& id, const QString& action, const QJsonObject& in) {
    const WebAction& a = *webAction(action);
    const bool dtuAction = a.dtu;
    QString name = a.name;
    if (action == QLatin1String("hex-display")) name += in.value(QStringLiteral("on")).toBool() ? QStringLiteral(" 开") : QStringLiteral(" 关");
    const int row = dtuAction ? ctx_.devices.findExact(id) : -1;
    if (dtuAction && row < 0) return refused(404, "no such DTU");
    // State picture 1 is what rowObject reports as online.
    if (dtuAction && a.needsOnline && ctx_.devices.statePicture(row) != 1)
        return json({{QStringLiteral("error"), QStringLiteral("DTU %1 不在线").arg(id)}}, QHttpServerResponse::StatusCode::Conflict);
    // As if done in the window, and who did it.
    say(QStringLiteral("网页操作: 用户 %1 %2%3").arg(s.user, name, dtuAction ? QLatin1Char(' ') + id : QString()));
    if (dtuAction) ctx_.history.record(id, QStringLiteral("web"), s.user + QLatin1Char(' ') + action);
    QString error, done; // done: what happened, in words, for the page to show beside the button
    CollectingPrompts prompts(ctx_.promptRouter);
    try {
        if (action == QLatin1String("send")) {
            // What the link took: the DTU's outgoing byte count moves only for a send that went.
            const QString dtu = ctx_.devices.caption(row);
            // Sums every failure counter the traffic record keeps for this DTU.
            const auto failures = [this, &dtu] {
                const ConsoleContext::Traffic t = ctx_.traffic.value(dtu);
                return std::accumulate(std::begin(t.failures), std::end(t.failures), qint64{0});
            };
            // Worked case: bytesOut 1000 before and 1012 after gives the 12-byte success text. No
            // change with a failure counter up gives the send-failed error. Neither, with no error
            // of its own, means there was nothing to send.
            const qint64 before = ctx_.traffic.value(dtu).bytesOut, failedBefore = failures();
            error = console_.sendTyped({row}, in.value(QStringLiteral("text")).toString(), in.value(QStringLiteral("hex")).toBool());
            const qint64 sent = ctx_.traffic.value(dtu).bytesOut - before;
            if (error.isEmpty() && sent > 0) done = QStringLiteral("已发送%1字节").arg(sent);
            else if (error.isEmpty() && failures() > failedBefore) error = QStringLiteral("发送失败，见运行日志");
            else if (error.isEmpty()) error = QStringLiteral("没有要发送的数据");
        } else if (action == QLatin1String("clock-read")) {
            console_.remote.readClockOf(id);
            done = QStringLiteral("已发送，等待DTU回复…");
        } else if (action == QLatin1String("clock-set")) {
            console_.remote.setClockOf(id);
            done = QStringLiteral("已发送本机时间 %1").arg(ctx_.clock.now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        } else if (action == QLatin1String("signal")) {
            console_.remote.readSignalOf(id);
            done = QStringLiteral("已发送，等待DTU回复…");
        } else if (action == QLatin1String("record-start") || action == QLatin1String("record-stop")) {
            console_.setRecording(id, action == QLatin1String("record-start"));
            done = action == QLatin1String("record-start") ? QStringLiteral("已开始记录") : QStringLiteral("已停止记录");
        } else if (action == QLatin1String("close")) {
            ctx_.closeDtu(id, QStringLiteral("操作员关闭"));
            RebuildDeviceList(ctx_);
            done = QStringLiteral("已关闭");
        } else if (action == QLatin1String("start")) {
            // Starting a running service is an error. done is set either way, but an error wins at
            // the end, so its text is never sent.
            if (ctx_.serviceRunning()) error = QStringLiteral("服务已在运行");
            else console_.serviceStart();
            done = QStringLiteral("服务已启动");
        } else if (action == QLatin1String("stop")) {
            if (!ctx_.serviceRunning()) error = QStringLiteral("服务未运行");
            else console_.serviceStop();
            done = QStringLiteral("服务已停止");
        } else if (action == QLatin1String("reload")) {
            console_.reload();
            done = QStringLiteral("已重新载入");
        } else if (action == QLatin1String("hex-display")) {
            // Toggles only when the wanted state differs, so repeating a request changes nothing;
            // done stays empty.
            if (ctx_.hexDisplay.isChecked() != in.value(QStringLiteral("on")).toBool()) console_.toggleHexDisplay();
        }
    } catch (const std::exception& e) {
        const QString why = QString::fromLocal8Bit(e.what());
        // An exception is reported to the console like any other failure and answered with 500,
        // skipping the prompt check.
        ctx_.reportFailure(why);
        return json({{QStringLiteral("error"), why}}, QHttpServerResponse::StatusCode::InternalServerError);
    }
    // Prompt text counts as the error only when no error was set; an explicit error is sent
    // instead of it.
    if (error.isEmpty() && !prompts.said.isEmpty()) error = prompts.said.join(QLatin1Char('\n'));
    if (!error.isEmpty()) return json({{QStringLiteral("error"), error}}, QHttpServerResponse::StatusCode::BadRequest);
    return json({{QStringLiteral("ok"), true}, {QStringLiteral("text"), done}});
}

// Admin only. Builds the roster fields from the JSON body and runs the dialogs' own add, edit or
// delete; a port missing from the body defaults to COM3. Exceptions join the prompt text instead
// of failing the request.
QHttpServerResponse WebConsole::rosterAction(const QHttpServerRequest& req, const QString& action) {
    const Admission a = admit(req, WebRole::Admin, Change::Yes, QStringLiteral("修改DTU表"));
    if (!a) return refused(a.status, a.why);
    const QString user = a.session->user;
    const QJsonObject in = QJsonDocument::fromJson(req.body()).object();
    DtuFields f;
    f.id = in.value(QStringLiteral("id")).toString();
    f.password = in.value(QStringLiteral("password")).toString();
    f.name = in.value(QStringLiteral("name")).toString();
    f.sim = in.value(QStringLiteral("sim")).toString();
    f.port = in.value(QStringLiteral("port")).toString(QStringLiteral("COM3"));
    const QString id = f.id;
    CollectingPrompts prompts(ctx_.promptRouter);
    bool done = false;
    try {
        if (action == QLatin1String("add")) {
            done = console_.rosterCommands.confirmAdd(f);
        } else if (action == QLatin1String("edit")) {
            // Edit and delete need the id already in the list; add does not check here.
            if (ctx_.devices.findExact(id) < 0) return refused(404, "no such DTU");
            done = console_.rosterCommands.confirmEdit(f);
        } else if (action == QLatin1String("delete")) {
            if (ctx_.devices.findExact(id) < 0) return refused(404, "no such DTU");
            // Delete has no confirmation result of its own, so reaching here counts as done.
            console_.rosterCommands.deleteIds({id});
            done = true;
        } else {
            return refused(404, "no such action");
        }
    } catch (const std::exception& e) {
        prompts.said << QString::fromLocal8Bit(e.what());
    }
    // Labels for the log line; their first two characters make the success text.
    static const QHash<QString, QString> kNames{{QStringLiteral("add"), QStringLiteral("新增DTU")},
                                                {QStringLiteral("edit"), QStringLiteral("修改DTU")},
                                                {QStringLiteral("delete"), QStringLiteral("删除DTU")}};
    // Only a change that happened is logged and recorded. Prompt text with done true still answers
    // 200 and ok true, carrying the text under error; without done, the same text is a 400.
    if (done) {
        say(QStringLiteral("网页操作: 用户 %1 %2 %3").arg(user, kNames.value(action), id));
        ctx_.history.record(id, QStringLiteral("web"), user + QLatin1Char(' ') + action);
    }
    // The dialogs' own texts: "DTUID必须为16位", "DTUID重复！", a table that refused the row...
    if (!prompts.said.isEmpty())
        return json({{QStringLiteral("ok"), done}, {QStringLiteral("error"), prompts.said.join(QLatin1Char('\n'))}},
                    done ? QHttpServerResponse::StatusCode::Ok : QHttpServerResponse::StatusCode::BadRequest);
    // With no prompt text the answer is 200 either way, with ok false and an empty text when done
    // stayed false.
    return json({{QStringLiteral("ok"), done}, {QStringLiteral("text"), done ? QStringLiteral("已") + kNames.value(action).left(2) : QString()}});
}

// Maps the URL's list name to its kind. Unknown names give no value, which the routes answer with
// 404.
std::optional<TargetKind> WebConsole::targetKind(const QString& name) {
    if (name == QLatin1String("peer")) return TargetKind::Peer;
    if (name == QLatin1String("push")) return TargetKind::Push;
    if (name == QLatin1String("forward")) return TargetKind::Forward;
    return std::nullopt;
}

// Lists this DTU's capture files in name order and leaves out symlinks. With id "A/B" it takes
// "A_B-12345678.cap" and "A_B-12345678.3.cap", but not "A_B-123.cap" or another id's files. The id
// is escaped so its characters match only themselves.
QStringList WebConsole::captureFiles(const QString& id) const {
    // The writer's own names: "<ID>-<yyyyMMdd>[.<part>].cap", a slash in the ID made '_'.
    QString safe = id;
    safe.replace(QLatin1Char('/'), QLatin1Char('_'));
    const QRegularExpression mine(QLatin1Char('^') + QRegularExpression::escape(safe) + QStringLiteral("-\\d{8}(\\.\\d+)?\\.cap$"));
    QStringList names;
    const QDir dir(ctx_.capture.dir());
    for (const QFileInfo& f : dir.entryInfoList({QStringLiteral("*.cap")}, QDir::Files | QDir::NoSymLinks, QDir::Name))
        if (mine.match(f.fileName()).hasMatch()) names << f.fileName();
    return names;
}

// Connects the display and log feeds once, for the first page, and cuts them with the last page.
// Both feeds only fill the pending lists that flush sends.
void WebConsole::watchMessages(bool on) {
    // The display makes its lines only for someone who watches: only while a browser does.
    if (on && !displayWatch_) {
        displayWatch_ = connect(&ctx_.messageDisplay, &MessageDisplay::changed, this, [this](int, const QStringList& added) {
            pendingLines_ += added;
            // Keeps the newest kHardLimit lines and notes the drop, which flush reports as a line
            // in front.
            if (pendingLines_.size() > MessageDisplay::kHardLimit) {
                pendingLines_ = pendingLines_.mid(pendingLines_.size() - MessageDisplay::kHardLimit);
                linesDropped_ = true;
            }
            if (!flushTimer_.isActive()) flushTimer_.start(kFlushMs);
        });
        logWatch_ = connect(&ctx_.logQueue, &LogQueue::posted, this, [this](const QString& line) {
            pendingLog_ << line;
            // The log backlog drops its oldest line once it is past LogQueue::kLimit.
            if (pendingLog_.size() > LogQueue::kLimit) pendingLog_.removeFirst();
            if (!flushTimer_.isActive()) flushTimer_.start(kFlushMs);
        });
    } else if (!on && displayWatch_) {
        disconnect(displayWatch_);
        disconnect(logWatch_);
        displayWatch_ = {};
        logWatch_ = {};
        // Cleared along with the feeds, so nothing stale is sent when a page connects later.
        pendingLines_.clear();
        pendingLog_.clear();
    }
}

// A message of the given type carrying an array of lines; the types used are display, logSnapshot,
// lines and log.
QByteArray WebConsole::linesJson(const char* type, const QStringList& lines) const {
    return QJsonDocument(QJsonObject{{QStringLiteral("type"), QLatin1String(type)}, {QStringLiteral("lines"), QJsonArray::fromStringList(lines)}})
        .toJson(QJsonDocument::Compact);
}

// Sent on connect, and again whenever the hex option or the service's state changes.
QByteArray WebConsole::optionsJson() const {
    return QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("options")}, {QStringLiteral("hex"), ctx_.hexDisplay.isChecked()},
                                     {QStringLiteral("running"), ctx_.serviceRunning()}})
        .toJson(QJsonDocument::Compact);
}

// Sends to every page at once, without the backlog check that flush makes.
void WebConsole::broadcast(const QByteArray& message) {
    const QString m = QString::fromUtf8(message);
    for (auto& c : clients_) c->socket->sendTextMessage(m);
}

// Needs a Viewer and the CSRF token. A wrong current password counts against the user, and the
// fifth in a row ends this session. On success the new hash is recorded, this browser gets a fresh
// session with its pages moved over, and every other session of the user ends.
QHttpServerResponse WebConsole::changePassword(const QHttpServerRequest& req) {
    const Admission a = admit(req, WebRole::Viewer, Change::Yes);
    if (!a) return refused(a.status, a.why);
    const QString name = a.session->user, peer = clientOf(req).toString();
    const QJsonObject in = QJsonDocument::fromJson(req.body()).object();
    const QString current = in.value(QStringLiteral("current")).toString(), fresh = in.value(QStringLiteral("password")).toString();
    const WebUser* u = users_.find(name);
    const auto answer = [](const QString& text, QHttpServerResponse::StatusCode code) { return json({{QStringLiteral("error"), text}}, code); };
    if (!u || !WebUsers::verify(current, u->hash)) {
        // A session left open must not become a way to guess the password it was opened with.
        constexpr int kMaxWrong = 5;
        // The count is per user name across sessions. It is cleared by a right current password or
        // by reaching the limit.
        if (++wrongCurrent_[name] >= kMaxWrong) {
            wrongCurrent_.remove(name);
            sessions_.close(a.token); // its pages too
            say(QStringLiteral("网页用户 %1 (来自 %2) 修改密码时连续%3次输错当前密码，会话已结束").arg(name, peer).arg(kMaxWrong));
            return answer(QStringLiteral("当前密码连续输错%1次，已退出登录").arg(kMaxWrong), QHttpServerResponse::StatusCode::Unauthorized);
        }
        say(QStringLiteral("网页用户 %1 (来自 %2) 修改密码失败: 当前密码不对").arg(name, peer));
        return answer(QStringLiteral("当前密码不对"), QHttpServerResponse::StatusCode::Forbidden);
    }
    wrongCurrent_.remove(name);
    // At least 8 UTF-16 units; a new password equal to the current one is refused as well.
    if (fresh.size() < 8) return answer(QStringLiteral("新密码至少需要8个字符"), QHttpServerResponse::StatusCode::BadRequest);
    if (fresh == current) return answer(QStringLiteral("新密码与当前密码相同"), QHttpServerResponse::StatusCode::BadRequest);
    WebUser changed = *u;
    changed.hash = WebUsers::hashPassword(fresh);
    QString why;
    // An empty hash means hashing failed. Otherwise record stores the change against fileUsers_
    // and may fail with a reason, and either failure leaves users_ unchanged.
    if (changed.hash.isEmpty()) why = QStringLiteral("计算密码哈希失败");
    else passwords_.record(fileUsers_, name, changed.hash, &why);
    if (!why.isEmpty()) {
        say(QStringLiteral("网页用户 %1 修改密码失败: %2").arg(name, why));
        return answer(QStringLiteral("密码未修改: %1").arg(why), QHttpServerResponse::StatusCode::InternalServerError);
    }
    users_.put(changed);
    // This browser goes on with a session made under the new password (one kept across a
    // restart names the password it was made under), its open pages moved over to it; every
    // other session of the user ends, its pages closed.
    const QByteArray token = sessions_.open(name, changed.role, peer, QString::fromUtf8(req.value("User-Agent")), userStamp(changed));
    const QByteArray key = WebSessions::keyOf(token);
    // A page moves only if the new session still has a socket slot: addSocket takes the slot
    // first, then removeSocket frees the old one. A page left on the old key is closed when that
    // session ends below.
    for (auto& c : clients_)
        if (c->key == a.session->key && sessions_.addSocket(key, ctx_.config.webMaxSocketsPerSession)) {
            sessions_.removeSocket(c->key);
            c->key = key;
        }
    QList<QByteArray> others;
    // Keys are gathered first and closed afterwards, so ending sessions doesn't change the list
    // being walked; this browser's old session is among them.
    for (const WebSessions::Session* s : sessions_.ofUser(name))
        if (s->key != key) others << s->key;
    for (const QByteArray& k : others) sessions_.closeKey(k, QStringLiteral("password changed"));
    // Written soon, with expiry re-armed for the new session.
    sessionsChanged(true);
    armExpiry();
    say(QStringLiteral("网页用户 %1 (来自 %2) 修改了自己的密码，该用户的其他会话已结束").arg(name, peer));
    QHttpServerResponse r = json({{QStringLiteral("user"), name}, {QStringLiteral("role"), RoleName(changed.role)},
                                  {QStringLiteral("csrf"), QString::fromLatin1(sessions_.find(token)->csrf)}});
    // Same attributes as at login, so the new cookie replaces the old one.
    r.addHeader("Set-Cookie", QByteArray(kCookie) + '=' + token + "; Path=" + base_.toUtf8() + "; HttpOnly; SameSite=Strict" +
                                  (tls_ ? "; Secure" : ""));
    return r;
}

// Rereads the user file, and a read failure keeps the current users. Otherwise the self-changed
// passwords are laid over again, and every session of a user who is gone, or whose hash or role
// changed, is closed.
void WebConsole::reloadUsers() {
    WebUsers fresh;
    QString why;
    if (!fresh.load(ctx_.config.webUsers, &why)) {
        say(QStringLiteral("网页用户未重新读取，沿用原有的%1个用户: %2").arg(users_.users().size()).arg(why));
        return;
    }
    fileUsers_ = fresh;
    QString unapplied;
    fresh = passwords_.applied(fileUsers_, &unapplied);
    if (!unapplied.isEmpty()) say(QStringLiteral("网页用户自己修改的密码未采用: %1").arg(unapplied));
    for (const WebUser& old : users_.users()) {
        const WebUser* now = fresh.find(old.name);
        if (!now || now->hash != old.hash || now->role != old.role) sessions_.closeUser(old.name); // their sockets too
    }
    users_ = fresh;
    say(QStringLiteral("网页用户已重新读取 (%1个)").arg(users_.users().size()));
}

// Checks Host against the names attach derived. A refusal is logged through sayOnce, keyed by
// peer, with at most 100 bytes of the Host shown.
bool WebConsole::hostAllowed(const QHttpServerRequest& request) {
    const QByteArray host = request.value("Host");
    if (HostAllowed(host, serverNames_)) return true;
    const QString peer = PlainAddress(request.remoteAddress()).toString();
    sayOnce(peer + QStringLiteral("|host"), QStringLiteral("网页控制台拒绝了 Host \"%1\" (来自 %2)；经反向代理访问时把这个名字加入 [WEB] ServerNames")
                                                .arg(QString::fromLatin1(host.left(100)), peer));
    return false;
}

// The gate of every API call: Host, then session, then CSRF for changes, then role; the first
// failure decides the status (403, 401, 403, 403). The idle time is refreshed before the role
// check, so a refused request from a valid session still counts as use.
WebConsole::Admission WebConsole::admit(const QHttpServerRequest& request, WebRole needed, Change change, const QString& what, Use use) {
    Admission a;
    const auto refuse = [&a](int status, const QByteArray& why) {
        a.status = status;
        a.why = why;
        return std::move(a);
    };
    if (!hostAllowed(request)) return refuse(403, "unknown host");
    // a.token gets the raw cookie value that named the session.
    const WebSessions::Session* s = sessionOf(request, &a.token);
    if (!s) return refuse(401, "not logged in");
    if (change == Change::Yes && !WebSessions::csrfMatches(*s, request.value("X-CSRF-Token")))
        return refuse(403, "missing or wrong X-CSRF-Token");
    if (use == Use::Yes) {
        sessions_.touch(a.token);
        sessionsChanged(false);
    }
    // Roles pass by numeric order, so a role at or above needed gets through. Only role refusals
    // are logged, together with what was asked.
    if (static_cast<int>(s->role) < static_cast<int>(needed)) {
        say(QStringLiteral("网页操作被拒绝: 用户 %1 (%2) 无权%3").arg(s->user, RoleName(s->role), what));
        return refuse(403, "your role may not do this");
    }
    a.session = *s;
    return a;
}

// The session named by this request's cookie, or null; token, when given, gets the raw cookie
// value.
const WebSessions::Session* WebConsole::sessionOf(const QHttpServerRequest& request, QByteArray* token) {
    const QByteArray t = cookieValue(request.value("Cookie"), kCookie);
    if (token) *token = t;
    return sessions_.find(t);
}

// A status and an ASCII reason, answered as JSON with an error field.
QHttpServerResponse WebConsole::refused(int status, const QByteArray& message) {
    return json({{QStringLiteral("error"), QString::fromUtf8(message)}}, static_cast<QHttpServerResponse::StatusCode>(status));
}

// Decides whether a new WebSocket may stay: it must pass socketRefusal and belong to a session
// with a free socket slot. A kept socket gets size limits and a Client entry. It is sent the rows,
// display, log and options, and the feeds and pings start.
void WebConsole::onWebSocket(std::unique_ptr<QWebSocket> socket) {
    if (!socket) return;
    const QNetworkRequest req = socket->request();
    // The peer that proxies_ derives from the socket and X-Forwarded-For, used only in log lines.
    const QString peer = proxies_.client(socket->peerAddress(), req.rawHeader("X-Forwarded-For")).toString();
    const QByteArray token = cookieValue(req.rawHeader("Cookie"), kCookie);
    const QString no = socketRefusal(req.url().path(), req.rawHeader("Host"), req.rawHeader("Origin"), req.rawHeader("Cookie"));
    const WebSessions::Session* s = sessions_.find(token);
    // Logs once per peer and reason, closes with a policy code, and leaves the socket to
    // deleteLater once it is released from the unique_ptr.
    const auto refuse = [&](const QString& why, const QString& reason) {
        sayOnce(peer + QStringLiteral("|ws|") + why, QStringLiteral("网页控制台拒绝了来自 %1 的 WebSocket (%2)").arg(peer, why));
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, reason);
        socket.release()->deleteLater();
    };
    if (!no.isEmpty() || !s) return refuse(no.isEmpty() ? QStringLiteral("未登录") : no, QStringLiteral("refused"));
    // One session's pages: a browser reloading, or one stolen cookie, holds no more than these.
    if (!sessions_.addSocket(s->key, ctx_.config.webMaxSocketsPerSession))
        return refuse(QStringLiteral("用户 %1 的会话已开%2个页面").arg(s->user).arg(ctx_.config.webMaxSocketsPerSession),
                      QLatin1String(kTooManyPages));
    socket->setParent(this);
    // 64 KiB caps what a page may send in one message or frame.
    socket->setMaxAllowedIncomingMessageSize(64 * 1024);
    socket->setMaxAllowedIncomingFrameSize(64 * 1024);
    // heardMs starts now, so a new page isn't judged silent before its first ping.
    auto client = std::make_unique<Client>(Client{std::move(socket), s->key, s->user, peer, ctx_.clock.steadyMs()});
    QWebSocket* raw = client->socket.get();
    // Queued: a socket let go while the clients are walked must not change the list under the walk.
    connect(raw, &QWebSocket::disconnected, this, [this, raw] {
        for (auto it = clients_.begin(); it != clients_.end(); ++it)
            if ((*it)->socket.get() == raw) {
                // Frees the session's socket slot before the entry goes. When the last page is
                // gone, the feeds are cut and pinging stops.
                sessions_.removeSocket((*it)->key);
                (*it)->socket.release()->deleteLater();
                clients_.erase(it);
                if (clients_.empty()) {
                    watchMessages(false);
                    pingTimer_.stop();
                }
                return;
            }
    }, Qt::QueuedConnection);
    // A pong refreshes only the heardMs of the client it came from.
    connect(raw, &QWebSocket::pong, this, [this, raw] {
        for (auto& c : clients_)
            if (c->socket.get() == raw) c->heardMs = ctx_.clock.steadyMs();
    });
    if (!pingTimer_.isActive()) pingTimer_.start(kPingMs);
    raw->sendTextMessage(QString::fromUtf8(allRows("snapshot")));
    raw->sendTextMessage(QString::fromUtf8(linesJson("display", ctx_.messageDisplay.lines())));
    // Reversed so the page gets the log oldest first, the order in which later log messages
    // append.
    QStringList log = ctx_.logQueue.lines(); // newest first
    std::reverse(log.begin(), log.end());
    raw->sendTextMessage(QString::fromUtf8(linesJson("logSnapshot", log)));
    raw->sendTextMessage(QString::fromUtf8(optionsJson()));
    // Joins clients_ only after its snapshots are sent; watchMessages connects the feeds if this
    // is the first page.
    clients_.push_back(std::move(client));
    watchMessages(true);
}

// Nothing is kept while no page is open. Otherwise rows are added to the set and one flush is
// scheduled, however many changes arrive within kFlushMs.
void WebConsole::markRows(int first, int last) {
    if (clients_.empty()) return;
    for (int r = first; r <= last; ++r) dirty_.insert(r);
    if (!flushTimer_.isActive()) flushTimer_.start(kFlushMs);
}

// Sends what gathered since the last flush to each page: a snapshot after a reset, or else the
// marked rows in order, then display lines, then log lines. State is cleared before sending, so a
// page cut off for backlog misses these messages.
void WebConsole::flush() {
    if (clients_.empty()) {
        dirty_.clear();
        reset_ = false;
        return;
    }
    QByteArray message;
    if (reset_) {
        message = allRows("snapshot");
    } else if (!dirty_.isEmpty()) {
        QList<int> rows(dirty_.cbegin(), dirty_.cend());
        std::sort(rows.begin(), rows.end());
        message = rowsJson(rows, "rows");
    }
    reset_ = false;
    dirty_.clear();
    QStringList messages;
    if (!message.isEmpty()) messages << QString::fromUtf8(message);
    if (!pendingLines_.isEmpty()) {
        if (linesDropped_) pendingLines_.prepend(QStringLiteral("...(更新太快，部分行未显示)"));
        messages << QString::fromUtf8(linesJson("lines", pendingLines_));
    }
    if (!pendingLog_.isEmpty()) messages << QString::fromUtf8(linesJson("log", pendingLog_));
    pendingLines_.clear();
    pendingLog_.clear();
    linesDropped_ = false;
    if (messages.isEmpty()) return;
    for (auto it = clients_.begin(); it != clients_.end();) {
        Client& c = **it;
        // A page whose socket holds more than kMaxBacklog unsent bytes is aborted instead of being
        // sent more. The queued disconnect handler erases it later, so the walk only steps on.
        if (c.socket->bytesToWrite() > kMaxBacklog) {
            say(QStringLiteral("网页控制台: %1 (用户 %2) 跟不上更新，已断开；页面会重新连接").arg(c.peer, c.user));
            c.socket->abort();
            ++it;
            continue;
        }
        for (const QString& m : messages) c.socket->sendTextMessage(m);
        ++it;
    }
}

// Rows outside the model are skipped, since a marked row may be gone by flush time. online and
// total count the whole model.
QByteArray WebConsole::rowsJson(const QList<int>& rows, const char* type) const {
    QJsonArray list;
    for (int r : rows)
        if (r >= 0 && r < ctx_.devices.rowCount()) list.append(rowObject(ctx_, r));
    return QJsonDocument(QJsonObject{{QStringLiteral("type"), QLatin1String(type)},
                                     {QStringLiteral("online"), ctx_.devices.onlineCount()},
                                     {QStringLiteral("total"), ctx_.devices.rowCount()},
                                     {QStringLiteral("rows"), list}})
        .toJson(QJsonDocument::Compact);
}

// Every row from 0 to rowCount − 1.
QByteArray WebConsole::allRows(const char* type) const {
    QList<int> rows;
    rows.reserve(ctx_.devices.rowCount());
    for (int r = 0; r < ctx_.devices.rowCount(); ++r) rows << r;
    return rowsJson(rows, type);
}

// The client address that proxies_ derives from the peer and X-Forwarded-For.
QHostAddress WebConsole::clientOf(const QHttpServerRequest& request) const {
    return proxies_.client(request.remoteAddress(), request.value("X-Forwarded-For"));
}

bool WebConsole::sameOrigin(const QHttpServerRequest& request) const {
    QByteArray from = request.value("Origin");
    if (from.isEmpty()) from = request.value("Referer");
    if (from.isEmpty()) return true; // no page of any site sent it: a script of the operator's
    const qsizetype at = from.indexOf("://");
    if (at < 0) return false; // "null": a sandboxed frame, a file
    QByteArray host = from.mid(at + 3);
    if (const qsizetype slash = host.indexOf('/'); slash >= 0) host.truncate(slash);
    return !host.isEmpty() && host.compare(request.value("Host"), Qt::CaseInsensitive) == 0;
}

// A signature over the name, role and hash, cut to 22 characters. Each session stores it, so
// restore accepts the session only while the user's name, role and hash are unchanged.
QByteArray WebConsole::userStamp(const WebUser& u) const {
    return state_.sign("user|" + u.name.toUtf8() + '|' + RoleName(u.role).toUtf8() + '|' + u.hash).left(22);
}

// Host, same-origin and JSON checks come first, then the throttle, which turns a waiting try away
// without looking at the password. A failure is counted and logged with any wait. A success opens
// a session, sets its cookie and, for a browser that has none, sets this user's device cookie.
QHttpServerResponse WebConsole::login(const QHttpServerRequest& req) {
    if (!hostAllowed(req)) return refused(403, "unknown host");
    const QHostAddress client = clientOf(req);
    const QString peer = client.toString();
    // Only this console's own page logs in: another site's page (a form, a no-cors fetch) can
    // neither spend the operator's tries from the operator's browser nor log it in as itself.
    if (!sameOrigin(req)) {
        sayOnce(peer + QStringLiteral("|origin"), QStringLiteral("网页登录被拒绝: 来自 %1 的登录不是本控制台的页面发出的 (Origin \"%2\")")
                                                      .arg(peer, QString::fromLatin1(req.value("Origin").left(100))));
        return refused(403, "a login from another site is refused");
    }
    // Only the media type is compared: "application/json; charset=utf-8" passes, while a form's
    // type gets 415.
    if (req.value("Content-Type").split(';').first().trimmed().toLower() != "application/json")
        return refused(415, "a login is sent as application/json");
    const QJsonObject in = QJsonDocument::fromJson(req.body()).object();
    const QString name = in.value(QStringLiteral("user")).toString(), password = in.value(QStringLiteral("password")).toString();
    // The try is keyed by the name cut to 64 characters, the client's source, and the device that
    // this browser's cookie for that name stands for; with no cookie, the device is empty.
    const LoginGuard::Try t{name.left(64), LoginGuard::sourceOf(client), state_.deviceOf(cookieValue(req.value("Cookie"), deviceCookieName(name.left(64))), name)};
    if (const qint64 wait = logins_.waitMs(t); wait > 0) {
        // Rounded up to whole seconds: 1 ms gives 1, and 1500 ms gives 2.
        const qint64 seconds = (wait + 999) / 1000;
        // Only the first try turned away in a wait is logged. The rest are counted and reported
        // with the next failure.
        if (logins_.turnAway(t) == 1)
            say(QStringLiteral("网页登录暂缓: 用户 %1，来自 %2，还需等待%3秒 (其间的尝试不看密码，也不逐条记录)").arg(name.left(32), peer).arg(seconds));
        QHttpServerResponse r = json({{QStringLiteral("error"), QStringLiteral("too many failed logins; try again later")},
                                      {QStringLiteral("retryAfter"), seconds}},
                                     QHttpServerResponse::StatusCode::TooManyRequests);
        r.setHeader("Retry-After", QByteArray::number(seconds));
        return r;
    }
    const WebUser* u = users_.find(name);
    // The hash is worked out for an unknown user too: the answer's time tells nothing.
    static const QByteArray decoy = WebUsers::hashPassword(QStringLiteral("decoy password"));
    const bool ok = WebUsers::verify(password, u ? u->hash : decoy) && u;
    if (!ok) {
        int away = 0;
        // failed returns the wait this failure starts, and sets away to the tries turned away
        // during the previous wait.
        const qint64 wait = logins_.failed(t, &away);
        QString line = QStringLiteral("网页登录失败: 用户 %1，来自 %2").arg(name.left(32), peer);
        if (away > 0) line += QStringLiteral("；此前的等待中另有%1次尝试被拒").arg(away);
        if (wait > 0)
            line += t.device.isEmpty() ? QStringLiteral("；失败过多，该用户 (在未登录过的浏览器上) 和该地址需等待%1秒再试").arg((wait + 999) / 1000)
                                       : QStringLiteral("；该浏览器失败过多，需等待%1秒再试").arg((wait + 999) / 1000);
        say(line);
        return refused(401, "wrong user or password");
    }
    logins_.succeeded(t);
    const QByteArray token = sessions_.open(u->name, u->role, peer, QString::fromUtf8(req.value("User-Agent")), userStamp(*u));
    const WebSessions::Session* s = sessions_.find(token);
    // Guards against a token that sessions_ doesn't find.
    if (!s) return refused(500, "no session could be made");
    sessionsChanged(true);
    armExpiry();
    say(QStringLiteral("网页登录: 用户 %1 (%2)，来自 %3").arg(u->name, RoleName(u->role), peer));
    QHttpServerResponse r = json({{QStringLiteral("user"), u->name}, {QStringLiteral("role"), RoleName(u->role)},
                                  {QStringLiteral("csrf"), QString::fromLatin1(s->csrf)}, {QStringLiteral("id"), QString::fromLatin1(s->id)}});
    // The device cookie below shares these attributes and adds its own Max-Age.
    const QByteArray attributes = "; Path=" + base_.toUtf8() + "; HttpOnly; SameSite=Strict" + (tls_ ? "; Secure" : "");
    r.addHeader("Set-Cookie", QByteArray(kCookie) + '=' + token + attributes);
    // Set only when the browser had no device cookie for this user; an existing one is kept as it
    // is.
    if (t.device.isEmpty())
        r.addHeader("Set-Cookie", deviceCookieName(u->name) + '=' + state_.deviceCookie(u->name) + attributes + "; Max-Age=" +
                                      QByteArray::number(kDeviceCookieDays * 24 * 3600));
    return r;
}

// Registers the routes for listing and ending the caller's own sessions; each route works only on
// sessions of the admitted user.
void WebConsole::routeSessions(QHttpServer& http) {
    // A user's own sessions: where and when each logged in and was last used; the others ended.
    http.route(base_ + QStringLiteral("api/sessions"), QHttpServerRequest::Method::Get, [this](const QHttpServerRequest& req) {
        const Admission a = admit(req, WebRole::Viewer, Change::No);
        if (!a) return refused(a.status, a.why);
        QJsonArray list;
        for (const WebSessions::Session* s : sessions_.ofUser(a.session->user))
            list.append(QJsonObject{{QStringLiteral("id"), QString::fromLatin1(s->id)},
                                    {QStringLiteral("created"), s->createdWallMs},
                                    {QStringLiteral("lastUsed"), s->lastWallMs},
                                    {QStringLiteral("address"), s->address},
                                    {QStringLiteral("agent"), s->agent},
                                    {QStringLiteral("pages"), s->sockets},
                                    {QStringLiteral("current"), s->key == a.session->key}});
        return json({{QStringLiteral("sessions"), list}});
    });
    http.route(base_ + QStringLiteral("api/sessions/<arg>/end"), QHttpServerRequest::Method::Post, [this](const QString& id, const QHttpServerRequest& req) {
        const Admission a = admit(req, WebRole::Viewer, Change::Yes, QStringLiteral("结束会话"));
        if (!a) return refused(a.status, a.why);
        // Another user's session id is answered like an unknown one, with 404.
        const WebSessions::Session* s = sessions_.byId(id.toLatin1());
        if (!s || s->user != a.session->user) return refused(404, "no such session");
        // The current session must use logout instead, which also clears its cookie.
        if (s->key == a.session->key) return refused(409, "this is the session in use; log out instead");
        say(QStringLiteral("网页会话被结束: 用户 %1 结束了自己从 %2 登录的会话").arg(s->user, s->address));
        sessions_.closeKey(s->key, QStringLiteral("ended by the user"));
        return json({{QStringLiteral("ok"), true}});
    });
    http.route(base_ + QStringLiteral("api/sessions/end-others"), QHttpServerRequest::Method::Post, [this](const QHttpServerRequest& req) {
        const Admission a = admit(req, WebRole::Viewer, Change::Yes, QStringLiteral("结束其他会话"));
        if (!a) return refused(a.status, a.why);
        QList<QByteArray> others;
        for (const WebSessions::Session* s : sessions_.ofUser(a.session->user))
            if (s->key != a.session->key) others << s->key;
        // Keys are collected first and closed afterwards, so ending sessions doesn't change the
        // list being walked; the count answered is how many ended.
        for (const QByteArray& key : others) sessions_.closeKey(key, QStringLiteral("ended by the user"));
        if (!others.isEmpty()) say(QStringLiteral("网页会话被结束: 用户 %1 结束了自己的其他%2个会话").arg(a.session->user).arg(others.size()));
        return json({{QStringLiteral("ended"), static_cast<int>(others.size())}});
    });
}

// True when the request's cookie names a session that sessions_ finds.
bool WebConsole::hasSession(const QHttpServerRequest& request) { return sessionOf(request) != nullptr; }

QString WebConsole::socketRefusal(const QString& path, const QByteArray& host, const QByteArray& origin, const QByteArray& cookies) {
    if (path != base_ + QStringLiteral("ws")) return QStringLiteral("路径不对");
    if (!HostAllowed(host, serverNames_)) return QStringLiteral("地址不符");
    // Another site's page cannot use the operator's cookie: the Origin must be this server.
    if (origin.isEmpty() || origin.mid(origin.indexOf("://") + 3) != host) return QStringLiteral("Origin 不符");
    if (!sessions_.find(cookieValue(cookies, kCookie))) return QStringLiteral("未登录");
    return {};
}

// Takes a raw request head, whose first line is the request line and the rest header lines, and
// runs the same checks as socketRefusal on it.
QString WebConsole::upgradeRefusal(const QByteArray& header) {
    const QList<QByteArray> lines = header.split('\n');
    const auto value = [&lines](const QByteArray& name) {
        // A header matches when its name, in any case, is followed directly by ':'. The request
        // line is skipped, and trimmed drops the space and any trailing '\r'.
        for (qsizetype i = 1; i < lines.size(); ++i)
            if (lines[i].size() > name.size() && lines[i][name.size()] == ':' && lines[i].left(name.size()).compare(name, Qt::CaseInsensitive) == 0)
                return lines[i].mid(name.size() + 1).trimmed();
        return QByteArray();
    };
    // "GET /base/ws?x=1 HTTP/1.1" gives the target "/base/ws?x=1" and the path "/base/ws".
    const QByteArray target = lines.value(0).simplified().split(' ').value(1);
    const QString path = QUrl(QString::fromLatin1(target)).path();
    return socketRefusal(path, value("Host"), value("Origin"), value("Cookie"));
}

// Only the two expiry reasons are logged here. Every ending closes the session's pages with its
// reason and schedules a save.
void WebConsole::sessionEnded(const WebSessions::Session& s, const QString& why) {
    if (why == QLatin1String("session idle"))
        say(QStringLiteral("网页会话到期: 用户 %1 已%2分钟未操作，需重新登录").arg(s.user).arg(ctx_.config.webIdleMinutes));
    else if (why == QLatin1String("session lifetime over"))
        say(QStringLiteral("网页会话到期: 用户 %1 登录已满%2小时，需重新登录").arg(s.user).arg(ctx_.config.webMaxSessionHours));
    // The page sees its socket closed, asks for its session, and shows the login.
    for (auto& c : clients_)
        if (c->key == s.key) c->socket->close(QWebSocketProtocol::CloseCodeNormal, why);
    sessionsChanged(true);
}

// Does nothing when sessions aren't kept on disk. A pending save is brought forward but never
// pushed back: a use starts 60 s, a later login shortens it to 200 ms, and a use during a 200 ms
// wait leaves it alone.
void WebConsole::sessionsChanged(bool soon) {
    if (!state_.keeping()) return;
    // A login or a logout is written at once; a use (the idle time) once a minute at most.
    const int ms = soon ? 200 : 60000;
    if (!saveTimer_.isActive() || saveTimer_.remainingTime() > ms) saveTimer_.start(ms);
}

// A failure of the previous write is reported first. After that, nothing is written unless the
// revision moved since the last write.
void WebConsole::saveSessions() {
    if (const QString failed = state_.writeFailure(); !failed.isEmpty()) say(QStringLiteral("网页会话未能保存: %1").arg(failed));
    if (sessions_.revision() == savedRevision_) return;
    savedRevision_ = sessions_.revision();
    state_.writeSessions(QJsonDocument(QJsonObject{{QStringLiteral("sessions"), sessions_.save()}}).toJson(QJsonDocument::Compact));
}

// Restores saved sessions, keeping only those whose user still exists with the same role and a
// stamp made from the current hash. A save and the expiry timer are then scheduled.
void WebConsole::loadSessions() {
    QString why;
    const QByteArray saved = state_.readSessions(&why);
    if (!why.isEmpty()) say(QStringLiteral("网页会话未恢复: %1").arg(why));
    if (saved.isEmpty()) return;
    const int taken = sessions_.restore(QJsonDocument::fromJson(saved).object().value(QStringLiteral("sessions")).toArray(),
                                        [this](const QString& user, WebRole role, const QByteArray& stamp) {
                                            const WebUser* u = users_.find(user);
                                            return u && u->role == role && stamp == userStamp(*u);
                                        });
    if (taken > 0) say(QStringLiteral("网页会话已恢复%1个: 重启前登录的用户无需重新登录").arg(taken));
    savedRevision_ = 0; // what was left out goes from the file too
    sessionsChanged(true);
    armExpiry();
}

// expire returns how long until the next expiry, or a negative value when there is none. The wait
// is capped at an hour to fit QTimer's int, and the timer's timeout calls back here.
void WebConsole::armExpiry() {
    const qint64 next = sessions_.expire();
    if (next < 0) expiryTimer_.stop();
    else expiryTimer_.start(static_cast<int>(std::min<qint64>(next, 3600 * 1000)));
}

void WebConsole::ping() {
    // What is really open: a browser gone without a word (a pulled cable, a sleeping laptop)
    // answers no ping, and its socket is let go instead of holding a slot for good.
    const qint64 now = ctx_.clock.steadyMs();
    for (auto& c : clients_) {
        // Silent for over two and a half ping periods means at least two pings went unanswered.
        // Aborting fires the disconnect handler, which frees the slot.
        if (now - c->heardMs > 2 * kPingMs + kPingMs / 2) {
            sayOnce(c->peer + QStringLiteral("|silent"), QStringLiteral("网页控制台: %1 (用户 %2) 的页面不再应答，已断开").arg(c->peer, c->user));
            c->socket->abort();
            continue;
        }
        c->socket->ping();
    }
}

// lines_ decides per kind whether the line is said now or held and counted. Held lines come out
// through linesTimer_, which is started here when needed.
void WebConsole::sayOnce(const QString& kind, const QString& line) {
    const QString said = lines_.pass(kind, line, ctx_.clock.steadyMs());
    if (!said.isEmpty()) say(said);
    if (!lines_.isEmpty() && !linesTimer_.isActive()) linesTimer_.start();
}

} // namespace dtu
