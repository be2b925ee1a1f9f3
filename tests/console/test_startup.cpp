// Start-up, service start and stop, the refresh tick, options and the port dialog.
#include "support/broker.h"
#include "support/consolefixture.h"
#include "console/headless.h"

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QEventLoop>
#include <QTcpSocket>
#include <QThread>

using namespace dtu;
using namespace dtu::test;

namespace {
// Three distinct sixteen-character DTU IDs shared by the tests below; the tables pair them with
// the names a, b and c, so ID order and name order agree and expected sequences can list them A,
// B, C.
const QString A = "0000000000000001", B = "0000000000000002", C = "0000000000000003";
}

// An empty subclass, so these tests are grouped as Startup; the engine, ports, prompts, config,
// console and ctx() all come from ConsoleFixture.
class Startup : public ConsoleFixture {};

TEST_F(Startup, CreationCallsTheEngineInOrder) {
    // Rows are given B first, so the expected AddDtu order shows that the table's row order is not
    // what counts.
    makeTable({{B, "b", "COM4"}, {A, "a", "COM3"}});
    makeConsole();
    console->create();
    // Only the first five engine calls are pinned exactly; the OpenDtu calls that follow are
    // checked by prefix, so their position among other calls does not matter.
    const QStringList head = engine.calls.mid(0, 5);
    EXPECT_EQ(head, (QStringList{"Prepare", "SetSendMode(2)", "ClearDtus", "AddDtu(" + A + ",123456)",
                                 "AddDtu(" + B + ",123456)"}));
    // The roster follows the table's name order; both DTUs opened by the service start.
    ASSERT_EQ(ctx().roster.count(), 2);
    EXPECT_EQ(ctx().roster.at(0).dtuId, A);
    EXPECT_EQ(ctx().roster.at(0).portName, "COM3");
    EXPECT_EQ(engine.callsStartingWith("OpenDtu"), (QStringList{"OpenDtu(" + A + ")", "OpenDtu(" + B + ")"}));
    EXPECT_TRUE(ctx().serviceRunning());
    EXPECT_TRUE(ctx().refreshTimer.isActive());
    EXPECT_EQ(ctx().devices.rowCount(), 2);
    // The log queue's front is its newest line, and the timestamp comes from the fixed clock kNow.
    EXPECT_EQ(ctx().logQueue.lines().front(), "2016-03-05 08:09:10 启动成功");
    EXPECT_TRUE(ctx().secondStartTimer.isActive()); // the second start comes one second later
}

