// The web console's users file, its sessions and its guards, and dtudb web-user.
#include "console/web/webpasswords.h"
#include "console/web/websessions.h"
#include "console/web/webstate.h"
#include "console/web/webusers.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace dtu;

namespace {
void writeFile(const QString& path, const QByteArray& text, mode_t mode) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    f.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
}
} // namespace

TEST(WebUsersHash, VerifiesOnlyTheRightPasswordAndAWellFormedHash) {
    const QByteArray h = WebUsers::hashPassword("correct horse", 2000);
    ASSERT_TRUE(h.startsWith("$pbkdf2-sha512$2000$")) << h.constData();
    EXPECT_TRUE(WebUsers::verify("correct horse", h));
    EXPECT_NE(WebUsers::hashPassword("correct horse", 2000), h); // salted
    QByteArray flipped = h;
    flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
    const QByteArray bad[] = {"", "plain", "$pbkdf2-sha512$2000$c2FsdA", "$pbkdf2-sha512$1$c2FsdA$" + QByteArray(86, 'A'),
                              "$pbkdf2-sha256$2000$c2FsdA$" + QByteArray(86, 'A'), flipped};
    EXPECT_FALSE(WebUsers::verify("correct hors", h));
    EXPECT_FALSE(WebUsers::verify("", h));
    for (const QByteArray& b : bad) EXPECT_FALSE(WebUsers::verify("correct horse", b)) << b.constData();
}

TEST(WebUsersFile, ReadsGoodFilesAndSaysWhatIsWrongWithBadOnes) {
    QTemporaryDir dir;
    const QByteArray hash = WebUsers::hashPassword("password1", 2000);
    const QString path = dir.filePath("web-users");
    writeFile(path, "# users\n\nalice:admin:" + hash + "\nbob:viewer:" + hash + "\n", 0600);
    WebUsers users;
    QString why;
    ASSERT_TRUE(users.load(path, &why)) << why.toStdString();
    ASSERT_EQ(users.users().size(), 2);
    EXPECT_EQ(users.find("alice")->role, WebRole::Admin);
    EXPECT_EQ(users.find("bob")->role, WebRole::Viewer);
    EXPECT_EQ(users.find("carol"), nullptr);

    struct Case { QByteArray text; mode_t mode; QString said; };
    const Case cases[] = {
        {"alice:admin:" + hash + "\n", 0644, "0644"},
        {"alice:admin:" + hash + "\n", 0640, "0640"},
        {"alice:admin:" + hash + "\nbob:root:" + hash + "\n", 0600, "第2行"},
        {"alice:admin\n", 0600, "第1行"},
        {"al ice:admin:" + hash + "\n", 0600, "第1行"},
        {"alice:admin:plaintext\n", 0600, "第1行"},
    };
    for (const Case& c : cases) {
        writeFile(path, c.text, c.mode);
        EXPECT_FALSE(users.load(path, &why)) << c.text.constData();
        EXPECT_TRUE(why.contains(c.said)) << why.toStdString();
        EXPECT_TRUE(users.users().isEmpty()); // nothing half-read
    }
    EXPECT_FALSE(users.load(dir.filePath("none"), &why));
    EXPECT_TRUE(why.contains("不存在"));
}

TEST(WebSessionsAndGuards, SessionsExpireWhenIdleAndCarryTheirOwnToken) {
    qint64 now = 1'000'000;
    WebSessions sessions([&] { return now; }, 60'000);
    QStringList ended;
    sessions.onEnded = [&](const WebSessions::Session& s, const QString& why) { ended << s.user + ' ' + why; };
    const QByteArray a = sessions.open("alice", WebRole::Operator), b = sessions.open("bob", WebRole::Viewer);
    ASSERT_GE(a.size(), 40);
    ASSERT_NE(a, b);
    const WebSessions::Session* s = sessions.find(a);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->user, "alice");
    EXPECT_EQ(s->key, WebSessions::keyOf(a));
    EXPECT_TRUE(WebSessions::csrfMatches(*s, s->csrf));
    EXPECT_FALSE(WebSessions::csrfMatches(*s, sessions.find(b)->csrf)); // another session's token
    EXPECT_FALSE(WebSessions::csrfMatches(*s, ""));
    EXPECT_EQ(sessions.find("forged"), nullptr);
    EXPECT_EQ(sessions.find(""), nullptr);
    now += 50'000;
    sessions.touch(a); // used: its idle time starts again
    EXPECT_NE(sessions.find(b), nullptr); // looked at, not used
    now += 50'000;
    EXPECT_NE(sessions.find(a), nullptr);
    EXPECT_EQ(sessions.find(b), nullptr); // idle 100 s, however often it was looked at
    EXPECT_EQ(ended, QStringList{"bob session idle"});
    sessions.closeUser("alice");
    EXPECT_EQ(sessions.find(a), nullptr);
    EXPECT_EQ(ended.last(), "alice user changed");
}

