/*
 * Holds the web console's in-memory guards: sessions keyed by the SHA-256 of their cookie, a
 * throttle on failed logins, the trusted proxies that decide which X-Forwarded-For hops are
 * believed, and the Host header check. WebSessions measures expiry on an injected steady clock and
 * keeps wall-clock copies for display and for save()/restore() across restarts; removals in
 * WebSessions pass the ended session to onEnded, and changes bump revision_. LoginGuard keeps one
 * Entry per key, prefixed "d:", "u:" or "a:", and derives waits from failure counts by doubling.
 * TrustedProxies and the Host helpers compare mapped IPv4 addresses in their plain form through
 * PlainAddress.
 */
#include "console/web/websessions.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonObject>
#include <QNetworkInterface>
#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace dtu {

namespace {
// Returns the random bytes as unpadded base64url, 43 characters for 32 bytes and 12 for 9; it is
// empty when OpenSSL cannot supply them, which open() treats as failure.
QByteArray randomToken(int bytes = 32) {
    QByteArray b(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(b.size())) != 1) return {};
    return b.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}
} // namespace

// A null wallMs falls back to the system wall clock, so only the steady clock has to be given.
WebSessions::WebSessions(std::function<qint64()> steadyMs, qint64 idleMs, qint64 maxAgeMs, std::function<qint64()> wallMs)
    : now_(std::move(steadyMs)), wall_(wallMs ? std::move(wallMs) : [] { return QDateTime::currentMSecsSinceEpoch(); }),
      idleMs_(idleMs), maxAgeMs_(maxAgeMs) {}

// Returns the raw 32-byte digest, which is the size restore() requires of a saved key.
QByteArray WebSessions::keyOf(const QByteArray& token) {
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256);
}

// Both limits are strict, so a session exactly idleMs_ old is still live. Lifetime is checked
// first, so a session past both limits reports its lifetime as over.
QString WebSessions::expired(const Session& s, qint64 now) const {
    if (now - s.createdMs > maxAgeMs_) return QStringLiteral("session lifetime over");
    if (now - s.lastMs > idleMs_) return QStringLiteral("session idle");
    return {};
}

void WebSessions::end(QHash<QByteArray, Session>::iterator it, const QString& why) {
    // The session is copied before erase because the iterator is invalid afterwards; onEnded runs
    // last, so it sees the session already gone from the table.
    const Session s = *it;
    sessions_.erase(it);
    ++revision_;
    if (onEnded) onEnded(s, why);
}

QByteArray WebSessions::open(const QString& user, WebRole role, const QString& address, const QString& agent, const QByteArray& stamp) {
    // The cookie and CSRF token are independent 32-byte values; the id is shorter and only names
    // the session in lists.
    const QByteArray token = randomToken(), csrf = randomToken(), id = randomToken(9);
    if (token.isEmpty() || csrf.isEmpty() || id.isEmpty()) return {};
    // Expired sessions go when a new one comes too: the table never grows with old logins.
    expire();
    const qint64 now = now_(), wall = wall_();
    // Created and last-used times start equal on both clocks; agent is capped at 200 characters
    // and sockets starts at zero.
    Session s{keyOf(token), id, user, role, csrf, stamp, now, now, wall, wall, address, agent.left(200), 0};
    sessions_.insert(s.key, s);
    ++revision_;
    return token;
}

const WebSessions::Session* WebSessions::find(const QByteArray& token) {
    if (token.isEmpty()) return nullptr;
    auto it = sessions_.find(keyOf(token));
    if (it == sessions_.end()) return nullptr;
    // An expired session found here is ended at once, with onEnded told, instead of waiting for
    // expire().
    if (const QString why = expired(*it, now_()); !why.isEmpty()) {
        end(it, why);
        return nullptr;
    }
    // The pointer points into sessions_ and is valid only until the next insert or erase.
    return &*it;
}

void WebSessions::touch(const QByteArray& token) {
    // Expiry is not checked here, so touch() extends whatever session the key names.
    auto it = sessions_.find(keyOf(token));
    if (it == sessions_.end()) return;
    it->lastMs = now_();
    it->lastWallMs = wall_();
    ++revision_;
}

void WebSessions::close(const QByteArray& token) { closeKey(keyOf(token), QStringLiteral("logged out")); }

bool WebSessions::closeKey(const QByteArray& key, const QString& why) {
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return false;
    end(it, why);
    return true;
}