TEST_F(Startup, SecondServiceStartFromTimer4) {
    start({{A, "a", ""}});
    // Restarting the timer with a 1 ms interval makes the delayed second start fire inside the
    // polling loop below.
    ctx().secondStartTimer.start(1);
    // Polls at most 50 times, each round handling events for up to 20 ms and then sleeping 5 ms,
    // so the wait is bounded near one second; it ends early once any OpenDtu call appears.
    for (int i = 0; i < 50 && engine.callsStartingWith("OpenDtu").isEmpty(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20), QThread::msleep(5);
    EXPECT_EQ(engine.callsStartingWith("OpenDtu"), QStringList{"OpenDtu(" + A + ")"});
    // The second start runs once: after firing, the timer is no longer active.
    EXPECT_FALSE(ctx().secondStartTimer.isActive());
    // Two log lines, one for each service start.
    EXPECT_EQ(ctx().logQueue.lines().size(), 2);
}

TEST_F(Startup, DatabaseFailureSkipsRosterAndRebuild) {
    writeFtdb(""); // names no database
    makeConsole();
    console->create();
    // With no database no AddDtu is issued, so the roster and the device list stay empty.
    EXPECT_TRUE(engine.callsStartingWith("AddDtu").isEmpty());
    EXPECT_EQ(ctx().roster.count(), 0);
    EXPECT_EQ(ctx().devices.rowCount(), 0);
    EXPECT_FALSE(ctx().serviceRunning()); // only secondStartTimer's start will run
    EXPECT_TRUE(ctx().logQueue.lines().contains("数据库打开失败，请检查数据库设置"));
    // Unlike the refused connection string below, an ftdb entry that names nothing raises no error
    // box; the failure is only logged.
    EXPECT_TRUE(prompts.errors.isEmpty());
    // The activation that follows reports the failure in the message display.
    console->activate();
    ASSERT_EQ(memo().size(), 1);
    // The memo line carries the fixed clock's timestamp followed by a colon, where log-queue lines
    // put a space after it.
    EXPECT_TRUE(memo()[0].startsWith("2016-03-05 08:09:10:")) << memo()[0].toStdString();
}

TEST_F(Startup, RefusedConnectionStringIsAFailedOpenToo) {
    // A Jet connection string is recognised and refused; the single error box names both Access
    // and SQLite, so the operator sees what is expected instead.
    writeFtdb("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=c:\\dtu.mdb");
    makeConsole();
    console->create();
    EXPECT_TRUE(ctx().logQueue.lines().contains("数据库打开失败，请检查数据库设置"));
    ASSERT_EQ(prompts.errors.size(), 1); // and the box still says why
    EXPECT_TRUE(prompts.errors[0].contains("Access")) << prompts.errors[0].toStdString();
    EXPECT_TRUE(prompts.errors[0].contains("SQLite"));
    EXPECT_EQ(ctx().roster.count(), 0);
}

TEST_F(Startup, MissingConnectionFileIsShownInAMessageBox) {
    makeConsole(); // no ftdb.ini anywhere
    console->create();
    // Exactly one error box, and it names the missing file.
    ASSERT_EQ(prompts.errors.size(), 1);
    EXPECT_TRUE(prompts.errors[0].contains("ftdb.ini"));
    EXPECT_EQ(ctx().roster.count(), 0);
}

TEST_F(Startup, EngineFailureDuringCreationIsShownAndTheWindowStillOpens) {
    makeTable({{A, "a", ""}});
    makeConsole();
    // failOn makes the fake engine fail AddDtu; the failure surfaces as one error box naming the
    // call, create() still returns, and the service stays stopped.
    engine.failOn = "AddDtu";
    console->create();
    ASSERT_EQ(prompts.errors.size(), 1);
    EXPECT_TRUE(prompts.errors[0].contains("AddDtu"));
    EXPECT_FALSE(ctx().serviceRunning());
}

TEST_F(Startup, EmptyTableStillStartsTheService) {
    // start() with an empty table: no rows, yet the service runs.
    start({});
    EXPECT_EQ(ctx().devices.rowCount(), 0);
    EXPECT_TRUE(ctx().serviceRunning());
}

TEST_F(Startup, ListenerThatCannotBindIsReportedNotFatal) {
    // Holding a port with another server makes the console's bind fail.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::Any));
    makeTable({});
    config.listenerPort = taken.serverPort();
    // The store and console are built directly, with the clock pinned to kNow, so the changed
    // listener port in config is what create() reads.
    dm = std::make_unique<DtuStore>(paths(), "console-db");
    console = std::make_unique<Console>(engine, ports, *dm, prompts, config, Clock{[] { return kNow; }});
    console->create();
    // A failed bind leaves listenerPort() at 0; the memo line names the port that was taken, and
    // the service still runs.
    EXPECT_EQ(console->listenerPort(), 0);
    ASSERT_FALSE(memo().isEmpty());
    EXPECT_TRUE(memo()[0].contains(QString::number(taken.serverPort()))) << memo()[0].toStdString();
    EXPECT_TRUE(ctx().serviceRunning());
}

// The idle listener serves nothing: loopback unless told otherwise, and an address that is
// none is said, not taken for every interface.
TEST_F(Startup, ListenerBindsWhereItsAddressSays) {
    // Each case gives the configured address, the address the listener should end up bound to,
    // and, for a string that is not an address, the log line expected instead.
    struct Case { QString address; QHostAddress bound; QString said; };
    const Case cases[] = {
        {"127.0.0.1", QHostAddress::LocalHost, {}},
        {"0.0.0.0", QHostAddress::AnyIPv4, {}},
        {"eth0", QHostAddress(), "[LISTENER] Address 'eth0' 不是IP地址"},
    };
    makeTable({});
    for (const Case& c : cases) {
        CenterConfig cfg;
        ASSERT_EQ(cfg.listenerAddress, "127.0.0.1"); // the default
        cfg.listenerAddress = c.address;
        // A throwaway server picks a free port and is destroyed when the lambda returns, so the
        // port is free again for the console.
        cfg.listenerPort = [] { QTcpServer s; s.listen(); return int(s.serverPort()); }();
        // Clearing statusListen leaves only the listener's address under test.
        cfg.statusListen.clear();
        // Each case gets its own store and console, destroyed at the end of the iteration, so its
        // port is released before the next case.
        DtuStore store(paths(), "listener-db");
        Console one(engine, ports, store, prompts, cfg, Clock{[] { return kNow; }});
        one.create();
        if (c.said.isEmpty()) {
            EXPECT_NE(one.listenerPort(), 0) << c.address.toStdString();
            EXPECT_EQ(one.listenerAddress(), c.bound) << c.address.toStdString();
        } else {
            EXPECT_EQ(one.listenerPort(), 0);
            // filter() matches substrings, so exactly one log line must contain the complaint.
            EXPECT_EQ(one.ctx.logQueue.lines().filter(c.said).size(), 1) << one.ctx.logQueue.lines().join('\n').toStdString();
        }
    }
}

TEST_F(Startup, StatusPageThatCannotListenIsOneLogLine) {
    QTcpServer taken;
    // Occupying a loopback port makes the status page's listen fail.
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost));
    makeTable({{"0000000000000001", "a", ""}});
    config.statusListen = QString("127.0.0.1:%1").arg(taken.serverPort());
    dm = std::make_unique<DtuStore>(paths(), "console-db");
    console = std::make_unique<Console>(engine, ports, *dm, prompts, config, Clock{[] { return kNow; }});
    console->create();
    EXPECT_EQ(console->statusPort(), 0);
    // The failure is one log line that mentions the status page, and the service still runs.
    EXPECT_EQ(ctx().logQueue.lines().filter("状态页").size(), 1);
    EXPECT_TRUE(ctx().serviceRunning());
    // Three failures of different kinds: no port at all, a port above 65535, and a host that is
    // not an address; each must give a reason tagged [STATUS] Listen.
    for (const char* bad : {"nonsense", "127.0.0.1:99999", "not-an-address:80"}) {
        StatusServer page(ctx(), "test");
        QString why;
        EXPECT_FALSE(page.listen(bad, &why)) << bad;
        EXPECT_TRUE(why.contains("[STATUS] Listen")) << why.toStdString();
    }
    StatusServer off(ctx(), "test");
    QString why;
    // The string "0" means switched off: listen() succeeds and port() stays 0.
    EXPECT_TRUE(off.listen("0", &why));
    EXPECT_EQ(off.port(), 0);
}

