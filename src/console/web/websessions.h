#pragma once
// The web console's guards, without HTTP: sessions (a random cookie, idle and absolute expiry, a
// CSRF token each, the WebSockets each holds), failed logins slowed per user name, address and
// browser, the proxies whose X-Forwarded-For is believed, and the Host check against DNS rebinding.
#include "console/web/webusers.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QList>
#include <QStringList>
#include <functional>

namespace dtu {

class WebSessions {
public:
    struct Session {
        QByteArray key;      // SHA-256 of the cookie: the cookie itself is kept nowhere
        QByteArray id;       // what the sessions list shows and ends, never the cookie
        QString user;
        WebRole role = WebRole::Viewer;
        QByteArray csrf;     // sent back in a header on every change
        QByteArray stamp;    // the user's line at login: a new password or role ends the session
        qint64 createdMs = 0, lastMs = 0;         // steady clock: login, last request of the user's own
        qint64 createdWallMs = 0, lastWallMs = 0; // the same on the wall clock, for the list and a restart
        QString address, agent; // where the login came from
        int sockets = 0;     // WebSockets open on it
    };
    // idleMs: unused this long ends it; maxAgeMs: it ends this long after the login, used or not.
    explicit WebSessions(std::function<qint64()> steadyMs, qint64 idleMs = 30 * 60 * 1000, qint64 maxAgeMs = 12 * 3600 * 1000,
                         std::function<qint64()> wallMs = {});

    QByteArray open(const QString& user, WebRole role, const QString& address = {}, const QString& agent = {},
                    const QByteArray& stamp = {}); // the cookie's value
    // The live session of a cookie, or null (unknown or expired). Looking is no use: only touch() is.
    const Session* find(const QByteArray& token);
    // A request the user made: the idle time starts again (pushes and the page's own checks are not).
    void touch(const QByteArray& token);
    static QByteArray keyOf(const QByteArray& token);
    void close(const QByteArray& token);
    bool closeKey(const QByteArray& key, const QString& why);
    void closeUser(const QString& user, const QString& why = {}); // a user removed or given a new password
    QList<const Session*> ofUser(const QString& user) const;
    const Session* byId(const QByteArray& id) const;
    static bool csrfMatches(const Session& s, const QByteArray& header);
    int count() const { return static_cast<int>(sessions_.size()); }

    // A WebSocket taken on a session: false when it already holds `most`.
    bool addSocket(const QByteArray& key, int most);
    void removeSocket(const QByteArray& key);

    // Ends what has expired; the milliseconds until the next session expires, or -1 for none.
    qint64 expire();
    // Told of every session that ends, to close its sockets; why: "logged out", "session idle",
    // "session lifetime over", "user changed", or what closeKey() was given.
    std::function<void(const Session& s, const QString& why)> onEnded;

    // Bumped by every change a restart should find (a login, a logout, an expiry, a use).
    quint64 revision() const { return revision_; }
    // The sessions with their times on the wall clock, to be kept across a restart.
    QJsonArray save() const;
    // Takes saved sessions back (the time since they were saved counts as unused); those whose
    // user is gone or changed (valid says) and those expired are left out. How many were taken.
    int restore(const QJsonArray& saved, const std::function<bool(const QString& user, WebRole role, const QByteArray& stamp)>& valid);

private:
    QString expired(const Session& s, qint64 now) const; // why it has, or empty
    void end(QHash<QByteArray, Session>::iterator it, const QString& why);
    std::function<qint64()> now_, wall_;
    qint64 idleMs_, maxAgeMs_;
    QHash<QByteArray, Session> sessions_; // by key
    quint64 revision_ = 0;
};

// Failed logins make the next ones wait, longer and longer: counted per user name and per
// address, never cleared by another's success, and never a ban of an address outright (behind a
// proxy everyone shares one). A browser that logged in as the user before (it shows its device
// cookie) is held to a count of its own instead, so an attacker elsewhere cannot lock the real
// user out of the browser they use.
class LoginGuard {
public:
    // Failures before the waits begin; then 2 s, doubling, at most 15 minutes. A count is
    // forgotten an hour after its last failure.
    static constexpr int kFreeUser = 5, kFreeAddress = 10, kFreeDevice = 5;
    static constexpr qint64 kFirstWaitMs = 2000, kMaxWaitMs = 15 * 60 * 1000, kForgetMs = 60 * 60 * 1000;
    explicit LoginGuard(std::function<qint64()> nowMs) : now_(std::move(nowMs)) {}
    // What failures are counted against: an IPv4 address (also when mapped into IPv6), or an
    // IPv6 address's /64, which one host commonly holds whole and could otherwise walk
    // through, a fresh address for every four guesses.
    static QString sourceOf(const QHostAddress& peer);

    struct Try {
        QString user;
        QString source;    // sourceOf(the client)
        QByteArray device; // the browser's device cookie for this user, checked; empty for none
    };
    // How long this try must still wait, in ms; 0: it may go on.
    qint64 waitMs(const Try& t);
    // A try turned away while it must wait (its password not even looked at): how many so far
    // in this wait, so that only the first is a line in the run log.
    int turnAway(const Try& t);
    // Counts a failed try (against its device alone when it has one) and returns the wait it
    // starts, 0 for none; *turnedAway: the tries turned away in the wait before it.
    qint64 failed(const Try& t, int* turnedAway = nullptr);
    // A right password: only that browser's own count is cleared.
    void succeeded(const Try& t);
    int tracked() const { return static_cast<int>(entries_.size()); } // counts remembered

private:
    struct Entry {
        int failures = 0;
        qint64 lastMs = 0;
        qint64 untilMs = 0;
        int turnedAway = 0;
    };
    QList<QString> keysOf(const Try& t) const;
    static qint64 waitFor(int failures, int free);
    std::function<qint64()> now_;
    QHash<QString, Entry> entries_;
    // Failures from ever new addresses or names would be remembered for good: past this many,
    // those forgotten go, and the mark doubles.
    static constexpr int kSweepFrom = 4096;
    int sweepAt_ = kSweepFrom;
};

// [WEB] TrustedProxies: the reverse proxies whose X-Forwarded-For names the client. Anyone else's
// is ignored: a client could name any address it likes.
class TrustedProxies {
public:
    // "10.0.0.1, 192.168.5.0/24, ::1"; false with why naming an entry that is none.
    bool parse(const QString& list, QString* why);
    bool contains(const QHostAddress& peer) const;
    bool isEmpty() const { return nets_.isEmpty(); }
    // The client behind the peer: the peer itself unless it is a trusted proxy; then, from the
    // right of X-Forwarded-For, the first address that is not a trusted proxy (the ones on the
    // left were written by the client and prove nothing).
    QHostAddress client(const QHostAddress& peer, const QByteArray& forwardedFor) const;

private:
    QList<QPair<QHostAddress, int>> nets_;
};

// An IPv4 address mapped into IPv6 (a dual-stack listener's client) as plain IPv4.
QHostAddress PlainAddress(const QHostAddress& a);

// A Host header ("name", "name:port", "[::1]:port") that names one of serverNames (case aside).
bool HostAllowed(const QByteArray& host, const QStringList& serverNames);
// The names a Host header may carry: localhost, 127.0.0.1, ::1, the configured ones ([WEB]
// ServerNames), the listening address, and on every interface this machine's own addresses
// (an address is no name that DNS rebinding could point elsewhere).
QStringList ServerNames(const QHostAddress& listening, const QStringList& configured);

} // namespace dtu