// Used all day, a session still ends when its lifetime is over; expire() finds it without a
// request and says when to look next.
TEST(WebSessionsAndGuards, ASessionEndsAtItsLifetimeHoweverMuchItIsUsed) {
    qint64 now = 0;
    WebSessions sessions([&] { return now; }, 30 * 60'000, 12 * 3600'000LL);
    QStringList ended;
    sessions.onEnded = [&](const WebSessions::Session& s, const QString& why) { ended << s.user + ' ' + why; };
    const QByteArray a = sessions.open("alice", WebRole::Admin);
    EXPECT_EQ(sessions.expire(), 30 * 60'000 + 1);
    for (int minute = 0; minute < 12 * 60; minute += 10) {
        now = minute * 60'000LL;
        sessions.touch(a);
        ASSERT_NE(sessions.find(a), nullptr) << minute;
    }
    now = 12 * 3600'000LL;
    EXPECT_EQ(sessions.expire(), 1);
    now += 1;
    EXPECT_EQ(sessions.expire(), -1);
    EXPECT_EQ(ended, QStringList{"alice session lifetime over"});
    EXPECT_EQ(sessions.count(), 0);
}

// A session holds so many WebSockets; logging out tells who holds its sockets.
TEST(WebSessionsAndGuards, ASessionHoldsAtMostItsSockets) {
    qint64 now = 0;
    WebSessions sessions([&] { return now; });
    const QByteArray a = sessions.open("alice", WebRole::Viewer), b = sessions.open("alice", WebRole::Viewer);
    const QByteArray ka = WebSessions::keyOf(a);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(sessions.addSocket(ka, 8)) << i;
    EXPECT_FALSE(sessions.addSocket(ka, 8));
    EXPECT_TRUE(sessions.addSocket(WebSessions::keyOf(b), 8)); // the user's other session has its own
    sessions.removeSocket(ka);
    EXPECT_TRUE(sessions.addSocket(ka, 8));
    EXPECT_FALSE(sessions.addSocket(WebSessions::keyOf("gone"), 8));
    EXPECT_EQ(sessions.ofUser("alice").size(), 2);
    QByteArray closedKey;
    sessions.onEnded = [&](const WebSessions::Session& s, const QString&) { closedKey = s.key; };
    sessions.close(a);
    EXPECT_EQ(closedKey, ka);
    EXPECT_EQ(sessions.ofUser("alice").size(), 1);
}

// Saved and taken back across a restart: the time down counts as unused, the user's line must
// be as it was, and neither the cookie nor anything that would stand for it is saved.
TEST(WebSessionsAndGuards, SessionsAreSavedAndTakenBackAfterARestart) {
    qint64 steady = 5'000, wall = 1'700'000'000'000;
    WebSessions before([&] { return steady; }, 30 * 60'000, 12 * 3600'000LL, [&] { return wall; });
    const QByteArray a = before.open("alice", WebRole::Operator, "10.0.0.5", "Firefox", "stamp-a");
    const QByteArray b = before.open("bob", WebRole::Viewer, "10.0.0.6", "Chrome", "stamp-b");
    const QByteArray c = before.open("carol", WebRole::Admin, "10.0.0.7", "Edge", "stamp-c");
    steady += 20 * 60'000;
    wall += 20 * 60'000;
    before.touch(a);
    const QJsonArray saved = before.save();
    const QByteArray text = QJsonDocument(saved).toJson();
    for (const QByteArray& token : {a, b, c}) EXPECT_FALSE(text.contains(token));

    steady = 100; // a new process: its steady clock starts anew
    wall += 15 * 60'000; // down for 15 minutes
    WebSessions after([&] { return steady; }, 30 * 60'000, 12 * 3600'000LL, [&] { return wall; });
    const int taken = after.restore(saved, [](const QString& user, WebRole, const QByteArray& stamp) {
        return user != "carol" && stamp == "stamp-" + user.left(1).toUtf8(); // carol's password changed meanwhile
    });
    EXPECT_EQ(taken, 1); // bob: 35 minutes unused
    const WebSessions::Session* s = after.find(a);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->csrf, before.find(a)->csrf);
    EXPECT_EQ(s->address, "10.0.0.5");
    EXPECT_EQ(s->agent, "Firefox");
    EXPECT_EQ(after.find(b), nullptr);
    EXPECT_EQ(after.find(c), nullptr);
    steady += 16 * 60'000; // 15 down + 16 now: over the 30 idle minutes
    EXPECT_EQ(after.find(a), nullptr);
    // A wall clock set back while the console was down gives no extra time.
    wall -= 10 * 3600'000LL;
    WebSessions again([&] { return steady; }, 30 * 60'000, 12 * 3600'000LL, [&] { return wall; });
    EXPECT_EQ(again.restore(saved, {}), 3);
}

