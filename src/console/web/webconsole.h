#pragma once
// The web console: the console's pages in a browser, behind a login, on the status page's
// listener. Live changes go out over a WebSocket, gathered like the window's (at most 20
// hand-overs a second); a browser that cannot keep up is let go, never waited for. Sessions
// are kept, signed, in the state folder, so a restart logs nobody out.
#include "console/remote/remote.h"
#include "console/status/httpguard.h"
#include "console/web/webpasswords.h"
#include "console/web/websessions.h"
#include "console/web/webstate.h"
#include "console/web/webusers.h"

#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <memory>
#include <optional>
#include <vector>

class QHttpServer;
class QHttpServerRequest;
class QHttpServerResponse;
class QWebSocket;
class QJsonObject;

namespace dtu {

class Console;
class ConsoleContext;

class WebConsole : public QObject {
    Q_OBJECT
public:
    // Every action goes through the console's own commands, as the window's menus do.
    explicit WebConsole(Console& console, QObject* parent = nullptr);
    ~WebConsole() override;

    // Serves the pages on the status page's server; false with the run log told why not (no
    // users file, plain HTTP off loopback...). The status page serves on either way.
    bool attach(QHttpServer& http, const QHostAddress& address, quint16 port, bool tls);
    bool serving() const { return serving_; }
    // The users file again (a reload): a user removed, or given a new password or role, is
    // logged out. A file that cannot be read now keeps the users as they were.
    void reloadUsers();
    int clients() const { return static_cast<int>(clients_.size()); }
    // Whether a request comes with a live session (the status page's /dtus asks).
    bool hasSession(const QHttpServerRequest& request);
    // A WebSocket upgrade's request as the listener sees it: empty when it may go on, else why not.
    QString upgradeRefusal(const QByteArray& header);
    // Past this much unsent, a browser is let go (it comes back with a fresh page).
    static constexpr qint64 kMaxBacklog = 4 * 1024 * 1024;
    static constexpr int kFlushMs = 50;
    // A WebSocket is pinged this often; one that has not answered for two rounds is dead.
    static constexpr int kPingMs = 30000;
    // The close reason (code 1008) of a WebSocket its session may not have: it holds as many
    // pages as it may. The page can tell it from a refusal of another kind.
    static constexpr char kTooManyPages[] = "too many pages open";

private:
    struct Client;
    void say(const QString& line);
    bool hostAllowed(const QHttpServerRequest& request);
    const WebSessions::Session* sessionOf(const QHttpServerRequest& request, QByteArray* token = nullptr);
    // Every route's gate, in one order: the Host, the session, for a change the CSRF token, the
    // role. A role refused is logged, naming what was asked.
    struct Admission {
        std::optional<WebSessions::Session> session; // a copy: an action may run handlers that open sessions
        QByteArray token;
        int status = 0;
        QByteArray why;
        explicit operator bool() const { return session.has_value(); }
    };
    enum class Change { No, Yes };
    // Use::No for what the page asks of itself (is my session still there?): only the user's own
    // requests keep a session from going idle.
    enum class Use { Yes, No };
    Admission admit(const QHttpServerRequest& request, WebRole needed, Change change, const QString& what = {}, Use use = Use::Yes);
    QHttpServerResponse login(const QHttpServerRequest& request);
    // A login from this console's own page: the Origin (or Referer) is this server, the body JSON.
    bool sameOrigin(const QHttpServerRequest& request) const;
    QHostAddress clientOf(const QHttpServerRequest& request) const;
    QByteArray userStamp(const WebUser& u) const;
    void routeSessions(QHttpServer& http);
    void sessionEnded(const WebSessions::Session& s, const QString& why);
    void sessionsChanged(bool soon);
    void saveSessions();
    void loadSessions();
    void armExpiry();
    void ping();
    void sayOnce(const QString& kind, const QString& line);
    QHttpServerResponse refused(int status, const QByteArray& message);
    void onWebSocket(std::unique_ptr<QWebSocket> socket);
    // Who may have a WebSocket: this path and server, from this server's page, logged in.
    QString socketRefusal(const QString& path, const QByteArray& host, const QByteArray& origin, const QByteArray& cookies);
    void markRows(int first, int last);
    void flush();
    QByteArray rowsJson(const QList<int>& rows, const char* type) const;
    QByteArray allRows(const char* type) const;
    QHttpServerResponse act(const QHttpServerRequest& req, const QString& id, const QString& action);
    QHttpServerResponse rosterAction(const QHttpServerRequest& req, const QString& action);
    QHttpServerResponse runAction(const WebSessions::Session& s, const QString& id, const QString& action, const QJsonObject& in);
    void watchMessages(bool on);
    QStringList captureFiles(const QString& id) const; // this DTU's files in the capture folder
    static std::optional<TargetKind> targetKind(const QString& name);
    QByteArray linesJson(const char* type, const QStringList& lines) const;
    QByteArray optionsJson() const; // the console's display options and the service's state, which the pages follow
    void broadcast(const QByteArray& message); // to every page open now
    QHttpServerResponse changePassword(const QHttpServerRequest& req);

    Console& console_;
    ConsoleContext& ctx_;
    QStringList pendingLines_, pendingLog_;
    bool linesDropped_ = false;
    QMetaObject::Connection displayWatch_, logWatch_;
    WebUsers users_;
    WebUsers fileUsers_; // as the users file has them, before the users' own password changes
    WebPasswordChanges passwords_;
    QHash<QString, int> wrongCurrent_; // a user's wrong current passwords in a row, when changing it
    WebState state_;
    WebSessions sessions_;
    LoginGuard logins_;
    TrustedProxies proxies_;
    quint64 savedRevision_ = 0;
    QTimer saveTimer_, expiryTimer_, pingTimer_, linesTimer_;
    RepeatedLines lines_;
    QStringList serverNames_;
    QString base_;
    bool tls_ = false;
    bool serving_ = false;
    std::vector<std::unique_ptr<Client>> clients_;
    QSet<int> dirty_;
    bool reset_ = false;
    QTimer flushTimer_;
    QHttpServer* http_ = nullptr;
};

} // namespace dtu