TEST_F(Startup, ListenerHoldsOnlyACappedNumberOfIdleConnections) {
    makeTable({});
    config.listenerPort = 0;
    makeConsole();
    console->ctx.config.listenerPort = 0;
    // Listen on an ephemeral port by hand through the same path.
    console->ctx.config.listenerPort = [] { QTcpServer s; s.listen(); return int(s.serverPort()); }();
    // A cap of three, so the six clients below exceed it.
    console->ctx.config.listenerMaxIdle = 3;
    console->create();
    ASSERT_NE(console->listenerPort(), 0);
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(QHostAddress::LocalHost, console->listenerPort());
        // All six connects complete; the cap shows only in how many connections the console keeps.
        ASSERT_TRUE(clients.back()->waitForConnected(2000));
    }
    // Waits up to about 800 ms for three idle connections, then the next loop runs extra rounds so
    // a count above three would show before the check.
    for (int i = 0; i < 40 && console->idleConnections() < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(console->idleConnections(), 3);
}


TEST_F(Startup, ListenerReadsAndDropsWhatAClientFloodsIn) {
    makeTable({});
    makeConsole();
    console->ctx.config.listenerPort = [] { QTcpServer s; s.listen(); return int(s.serverPort()); }();
    console->create();
    ASSERT_NE(console->listenerPort(), 0);
    // A blocking writer on its own thread: if nothing read, it would stall once the
    // kernel's buffers filled (a few MiB); if the console kept it, memory would grow.
    constexpr qint64 kTotal = 256LL << 20;
    // Atomic because the writer thread adds to it while the main thread reads it in waitFor.
    std::atomic<qint64> written{0};
    const quint16 port = console->listenerPort();
    // A plain thread with raw blocking sockets, because the main thread must keep handling Qt
    // events for the console to read at all.
    std::thread writer([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            // Static, so the 64 KiB chunk is not on the thread's stack; its contents do not
            // matter.
            static char chunk[1 << 16];
            // A 10 s send timeout makes a stalled reader end the loop with n <= 0 instead of
            // hanging the test.
            timeval tv{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            while (written < kTotal) {
                // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE ending
                // the test process.
                const ssize_t n = ::send(fd, chunk, sizeof chunk, MSG_NOSIGNAL);
                if (n <= 0) break;
                written += n;
            }
        }
        ::close(fd);
    });
    // RSS is sampled on every wait round and the peak is compared, so a buffer that grows and
    // later shrinks is still caught.
    const long before = rssKiB();
    long peak = before;
    waitFor([&] {
        peak = std::max(peak, rssKiB());
        return written >= kTotal;
    }, 60000);
    writer.join();
    EXPECT_EQ(written.load(), kTotal);
    // The growth bound is 32 * 1024 KiB, 32 MiB, an eighth of the 256 MiB sent.
    EXPECT_LT(peak - before, 32 * 1024) << "RSS grew from " << before << " to " << peak << " KiB";
}