// Failed logins make the next ones wait, per user and per address; another's success clears
// nothing; a browser with its device cookie is held only to its own count.
TEST(WebSessionsAndGuards, FailedLoginsWaitLongerAndLonger) {
    qint64 now = 0;
    LoginGuard guard([&] { return now; });
    const LoginGuard::Try admin{"admin", "10.0.0.5", {}}, viewer{"viewer", "10.0.0.5", {}}, elsewhere{"admin", "10.0.0.9", {}},
        ownBrowser{"admin", "10.0.0.9", "device-1"};
    // Four wrong admin passwords, then the viewer's right one, again: the admin's count goes on.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 2; ++i) EXPECT_EQ(guard.failed(admin), 0) << round;
        guard.succeeded(viewer);
    }
    EXPECT_EQ(guard.waitMs(admin), 0);
    EXPECT_EQ(guard.failed(admin), LoginGuard::kFirstWaitMs); // the fifth
    EXPECT_EQ(guard.waitMs(elsewhere), LoginGuard::kFirstWaitMs); // the user waits from anywhere
    EXPECT_EQ(guard.waitMs(viewer), 0);                          // the address still has tries
    EXPECT_EQ(guard.waitMs(ownBrowser), 0);                      // the admin's own browser goes on
    EXPECT_EQ(guard.turnAway(elsewhere), 1);
    EXPECT_EQ(guard.turnAway(elsewhere), 2);
    now += LoginGuard::kFirstWaitMs;
    EXPECT_EQ(guard.waitMs(admin), 0);
    int away = 0;
    EXPECT_EQ(guard.failed(elsewhere, &away), 2 * LoginGuard::kFirstWaitMs); // doubled
    EXPECT_EQ(away, 2);
    qint64 wait = 0;
    for (int i = 0; i < 20; ++i) {
        now += wait;
        wait = guard.failed(elsewhere);
    }
    EXPECT_EQ(wait, LoginGuard::kMaxWaitMs);
    // The device's own count: five wrong, then it waits too; its right password clears only it.
    for (int i = 1; i < LoginGuard::kFreeDevice; ++i) EXPECT_EQ(guard.failed(ownBrowser), 0);
    EXPECT_EQ(guard.failed(ownBrowser), LoginGuard::kFirstWaitMs);
    now += LoginGuard::kFirstWaitMs;
    guard.succeeded(ownBrowser);
    EXPECT_EQ(guard.waitMs(ownBrowser), 0);
    EXPECT_GT(guard.waitMs(elsewhere), 0);
    // An address guessing at many names has its own count.
    const QString source = "10.0.0.7";
    for (int i = 1; i < LoginGuard::kFreeAddress; ++i) EXPECT_EQ(guard.failed({QString("name%1").arg(i), source, {}}), 0);
    EXPECT_EQ(guard.failed({"last", source, {}}), LoginGuard::kFirstWaitMs);
    EXPECT_GT(guard.waitMs({"anyone", source, {}}), 0);
    // An hour after the last failure, a count is forgotten.
    now += LoginGuard::kMaxWaitMs + LoginGuard::kForgetMs + 1;
    EXPECT_EQ(guard.waitMs(elsewhere), 0);
    EXPECT_EQ(guard.failed(elsewhere), 0);
}