void WebSessions::closeUser(const QString& user, const QString& why) {
    // Erases while iterating; "user changed" is the reason when why is empty.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->user != user) {
            ++it;
            continue;
        }
        const Session s = *it;
        it = sessions_.erase(it);
        ++revision_;
        if (onEnded) onEnded(s, why.isEmpty() ? QStringLiteral("user changed") : why);
    }
}

QList<const WebSessions::Session*> WebSessions::ofUser(const QString& user) const {
    QList<const Session*> out;
    for (const Session& s : sessions_)
        if (s.user == user) out << &s;
    // Sorted oldest login first; the pointers stay valid only until sessions_ changes.
    std::sort(out.begin(), out.end(), [](const Session* a, const Session* b) { return a->createdMs < b->createdMs; });
    return out;
}

const WebSessions::Session* WebSessions::byId(const QByteArray& id) const {
    // A linear search, because the table is keyed by the cookie's hash, not by id.
    for (const Session& s : sessions_)
        if (s.id == id) return &s;
    return nullptr;
}

bool WebSessions::csrfMatches(const Session& s, const QByteArray& header) {
    // Sizes are compared first, then bytes in constant time, so the time taken does not depend on
    // how much of the token matched; an empty header never matches.
    return !header.isEmpty() && header.size() == s.csrf.size() &&
           CRYPTO_memcmp(header.constData(), s.csrf.constData(), static_cast<size_t>(header.size())) == 0;
}

bool WebSessions::addSocket(const QByteArray& key, int most) {
    auto it = sessions_.find(key);
    // most caps the sockets of one session; the count lives in the session, so it disappears when
    // the session ends.
    if (it == sessions_.end() || it->sockets >= most) return false;
    ++it->sockets;
    return true;
}

void WebSessions::removeSocket(const QByteArray& key) {
    // The count never goes below zero, and unknown keys are ignored.
    if (auto it = sessions_.find(key); it != sessions_.end() && it->sockets > 0) --it->sockets;
}

qint64 WebSessions::expire() {
    const qint64 now = now_();
    qint64 next = -1;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (const QString why = expired(*it, now); !why.isEmpty()) {
            const Session s = *it;
            it = sessions_.erase(it);
            ++revision_;
            if (onEnded) onEnded(s, why);
            continue;
        }
        // A session's next end is the sooner of its idle and lifetime limits plus 1 ms, since
        // expired() needs strictly more than the limit. For example, with idle 1800000 and lastMs
        // 1000, the end is at 1801001; at now 1000000 that is 801001 ms away.
        const qint64 at = std::min(it->lastMs + idleMs_, it->createdMs + maxAgeMs_) + 1;
        // next keeps the smallest distance seen and is never negative.
        if (next < 0 || at - now < next) next = std::max<qint64>(0, at - now);
        ++it;
    }
    return next;
}

// Only wall-clock times are written, because steady-clock values mean nothing to another run;
// socket counts are not kept.
QJsonArray WebSessions::save() const {
    QJsonArray out;
    for (const Session& s : sessions_)
        out.append(QJsonObject{
            {QStringLiteral("key"), QString::fromLatin1(s.key.toBase64())},
            {QStringLiteral("id"), QString::fromLatin1(s.id)},
            {QStringLiteral("user"), s.user},
            {QStringLiteral("role"), RoleName(s.role)},
            {QStringLiteral("csrf"), QString::fromLatin1(s.csrf)},
            {QStringLiteral("stamp"), QString::fromLatin1(s.stamp)},
            {QStringLiteral("created"), s.createdWallMs},
            {QStringLiteral("last"), s.lastWallMs},
            {QStringLiteral("address"), s.address},
            {QStringLiteral("agent"), s.agent},
        });
    return out;
}

int WebSessions::restore(const QJsonArray& saved, const std::function<bool(const QString&, WebRole, const QByteArray&)>& valid) {
    const qint64 now = now_(), wall = wall_();
    int taken = 0;
    for (const QJsonValue& v : saved) {
        const QJsonObject o = v.toObject();
        Session s;
        s.key = QByteArray::fromBase64(o.value(QStringLiteral("key")).toString().toLatin1());
        s.id = o.value(QStringLiteral("id")).toString().toLatin1();
        s.user = o.value(QStringLiteral("user")).toString();
        const auto role = ParseRole(o.value(QStringLiteral("role")).toString());
        s.csrf = o.value(QStringLiteral("csrf")).toString().toLatin1();
        s.stamp = o.value(QStringLiteral("stamp")).toString().toLatin1();
        s.createdWallMs = static_cast<qint64>(o.value(QStringLiteral("created")).toDouble());
        s.lastWallMs = static_cast<qint64>(o.value(QStringLiteral("last")).toDouble());
        s.address = o.value(QStringLiteral("address")).toString();
        s.agent = o.value(QStringLiteral("agent")).toString();
        // An entry is skipped when its key is not 32 bytes, its id or csrf is empty, its role is
        // unknown, or its key is already in the table.
        if (s.key.size() != 32 || s.id.isEmpty() || s.csrf.isEmpty() || !role || sessions_.contains(s.key)) continue;
        s.role = *role;
        if (valid && !valid(s.user, s.role, s.stamp)) continue;
        // The time the console was down counts as unused; a clock set back counts as none.
        s.createdMs = now - std::max<qint64>(0, wall - s.createdWallMs);
        s.lastMs = now - std::max<qint64>(0, wall - s.lastWallMs);
        if (!expired(s, now).isEmpty()) continue;
        sessions_.insert(s.key, s);
        ++taken;
    }
    // revision_ gets one bump for the whole batch, and none when nothing was taken.
    if (taken) ++revision_;
    return taken;
}