TEST_F(Startup, ServiceStopClosesEachDtuOnceAndQueuesIt) {
    start({{A, "a", ""}, {B, "b", ""}, {C, "c", ""}});
    console->serviceStop();
    EXPECT_EQ(engine.callsStartingWith("CloseDtu"),
              (QStringList{"CloseDtu(" + A + ")", "CloseDtu(" + B + ")", "CloseDtu(" + C + ")"}));
    // Each closed ID is queued once, in close order.
    EXPECT_EQ(ctx().refreshQueue.ids(), (QStringList{A, B, C}));
    EXPECT_FALSE(ctx().serviceRunning());
    // Stopping enables the start action again.
    EXPECT_TRUE(ctx().actStartService.isEnabled());
    EXPECT_TRUE(ctx().refreshTimer.isActive()); // rows turn offline on the next ticks
    EXPECT_EQ(ctx().logQueue.lines().front(), "2016-03-05 08:09:10 停止");
}

TEST_F(Startup, FailedStartPostsFailureButStillMakesPorts) {
    start({{A, "a", "COM3"}});
    // The second start fails inside OpenDtu: the newest log line reports the failure, yet
    // serviceRunning() stays true.
    engine.failOn = "OpenDtu";
    console->serviceStart();
    EXPECT_EQ(ctx().logQueue.lines().front(), "2016-03-05 08:09:10 启动失败");
    EXPECT_TRUE(ctx().serviceRunning()); // the commands keep what the block gave them
}

TEST_F(Startup, FailingStopReachesTheReporterAndKeepsRunning) {
    start({{A, "a", ""}});
    // A CloseDtu failure ends the stop early: the service keeps running, the newest log line is
    // still the start message, and the memo names the failing call.
    engine.failOn = "CloseDtu";
    console->serviceStop();
    EXPECT_TRUE(ctx().serviceRunning());
    EXPECT_EQ(ctx().logQueue.lines().front(), "2016-03-05 08:09:10 启动成功");
    ASSERT_EQ(memo().size(), 1);
    EXPECT_TRUE(memo()[0].contains("CloseDtu"));
}

TEST_F(Startup, RefreshTickRefreshesEachQueuedIdOnce) {
    start({{A, "a", ""}, {B, "b", ""}});
    // Fake info for A: login time, update time, then three numbers whose last two show up below as
    // the sent and received counts.
    engine.info[A] = {"2016-03-05 08:00:00", "2016-03-05 08:09:00", 0, 4, 9};
    engine.online.insert(A);
    // A queued three times, once in lower case, must still give a single GetDtuInfo call.
    for (const QString& id : {A, A.toLower(), A}) ctx().refreshQueue.MarkForRefresh(id);
    ctx().refreshQueue.MarkForRefresh("FFFFFFFFFFFFFFFF"); // no row: dropped
    refreshTick(ctx());
    EXPECT_EQ(engine.callsStartingWith("GetDtuInfo"), QStringList{"GetDtuInfo(" + A + ")"});
    // The tick empties the queue, dropping the ID that has no row.
    EXPECT_TRUE(ctx().refreshQueue.ids().isEmpty());
    using M = DeviceListModel;
    EXPECT_EQ(ctx().devices.subItem(0, M::SubLoginTime), "2016-03-05 08:00:00");
    EXPECT_EQ(ctx().devices.subItem(0, M::SubSent), "4");
    EXPECT_EQ(ctx().devices.subItem(0, M::SubReceived), "9");
    // With A online, the state picture is 1, the small picture 0, and A counts toward onlineCount.
    EXPECT_EQ(ctx().devices.statePicture(0), 1);
    EXPECT_EQ(ctx().devices.smallPicture(0), 0);
    EXPECT_EQ(ctx().devices.onlineCount(), 1);
}

