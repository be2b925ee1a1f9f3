// The web console's users file, its sessions and its guards, and dtudb web-user.
#include "console/web/webpasswords.h"
#include "console/web/websessions.h"
#include "console/web/webusers.h"

#include <QCoreApplication>
#include <QFile>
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
    const QByteArray a = sessions.open("alice", WebRole::Operator), b = sessions.open("bob", WebRole::Viewer);
    ASSERT_GE(a.size(), 40);
    ASSERT_NE(a, b);
    const WebSessions::Session* s = sessions.find(a);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->user, "alice");
    EXPECT_TRUE(WebSessions::csrfMatches(*s, s->csrf));
    EXPECT_FALSE(WebSessions::csrfMatches(*s, sessions.find(b)->csrf)); // another session's token
    EXPECT_FALSE(WebSessions::csrfMatches(*s, ""));
    EXPECT_EQ(sessions.find("forged"), nullptr);
    EXPECT_EQ(sessions.find(""), nullptr);
    now += 50'000;
    EXPECT_NE(sessions.find(a), nullptr); // used: its idle time starts again
    now += 50'000;
    EXPECT_NE(sessions.find(a), nullptr);
    EXPECT_EQ(sessions.find(b), nullptr); // idle 100 s
    sessions.closeUser("alice");
    EXPECT_EQ(sessions.find(a), nullptr);
}

TEST(WebSessionsAndGuards, TheFifthFailedLoginInARowBansTheAddressForAWhile) {
    qint64 now = 0;
    LoginGuard guard([&] { return now; });
    for (int i = 1; i < LoginGuard::kMaxFailures; ++i) EXPECT_FALSE(guard.failed("10.0.0.5")) << i;
    EXPECT_FALSE(guard.banned("10.0.0.5"));
    EXPECT_TRUE(guard.failed("10.0.0.5"));
    EXPECT_TRUE(guard.banned("10.0.0.5"));
    EXPECT_FALSE(guard.banned("10.0.0.6")); // per address
    now += LoginGuard::kBanMs + 1;
    EXPECT_FALSE(guard.banned("10.0.0.5"));
    // Failures far apart do not add up; a success clears the count.
    for (int i = 0; i < 10; ++i) {
        now += LoginGuard::kWindowMs + 1;
        EXPECT_FALSE(guard.failed("10.0.0.7"));
    }
    for (int i = 1; i < LoginGuard::kMaxFailures; ++i) guard.failed("10.0.0.8");
    guard.succeeded("10.0.0.8");
    EXPECT_FALSE(guard.failed("10.0.0.8"));
}

// One failure each from ever new addresses, as a scan brings for months: the guard forgets
// those whose window is over, not those still counting or banned.
TEST(WebSessionsAndGuards, FailedLoginsFromManyAddressesAreNotKeptForGood) {
    qint64 now = 0;
    LoginGuard guard([&] { return now; });
    int peak = 0;
    for (int i = 0; i < 300'000; ++i) { // one every 20 ms, for 100 minutes
        now = i * 20LL;
        guard.failed(QString("fd00::%1").arg(i, 0, 16));
        if (i == 290'000) // a ban that still runs at the end, and a count going on
            for (int k = 0; k < LoginGuard::kMaxFailures; ++k) guard.failed("10.0.0.1");
        if (i == 299'000)
            for (int k = 1; k < LoginGuard::kMaxFailures; ++k) guard.failed("10.0.0.2");
        peak = std::max(peak, guard.tracked());
    }
    EXPECT_LT(peak, 100'000); // the 10-minute window holds 30,000 of them
    EXPECT_TRUE(guard.banned("10.0.0.1"));
    EXPECT_TRUE(guard.failed("10.0.0.2"));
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
    for (int i = 1; i <= LoginGuard::kMaxFailures; ++i)
        guard.failed(LoginGuard::sourceOf(QHostAddress(QString("2001:db8:1:2::%1").arg(i))));
    EXPECT_TRUE(guard.banned(LoginGuard::sourceOf(QHostAddress(QString("2001:db8:1:2:ffff::9")))));
    EXPECT_FALSE(guard.banned(LoginGuard::sourceOf(QHostAddress(QString("2001:db8:1:3::1")))));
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