// IPv4 and mapped IPv4 give the dotted address. IPv6 gives the address with its low 64 bits zeroed
// plus "/64", so 2001:db8::1 and 2001:db8::2 both give "2001:db8::/64". Anything else gives its
// own text.
QString LoginGuard::sourceOf(const QHostAddress& peer) {
    bool v4 = false;
    const quint32 ip4 = peer.toIPv4Address(&v4);
    if (v4) return QHostAddress(ip4).toString();
    if (peer.protocol() != QAbstractSocket::IPv6Protocol) return peer.toString();
    Q_IPV6ADDR ip6 = peer.toIPv6Address();
    for (int i = 8; i < 16; ++i) ip6[i] = 0;
    return QHostAddress(ip6).toString() + QStringLiteral("/64");
}

QList<QString> LoginGuard::keysOf(const Try& t) const {
    // With a device cookie only the device is counted; otherwise the try counts against both the
    // user name and the address.
    if (!t.device.isEmpty()) return {QStringLiteral("d:") + QString::fromLatin1(t.device)};
    return {QStringLiteral("u:") + t.user, QStringLiteral("a:") + t.source};
}

// Below free failures the wait is 0; from free on, it is 2000 ms doubled once per failure beyond
// free, capped at 15 minutes. With free 5, the 5th failure waits 2000, the 6th 4000, and the 14th
// 1024000, capped to 900000. The 20-doubling check keeps the shift from overflowing.
qint64 LoginGuard::waitFor(int failures, int free) {
    if (failures < free) return 0;
    const int doublings = failures - free;
    if (doublings >= 20) return kMaxWaitMs;
    return std::min(kMaxWaitMs, kFirstWaitMs << doublings);
}

qint64 LoginGuard::waitMs(const Try& t) {
    const qint64 now = now_();
    qint64 wait = 0;
    for (const QString& k : keysOf(t)) {
        auto it = entries_.find(k);
        if (it == entries_.end()) continue;
        // An entry no longer waiting and quiet for longer than kForgetMs is dropped while looking.
        if (it->untilMs <= now && now - it->lastMs > kForgetMs) {
            entries_.erase(it);
            continue;
        }
        // The longest wait among the try's keys wins.
        wait = std::max(wait, it->untilMs - now);
    }
    return wait;
}

int LoginGuard::turnAway(const Try& t) {
    const qint64 now = now_();
    int most = 0;
    for (const QString& k : keysOf(t)) {
        auto it = entries_.find(k);
        // Only keys still waiting count the turn-away, and the largest count is returned, so 1
        // marks the first try turned away in this wait.
        if (it != entries_.end() && it->untilMs > now) most = std::max(most, ++it->turnedAway);
    }
    return most;
}

qint64 LoginGuard::failed(const Try& t, int* turnedAway) {
    const qint64 now = now_();
    qint64 wait = 0;
    int away = 0;
    for (const QString& k : keysOf(t)) {
        Entry& e = entries_[k];
        // A count quiet for longer than kForgetMs starts afresh.
        if (e.failures > 0 && now - e.lastMs > kForgetMs) e = Entry{};
        away = std::max(away, e.turnedAway);
        // The turned-away count belongs to the wait that has just ended, so it is reported and
        // reset.
        e.turnedAway = 0;
        ++e.failures;
        e.lastMs = now;
        const int free = k.startsWith(QLatin1String("d:")) ? kFreeDevice : k.startsWith(QLatin1String("u:")) ? kFreeUser : kFreeAddress;
        const qint64 w = waitFor(e.failures, free);
        // An untilMs of 0 means no wait.
        e.untilMs = w > 0 ? now + w : 0;
        wait = std::max(wait, w);
    }
    if (turnedAway) *turnedAway = away;
    // Forgotten entries are swept only when the table grows past sweepAt_; the mark then becomes
    // twice what remains, never below 4096, so sweeps stay rare.
    if (entries_.size() > sweepAt_) {
        entries_.removeIf([&](const auto& it) { return it.value().untilMs <= now && now - it.value().lastMs > kForgetMs; });
        sweepAt_ = std::max<int>(kSweepFrom, 2 * static_cast<int>(entries_.size()));
    }
    return wait;
}