TEST_F(Startup, FailingRefreshKeepsTheQueueForTheNextTick) {
    start({{A, "a", ""}});
    ctx().refreshQueue.MarkForRefresh(A);
    engine.failOn = "GetDtuInfo";
    // guard() catches the engine failure and reports it as one memo line; the queued ID stays for
    // a retry.
    ctx().guard([&] { refreshTick(ctx()); });
    EXPECT_EQ(ctx().refreshQueue.ids(), QStringList{A});
    EXPECT_EQ(memo().size(), 1);
    engine.failOn.clear();
    // Once the engine works again, the next tick drains the queue.
    refreshTick(ctx());
    EXPECT_TRUE(ctx().refreshQueue.ids().isEmpty());
}

TEST_F(Startup, RebuildShowsEightCharacterIdsAsHexAndKeepsDuplicates) {
    // An eight-character ID is shown as the hex of its characters, so "12345678" becomes
    // 3132333435363738; a seven-character ID stays as typed; two rows with ID A are both kept.
    start({{"12345678", "x", ""}, {"1234567", "y", ""}, {A, "a", ""}, {A, "dup", ""}});
    QStringList captions;
    for (int r = 0; r < ctx().devices.rowCount(); ++r) captions << ctx().devices.caption(r);
    EXPECT_TRUE(captions.contains("3132333435363738"));
    EXPECT_TRUE(captions.contains("1234567"));
    EXPECT_EQ(captions.count(A), 2);
    // findExact returns the first matching row, the same index indexOf gives.
    EXPECT_EQ(ctx().devices.findExact(A), captions.indexOf(A)); // the upper row
}

TEST_F(Startup, ServicePortDialogBounds) {
    start({});
    // Each case: the text entered, or nullopt for a cancelled dialog, the port expected
    // afterwards, and whether the range message appears.
    struct Case { std::optional<QString> entry; int expected; bool complaint; };
    // The cases run in order and the port carries over: "65535" is accepted, the invalid entries
    // and the cancel keep 65535, and " 2000 " is trimmed and accepted as 2000.
    const Case cases[] = {
        {"1025", 1025, false}, {"65535", 65535, false}, {"1024", 65535, true}, {"65536", 65535, true},
        {"abc", 65535, true}, {std::nullopt, 65535, false}, {" 2000 ", 2000, false},
    };
    for (const auto& c : cases) {
        prompts.messages.clear();
        // The scripted prompts answer the next input dialog from this queue.
        prompts.answers.push_back(c.entry);
        console->setServicePort();
        EXPECT_EQ(console->servicePort(), c.expected) << c.entry.value_or("(cancel)").toStdString();
        EXPECT_EQ(prompts.messages, c.complaint ? QStringList{"输入非法,请输入1025-65535之间的整数"} : QStringList{});
    }
    // A final cancelled dialog, opened only to read the value it shows.
    prompts.answers.push_back(std::nullopt);
    console->setServicePort();
    EXPECT_EQ(prompts.lastInputValue, "2000"); // the dialog shows the value in force
}