// One failure each from ever new addresses and names, as a scan brings for months: the guard
// forgets those whose hour is over, not those still counting or waiting.
TEST(WebSessionsAndGuards, FailedLoginsFromManyAddressesAreNotKeptForGood) {
    qint64 now = 0;
    LoginGuard guard([&] { return now; });
    int peak = 0;
    for (int i = 0; i < 300'000; ++i) { // one every 100 ms, for 8 hours
        now = i * 100LL;
        guard.failed({QString("user%1").arg(i), QString("fd00::%1").arg(i, 0, 16), {}});
        if (i == 299'000) // a wait that still runs at the end
            for (int k = 0; k < LoginGuard::kFreeUser + 8; ++k) guard.failed({"admin", "10.0.0.1", {}});
        peak = std::max(peak, guard.tracked());
    }
    // An hour holds 72,000 counts (a name and an address each), and the sweep lets that double
    // before it looks again; all 600,000 are never held.
    EXPECT_LT(peak, 150'000);
    EXPECT_GT(guard.waitMs({"admin", "10.0.0.2", {}}), 0);
}

// Failures are counted per IPv4 address and per IPv6 /64: a host that holds a /64 cannot take
// a fresh address for every guess.
TEST(WebSessionsAndGuards, FailuresCountPerIPv4AddressAndPerIPv6Slash64) {
    const struct {
        const char* peer;
        const char* source;
    } cases[] = {
        {"10.0.0.5", "10.0.0.5"},
        {"::ffff:10.0.0.5", "10.0.0.5"}, // a dual-stack listener's IPv4 client
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
    };
    for (const auto& c : cases) EXPECT_EQ(LoginGuard::sourceOf(QHostAddress(QString(c.peer))), c.source) << c.peer;

    qint64 now = 0;
    LoginGuard guard([&] { return now; });
    for (int i = 1; i <= LoginGuard::kFreeAddress; ++i)
        guard.failed({QString("name%1").arg(i), LoginGuard::sourceOf(QHostAddress(QString("2001:db8:1:2::%1").arg(i))), {}});
    EXPECT_GT(guard.waitMs({"x", LoginGuard::sourceOf(QHostAddress(QString("2001:db8:1:2:ffff::9"))), {}}), 0);
    EXPECT_EQ(guard.waitMs({"x", LoginGuard::sourceOf(QHostAddress(QString("2001:db8:1:3::1"))), {}}), 0);
}

// X-Forwarded-For names the client only when a trusted proxy says it, and only as far as the
// trusted proxies go: what the client wrote on the left proves nothing.
TEST(WebSessionsAndGuards, TheClientBehindTrustedProxiesOnly) {
    TrustedProxies proxies;
    QString why;
    ASSERT_TRUE(proxies.parse(" 10.0.0.1, 192.168.5.0/24 ,::1", &why)) << why.toStdString();
    struct Case { const char* peer; QByteArray forwarded; const char* client; };
    const Case cases[] = {
        {"10.0.0.1", "203.0.113.7", "203.0.113.7"},
        {"::ffff:10.0.0.1", "203.0.113.7", "203.0.113.7"},       // the proxy on a dual-stack listener
        {"10.0.0.2", "203.0.113.7", "10.0.0.2"},                // no trusted proxy: ignored
        {"10.0.0.1", "1.2.3.4, 203.0.113.7", "203.0.113.7"},     // the client's own claim on the left
        {"10.0.0.1", "203.0.113.7, 192.168.5.9", "203.0.113.7"}, // through two trusted proxies
        {"10.0.0.1", "", "10.0.0.1"},
        {"10.0.0.1", "garbage", "10.0.0.1"},
        {"10.0.0.1", "[2001:db8::5]:4711", "2001:db8::5"},
        {"10.0.0.1", "198.51.100.3:4711", "198.51.100.3"},
        {"::1", "198.51.100.3", "198.51.100.3"},
    };
    for (const Case& c : cases) EXPECT_EQ(proxies.client(QHostAddress(QString(c.peer)), c.forwarded).toString(), c.client) << c.peer << " " << c.forwarded.constData();
    EXPECT_FALSE(proxies.parse("10.0.0.1, proxy.example", &why));
    EXPECT_TRUE(why.contains("proxy.example")) << why.toStdString();
    EXPECT_TRUE(proxies.isEmpty());
    EXPECT_EQ(proxies.client(QHostAddress(QString("10.0.0.1")), "203.0.113.7").toString(), "10.0.0.1");
}

// The state folder's secret: made once (0600) and read back by the next start; what it signs
// does not hold under another secret or with a byte changed.
TEST(WebSessionsAndGuards, TheStateSecretSignsSessionsAndDeviceCookies) {
    QTemporaryDir dir;
    const QString state = dir.filePath("state");
    QByteArray cookie, payload = R"({"sessions":[]})";
    {
        WebState first;
        QString why;
        ASSERT_TRUE(first.open(state, &why)) << why.toStdString();
        EXPECT_TRUE(first.keeping());
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(state + "/web-secret").constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        cookie = first.deviceCookie("alice");
        EXPECT_FALSE(first.deviceOf(cookie, "alice").isEmpty());
        EXPECT_TRUE(first.deviceOf(cookie, "bob").isEmpty()); // another user's
        EXPECT_NE(first.deviceCookie("alice"), cookie);
        first.writeSessions(payload);
    } // written before the state goes
    WebState second;
    QString why;
    ASSERT_TRUE(second.open(state, &why)) << why.toStdString();
    EXPECT_FALSE(second.deviceOf(cookie, "alice").isEmpty());
    EXPECT_EQ(second.readSessions(&why), payload);
    QByteArray forged = cookie;
    forged[2] = forged[2] == 'A' ? 'B' : 'A';
    EXPECT_TRUE(second.deviceOf(forged, "alice").isEmpty());
    for (const QByteArray& bad : {QByteArray(), QByteArray("a.b"), QByteArray("a.b.c.d")}) EXPECT_TRUE(second.deviceOf(bad, "alice").isEmpty());
    // A changed file is not taken; a secret others may read is not used.
    QFile f(second.sessionsFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray text = f.readAll();
    f.close();
    text.replace("[]", "[1]");
    writeFile(second.sessionsFile(), text, 0600);
    EXPECT_TRUE(second.readSessions(&why).isEmpty());
    EXPECT_TRUE(why.contains("签名不符")) << why.toStdString();
    ::chmod(QFile::encodeName(state + "/web-secret").constData(), 0640);
    WebState open;
    EXPECT_FALSE(open.open(state, &why));
    EXPECT_TRUE(why.contains("0640")) << why.toStdString();
    EXPECT_FALSE(open.keeping());
    EXPECT_TRUE(open.deviceOf(cookie, "alice").isEmpty());
}

TEST(WebSessionsAndGuards, HostHeaderMustNameTheServer) {
    const QStringList names{"localhost", "127.0.0.1", "::1", "scada.plant.example"};
    struct Case { QByteArray host; bool allowed; };
    const Case cases[] = {
        {"localhost:9502", true}, {"LOCALHOST", true}, {"127.0.0.1:9502", true}, {"[::1]:9502", true},
        {"scada.plant.example", true}, {"evil.example:9502", false}, {"127.0.0.1.evil.example", false},
        {"", false}, {"[::1", false}, {"localhost:9502:1", false}, {"scada.plant.example.", false},
    };
    for (const Case& c : cases) EXPECT_EQ(HostAllowed(c.host, names), c.allowed) << c.host.constData();
}

// dtudb web-user: the password from standard input when it is no terminal; the file kept to
// its owner; refusals that change nothing.
TEST(WebUserCommand, AddPasswdDelListAndRefusals) {
    QTemporaryDir dir;
    const QString file = dir.filePath("web-users");
    auto run = [&](const QStringList& args, const QByteArray& input = {}, QString* out = nullptr) {
        QProcess p;
        p.start(QCoreApplication::applicationDirPath() + "/dtudb", QStringList{"web-user"} + args + QStringList{"--users", file});
        p.waitForStarted();
        p.write(input);
        p.closeWriteChannel();
        p.waitForFinished(20000);
        if (out) *out = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
        return p.exitCode();
    };
    QString said;
    ASSERT_EQ(run({"add", "alice", "--role", "operator"}, "first password\n", &said), 0) << said.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    WebUsers users;
    QString why;
    ASSERT_TRUE(users.load(file, &why)) << why.toStdString();
    EXPECT_TRUE(WebUsers::verify("first password", users.find("alice")->hash));
    EXPECT_EQ(users.find("alice")->role, WebRole::Operator);

    struct Case { QStringList args; QByteArray input; QString said; };
    const Case refused[] = {
        {{"add", "alice"}, "another password\n", "exists"},
        {{"add", "bob"}, "short\n", "at least 8"},
        {{"add", "bob", "--role", "root"}, "long enough\n", "--role 'root'"},
        {{"add", "b b"}, "long enough\n", "user name 'b b'"},
        {{"passwd", "carol"}, "long enough\n", "no web user carol"},
        {{"del", "carol"}, "", "no web user carol"},
        {{"add", "bob"}, "", "no password"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(run(c.args, c.input, &said), 1) << c.args.join(' ').toStdString();
        EXPECT_TRUE(said.contains(c.said)) << c.args.join(' ').toStdString() << ": " << said.toStdString();
    }
    ASSERT_EQ(run({"passwd", "alice"}, "second password\n", &said), 0) << said.toStdString();
    ASSERT_EQ(run({"add", "bob"}, "bob's password\n", &said), 0) << said.toStdString();
    ASSERT_TRUE(users.load(file, &why));
    EXPECT_TRUE(WebUsers::verify("second password", users.find("alice")->hash));
    EXPECT_EQ(users.find("alice")->role, WebRole::Operator); // kept without --role
    EXPECT_EQ(users.find("bob")->role, WebRole::Viewer);     // the default
    ASSERT_EQ(run({"del", "alice"}, {}, &said), 0);
    ASSERT_EQ(run({"list"}, {}, &said), 0);
    EXPECT_EQ(said, "bob\tviewer\n");
}

// Passwords changed in the browser, kept apart from the users file: applied over it while the
// file still has the hash they replaced, so an administrator's later password wins.
TEST(WebPasswordChanges, HoldWhileTheUsersFileKeepsTheHashTheyReplaced) {
    QTemporaryDir dir;
    const QByteArray a1 = WebUsers::hashPassword("alice one", 2000), b1 = WebUsers::hashPassword("bob one", 2000);
    const QByteArray a2 = WebUsers::hashPassword("alice two", 2000), b2 = WebUsers::hashPassword("bob two", 2000);
    WebUsers file;
    file.put({"alice", WebRole::Admin, a1});
    file.put({"bob", WebRole::Viewer, b1});
    WebPasswordChanges changes(dir.filePath("state/web-passwords"));
    QDir().mkpath(dir.filePath("state"));
    QString why;
    EXPECT_EQ(changes.applied(file, &why).find("alice")->hash, a1); // nothing changed yet
    EXPECT_TRUE(why.isEmpty()) << why.toStdString();

    ASSERT_TRUE(changes.record(file, "alice", a2, &why)) << why.toStdString();
    ASSERT_TRUE(changes.record(file, "bob", b2, &why)) << why.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(changes.path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    WebUsers now = changes.applied(file, &why);
    EXPECT_EQ(now.find("alice")->hash, a2);
    EXPECT_EQ(now.find("alice")->role, WebRole::Admin); // the role stays the file's
    EXPECT_EQ(now.find("bob")->hash, b2);

    // The administrator sets alice's password again: the file's wins, bob's change holds.
    const QByteArray a3 = WebUsers::hashPassword("alice three", 2000);
    file.put({"alice", WebRole::Admin, a3});
    now = changes.applied(file, &why);
    EXPECT_EQ(now.find("alice")->hash, a3);
    EXPECT_EQ(now.find("bob")->hash, b2);
    // Recording another change drops the line that no longer holds; a user gone is dropped too.
    file.remove("bob");
    ASSERT_TRUE(changes.record(file, "alice", a2, &why));
    QFile kept(changes.path());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    const QByteArray text = kept.readAll();
    EXPECT_EQ(text.count('\n'), 2) << text.constData(); // the comment and alice
    EXPECT_FALSE(text.contains("bob"));
    EXPECT_FALSE(changes.record(file, "bob", b2, &why));

    // A file others may read, or with a bad line, applies nothing and says why.
    struct Case { QByteArray text; mode_t mode; QString said; };
    const Case bad[] = {
        {text, 0644, "0644"},
        {"alice:short:" + a2 + "\n", 0600, "第1行"},
        {"# c\nalice:" + QByteArray(64, 'a') + "\n", 0600, "第2行"},
    };
    for (const Case& c : bad) {
        writeFile(changes.path(), c.text, c.mode);
        why.clear();
        EXPECT_EQ(changes.applied(file, &why).find("alice")->hash, a3) << c.said.toStdString();
        EXPECT_TRUE(why.contains(c.said)) << why.toStdString();
    }
}

TEST(WebPasswordChanges, LiveInTheServicesStateFolder) {
    const QByteArray old = qgetenv("STATE_DIRECTORY");
    qputenv("STATE_DIRECTORY", "/var/lib/dtuconsole:/var/lib/other");
    EXPECT_EQ(WebPasswordChanges::defaultPath("/etc/dtuconsole/web-users"), "/var/lib/dtuconsole/web-passwords");
    qunsetenv("STATE_DIRECTORY");
    EXPECT_EQ(WebPasswordChanges::defaultPath("/home/op/console/web-users"), "/home/op/console/web-passwords");
    if (!old.isEmpty()) qputenv("STATE_DIRECTORY", old);
}