void LoginGuard::succeeded(const Try& t) {
    // User and address counts stay; only the device's own entry is removed.
    if (!t.device.isEmpty()) entries_.remove(QStringLiteral("d:") + QString::fromLatin1(t.device));
}

QHostAddress PlainAddress(const QHostAddress& a) {
    bool v4 = false;
    const quint32 ip4 = a.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip4) : a;
}

bool TrustedProxies::parse(const QString& list, QString* why) {
    nets_.clear();
    // Empty parts are skipped; one bad entry clears the whole list and fails. A bare address
    // becomes a /32 or a /128.
    for (const QString& part : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString entry = part.trimmed();
        if (entry.isEmpty()) continue;
        QPair<QHostAddress, int> net = QHostAddress::parseSubnet(entry);
        if (net.first.isNull()) {
            const QHostAddress one(entry);
            if (one.isNull()) {
                *why = QStringLiteral("[WEB] TrustedProxies 中的 \"%1\" 不是地址或网段").arg(entry);
                nets_.clear();
                return false;
            }
            net = {one, one.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128};
        }
        nets_ << net;
    }
    return true;
}

bool TrustedProxies::contains(const QHostAddress& peer) const {
    const QHostAddress a = PlainAddress(peer);
    for (const auto& net : nets_)
        if (a.isInSubnet(net)) return true;
    return false;
}

QHostAddress TrustedProxies::client(const QHostAddress& peer, const QByteArray& forwardedFor) const {
    QHostAddress client = PlainAddress(peer);
    if (!contains(client)) return client;
    const QList<QByteArray> hops = forwardedFor.split(',');
    for (auto it = hops.crbegin(); it != hops.crend(); ++it) {
        QByteArray hop = it->trimmed();
        // "[2001:db8::1]:4711" and "192.0.2.1:4711" as some proxies write them.
        if (hop.startsWith('[')) hop = hop.mid(1, hop.indexOf(']') - 1);
        else if (hop.count(':') == 1) hop = hop.left(hop.indexOf(':'));
        const QHostAddress a(QString::fromLatin1(hop));
        if (a.isNull()) return client; // unreadable: the last proxy that spoke is all we know
        client = PlainAddress(a);
        if (!contains(client)) return client;
    }
    // When every hop is a trusted proxy, the leftmost one is returned.
    return client;
}

bool HostAllowed(const QByteArray& host, const QStringList& serverNames) {
    // A port is stripped the same way as in client(); an unclosed bracket or an empty name fails,
    // and otherwise the host must equal a server name, ignoring case.
    QByteArray name = host.trimmed();
    if (name.startsWith('[')) {
        const qsizetype end = name.indexOf(']');
        if (end < 0) return false;
        name = name.mid(1, end - 1);
    } else if (name.count(':') == 1) {
        name = name.left(name.indexOf(':'));
    }
    if (name.isEmpty()) return false;
    const QString n = QString::fromLatin1(name);
    for (const QString& allowed : serverNames)
        if (n.compare(allowed, Qt::CaseInsensitive) == 0) return true;
    return false;
}

QStringList ServerNames(const QHostAddress& listening, const QStringList& configured) {
    QStringList names{QStringLiteral("localhost"), QStringLiteral("127.0.0.1"), QStringLiteral("::1")};
    names += configured;
    // With a wildcard listening address, every non-loopback interface address is added, with any
    // IPv6 scope suffix after '%' cut off; otherwise the listening address itself is added unless
    // it is loopback.
    if (listening == QHostAddress::Any || listening == QHostAddress::AnyIPv6 || listening == QHostAddress::AnyIPv4) {
        for (const QHostAddress& a : QNetworkInterface::allAddresses())
            if (!a.isLoopback()) names << PlainAddress(a).toString().section(QLatin1Char('%'), 0, 0);
    } else if (!listening.isLoopback()) {
        names << PlainAddress(listening).toString();
    }
    names.removeDuplicates();
    return names;
}

} // namespace dtu