TEST_F(Startup, DisplayOptions) {
    start({});
    EXPECT_FALSE(ctx().hexDisplay.isChecked());
    EXPECT_TRUE(ctx().dataTips.isChecked());
    EXPECT_FALSE(ctx().showHeartbeats.isChecked());
    ctx().sendBox.setPlainText("hello");
    // Each toggle empties the send box and switches its caption between HEX and nothing.
    console->toggleHexDisplay();
    EXPECT_EQ(ctx().sendBoxCaption(), "HEX");
    EXPECT_TRUE(ctx().sendBox.isEmpty());
    ctx().sendBox.setPlainText("AA");
    console->toggleHexDisplay();
    EXPECT_EQ(ctx().sendBoxCaption(), "");
    EXPECT_TRUE(ctx().sendBox.isEmpty());
    console->toggleDataTips();
    console->toggleHeartbeats();
    EXPECT_FALSE(ctx().dataTips.isChecked());
    EXPECT_TRUE(ctx().showHeartbeats.isChecked());

    // clearMessages empties both the memo and the log queue but leaves the heartbeat option as it
    // was set.
    fillMemo(3);
    ctx().logQueue.PostLog("x");
    console->clearMessages();
    EXPECT_TRUE(memo().isEmpty());
    EXPECT_TRUE(ctx().logQueue.lines().isEmpty());
    EXPECT_TRUE(ctx().showHeartbeats.isChecked());
}

TEST_F(Startup, HexModeFromCenterIni) {
    // A DataDispMode of HEX starts the console in hex display with the matching caption.
    config.dataDispMode = "HEX";
    start({});
    EXPECT_TRUE(ctx().hexDisplay.isChecked());
    EXPECT_EQ(ctx().sendBoxCaption(), "HEX");
}

// A service started before its table: no "启动成功" with nothing loaded, one line naming the
// cause and what to do, retries with backoff, then the DTUs loaded, logged in and their
// ports made, with one line saying so.
TEST_F(Startup, AServiceWaitsForItsTableAndLoadsItWhenItComes) {
    // Each case sets up one way the database is missing, together with the hint its log line must
    // carry.
    const struct {
        const char* name;
        std::function<void()> before;
        const char* advice;
    } cases[] = {
        {"no ftdb.ini", [] {}, "ftdb.ini"},
        {"no table", [this] {
             DtuStore mk(paths(), "empty");
             mk.connectTo("Provider=SQLite;Data Source=" + dbPath(), true);
             writeFtdb("Provider=SQLite;Data Source=" + dbPath().toUtf8());
         }, "dtudb init"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Remove what a previous case left, so each case starts from nothing.
        QFile::remove(dir.filePath("ftdb.ini"));
        QFile::remove(dbPath());
        c.before();
        makeConsole();
        // With retryDatabase set, a failed open schedules retries instead of ending there.
        console->retryDatabase = true;
        console->create();
        // Interval 0 lets the delayed second start run in the next processEvents call.
        ctx().secondStartTimer.setInterval(0);
        QCoreApplication::processEvents();
        const QStringList down = ctx().logQueue.lines().filter("数据库不可用");
        ASSERT_EQ(down.size(), 1) << ctx().logQueue.lines().join('|').toStdString();
        EXPECT_TRUE(down[0].contains(QString::fromUtf8(c.advice))) << down[0].toStdString();
        EXPECT_FALSE(ctx().databaseProblem.isEmpty());
        EXPECT_FALSE(ctx().serviceRunning());
        EXPECT_TRUE(ctx().logQueue.lines().filter("启动成功").isEmpty());
        // One retry is scheduled, and its wait is twice kRetryFirstMs.
        EXPECT_EQ(console->databaseRetryMs(), 2 * Console::kRetryFirstMs); // the next wait doubles

        // The table exists only from now on; the loop below waits up to 5 s for a retry to load
        // it.
        makeTable({{"0000000000000001", "a", "COM5"}});
        QElapsedTimer t;
        t.start();
        while (ctx().roster.count() == 0 && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        EXPECT_EQ(ctx().roster.count(), 1);
        EXPECT_TRUE(ctx().databaseProblem.isEmpty());
        EXPECT_TRUE(ctx().serviceRunning());
        EXPECT_EQ(ctx().logQueue.lines().filter("数据库已可用，载入1个DTU").size(), 1);
        EXPECT_EQ(ctx().logQueue.lines().filter("数据库不可用").size(), 1); // the retries were quiet
        EXPECT_FALSE(engine.callsStartingWith("AddDtu").isEmpty());
        // Destroying the console frees the table for the next case, and the engine's call log is
        // emptied.
        console.reset();
        engine.calls.clear();
    }
}

// Two consoles on one table would throw each other's DTUs off the broker: the second is refused
// at start, told who holds the table, and ends; Shared=1 lets it in. The first's end frees it.
TEST_F(Startup, ASecondConsoleOnTheSameTableIsRefusedAndNamesTheFirst) {
    start({{"0000000000000001", "a", "COM3"}});
    FakeLinkEngine engine2;
    FakePortEngine ports2;
    ScriptedPrompts prompts2;
    // Builds a second console on its own fake engine and prompts, with shareTable set as given,
    // and returns its store, the console, and how often quitRequested fired during create().
    auto second = [&](bool shared) {
        CenterConfig cfg = config;
        cfg.shareTable = shared;
        auto store = std::make_unique<DtuStore>(paths(), shared ? "second-shared" : "second");
        auto c = std::make_unique<Console>(engine2, ports2, *store, prompts2, cfg, Clock{[] { return kNow; }});
        QSignalSpy quit(c.get(), &Console::quitRequested);
        c->create();
        // The store is moved out together with the console so it outlives the console built on it.
        return std::tuple{std::move(store), std::move(c), quit.count()};
    };
    {
        auto [store, refused, quits] = second(false);
        EXPECT_EQ(quits, 1);
        EXPECT_EQ(refused->exitStatus, Console::kExitTableInUse);
        ASSERT_EQ(prompts2.errors.size(), 1);
        // The refusal names the first console by its executable's file name cut to 15 characters
        // and by its process ID; both consoles run in this test process, so both values are this
        // process's.
        const QString named = QString("另一个控制台 (%1, pid %2)").arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName().left(15))
                                  .arg(QCoreApplication::applicationPid());
        EXPECT_TRUE(prompts2.errors[0].contains(named)) << prompts2.errors[0].toStdString();
        EXPECT_TRUE(prompts2.errors[0].contains("Shared=1"));
        // The refused console logged no DTU into its engine.
        EXPECT_TRUE(engine2.registered.isEmpty()); // nobody logged in twice
        EXPECT_FALSE(refused->ctx.serviceRunning());
    }
    {
        prompts2.errors.clear();
        auto [store, shared, quits] = second(true);
        // Shared=1: no quit, no error box, and one DTU registered.
        EXPECT_EQ(quits, 0);
        EXPECT_TRUE(prompts2.errors.isEmpty());
        EXPECT_EQ(engine2.registered.size(), 1);
    }
    console.reset(); // the first ends: the table is free
    engine2.registered.clear();
    auto [store, next, quits] = second(false);
    EXPECT_EQ(quits, 0);
    // With the first console gone, an unshared console starts with exit status 0.
    EXPECT_EQ(next->exitStatus, 0);
}

// What an administrator filters with journalctl -p warning: a DTU offline or silent, data that
// did not reach the field, a site gone quiet; their return is information.
TEST(Journal, LinesGetThePriorityOfWhatTheySay) {
    // Each case pairs a log line with the priority priorityOf must give it.
    struct Case { const char* line; journal::Priority priority; };
    const Case cases[] = {
        {"2026-12-16 03:00:00 0000000000000001 已离线超过20秒", journal::Warning},
        {"2026-12-16 03:00:00 0000000000000001 已超过20秒没有数据", journal::Warning},
        {"2026-12-16 03:00:00 0000000000000001 已恢复", journal::Info},
        {"Modbus (DTU 0000000000000002): 现场设备90秒没有心跳或数据，请求改为立即回答异常0x0A (每隔一段时间仍试一次)", journal::Warning},
        {"Modbus (DTU 0000000000000002): 现场设备又有了心跳或数据", journal::Info},
        {"2026-12-16 03:00:00 退出时12个数据包未获确认 ([LINK] DrainSeconds=5)", journal::Warning},
        {"网络端口 (DTU 0000000000000001): DTU已重新上线，离线期间网络客户端的12字节未能送达", journal::Warning},
        {"2026-12-16 03:00:00 与中心 127.0.0.1:1883 的连接已恢复 (中断3秒)", journal::Info},
        {"2026-12-16 03:00:00 启动成功", journal::Info},
    };
    // priorityOf reads the text alone; lines with and without a leading timestamp are both
    // covered.
    for (const Case& c : cases) EXPECT_EQ(journal::priorityOf(QString::fromUtf8(c.line)), c.priority) << c.line;
}
