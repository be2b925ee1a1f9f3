// Port creation and the port-to-DTU path, roster commands, the dialogs and the exit paths.
#include "support/consolefixture.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlQuery>
#include <functional>
#include <future>
#include <thread>

using namespace dtu;
using namespace dtu::test;
using M = DeviceListModel;

namespace {
// Three 16-character DTU IDs that differ only in the last digit; 16 is the length the add and edit
// dialogs require, as the "DTUID必须为16位" cases below show.
const QString A = "0000000000000001", B = "0000000000000002", C = "0000000000000003";
}

// Each test calls start() with a roster of {id, name, port} records; ctx(), ports, engine, prompts
// and memo() are how the tests look at the running console, the ports made, the engine's recorded
// calls, the prompts shown and the memo lines.
class Commands : public ConsoleFixture {};

TEST_F(Commands, PortCreationPass) {
    ports.system = {"COM1"};
    // Records 0 and 1 share COM5, so only record 0 makes it. COM1 is already in ports.system, so
    // record 2 finds it existing. Record 3 has no port and keeps an empty state. Record 4's "com5"
    // differs from "COM5" only in case and is made as a port of its own.
    start({{A, "a", "COM5"}, {B, "b", "COM5"}, {C, "c", "COM1"}, {"0000000000000004", "d", ""},
           {"0000000000000005", "e", "com5"}});
    auto state = [&](int i) { return ctx().roster.at(i).portState; };
    EXPECT_EQ(state(0), "串口创建成功！");
    EXPECT_TRUE(ctx().roster.at(0).portOpen);
    EXPECT_EQ(state(1), "串口已经存在");
    EXPECT_EQ(state(2), "串口已经存在");
    EXPECT_EQ(state(3), "");
    EXPECT_EQ(state(4), "串口创建成功！"); // letter case counts
    EXPECT_EQ(ctx().devices.subItem(0, M::SubPortState), "串口创建成功！");
    EXPECT_EQ(ctx().devices.subItem(1, M::SubPortState), "串口已经存在");

    // The count is taken after the first pass, so the second createPorts can be shown to make
    // nothing new.
    const int made = static_cast<int>(ports.made.size());
    console->portControl.createPorts(); // again: open records skipped, others checked again
    EXPECT_EQ(ports.made.size(), made);

    // A reset removes the ports: the rows say so and the next pass makes them again.
    console->portControl.resetPorts();
    // ports.made[0] is the instance made before any record's port; the reset reaches it once, and
    // the rows of records that had a port show the reset state while record 3 stays empty.
    EXPECT_EQ(ports.made[0]->resets, 1);
    EXPECT_FALSE(ctx().roster.at(0).portOpen);
    EXPECT_EQ(state(0), "串口已复位");
    EXPECT_EQ(ctx().devices.subItem(0, M::SubPortState), "串口已复位");
    EXPECT_EQ(state(3), "");
    console->portControl.createPorts();
    // Two ports are made again, record 0's COM5 and record 4's com5; record 1 still finds COM5
    // existing because record 0 made it earlier in the same pass.
    EXPECT_EQ(ports.made.size(), made + 2);
    EXPECT_EQ(state(0), "串口创建成功！");
    EXPECT_TRUE(ctx().roster.at(0).portOpen);
    EXPECT_EQ(state(1), "串口已经存在");
    EXPECT_EQ(state(4), "串口创建成功！");
}

TEST_F(Commands, AnUnsafePortsFolderIsSaidOnceAndNoPortIsMadeInIt) {
    // Setting folderTrouble before start makes the factory report the ports folder as unusable, so
    // records whose port is a plain name fail.
    ports.folderTrouble = "串口目录 /tmp/dtuconsole-0/ports 不可用: dtuconsole-0 属于另一用户 (uid 65534)，不在其中创建串口";
    start({{A, "a", "COM3"}, {B, "b", "COM4"}, {C, "c", "/srv/ports/C"}});
    EXPECT_EQ(ctx().roster.at(0).portState, "串口创建失败");
    EXPECT_EQ(ctx().roster.at(1).portState, "串口创建失败");
    EXPECT_EQ(ctx().roster.at(2).portState, "串口创建成功！"); // a path of its own is not in that folder
    ASSERT_EQ(ports.made.size(), 2); // the bus instance and C's: none for the folder
    // Two records fail, yet memo gets a single line, so the folder trouble is reported once per
    // pass and not once per record; the run log holds it once too.
    ASSERT_EQ(memo().size(), 1);
    EXPECT_TRUE(memo()[0].endsWith(ports.folderTrouble));
    EXPECT_EQ(ctx().logQueue.lines().filter("不可用").size(), 1);
}

TEST_F(Commands, RefusedPortIsReportedAndOthersStillGetTheirs) {
    ports.configure = [](FakePort& p) { p.createResult = p.name.isEmpty(); };
    int n = 0;
    // configure runs for each port made, in order. Since made[0] is the bus port, counter value 1
    // is A's port, which is refused, while B's (value 2) is created.
    ports.configure = [&n](FakePort& p) { p.createResult = (n++ != 1); }; // busPort, then A's refused
    start({{A, "a", "COM3"}, {B, "b", "COM4"}});
    EXPECT_EQ(ctx().roster.at(0).portState, "串口创建失败");
    EXPECT_FALSE(ctx().roster.at(0).portOpen);
    EXPECT_EQ(ctx().roster.at(1).portState, "串口创建成功！");
    bool logged = false;
    // The check passes if any one log line holds the state text, A's ID and "refused" together.
    for (const QString& l : ctx().logQueue.lines()) logged |= l.contains("串口创建失败") && l.contains(A) && l.contains("refused");
    EXPECT_TRUE(logged);
}

TEST_F(Commands, PortBytesFanOutToEveryDtuOfThePort) {
    // A and B share COM5 and C has COM6; made[1] is therefore the COM5 port, made right after the
    // bus port.
    start({{A, "a", "COM5"}, {B, "b", "COM5"}, {C, "c", "COM6"}});
    // All three are marked online so every IsOnline check passes and each send goes through.
    for (const QString& id : {A, B, C}) engine.online.insert(id);
    FakePort* com5 = ports.made[1];
    com5->toRead = "0123456789";
    engine.calls.clear();
    // The ten bytes are read from com5 and handed to each DTU on that port in roster order, with
    // send mode 0 set before the IsOnline check and send, and mode 2 after; C on COM6 gets
    // nothing.
    console->portControl.onPortData(com5, 10);
    EXPECT_EQ(engine.calls, (QStringList{"SetSendMode(0)", "IsOnline(" + A + ")", "SendData(" + A + ")", "SetSendMode(2)",
                                         "SetSendMode(0)", "IsOnline(" + B + ")", "SendData(" + B + ")", "SetSendMode(2)"}));
    EXPECT_EQ(engine.sent[0].second, "0123456789");
    EXPECT_EQ(ctx().devices.subItem(0, M::SubSent), "0"); // not counted in any row

    engine.calls.clear();
    // A zero byte count or a null port returns before any engine call.
    console->portControl.onPortData(com5, 0);
    console->portControl.onPortData(nullptr, 5);
    EXPECT_TRUE(engine.calls.isEmpty());

    // After an edit moves the owner to COM6 its open port forwards to COM6's DTUs.
    ctx().roster.setPortName(0, "COM6");
    // com5 was made by record A; the fan-out follows A's current port name, so after the edit the
    // bytes reach A and C and no longer B.
    com5->toRead = "x";
    engine.sent.clear();
    console->portControl.onPortData(com5, 1);
    ASSERT_EQ(engine.sent.size(), 2);
    EXPECT_EQ(engine.sent[0].first, A);
    EXPECT_EQ(engine.sent[1].first, C);
}

TEST_F(Commands, RosterCommandsNeedASelection) {
    // With nothing selected, each command stops at a prompt and calls nothing on the engine;
    // clearStatistics shows the same prompt as closeSelected, and editSelected gives no ID.
    start({{A, "a", ""}});
    auto& rc = console->rosterCommands;
    rc.deleteSelected();
    rc.closeSelected();
    rc.clearStatistics();
    EXPECT_FALSE(rc.editSelected());
    EXPECT_EQ(prompts.messages, (QStringList{"请先选中要删除的DTU", "请先选中要关闭的DTU", "请先选中要关闭的DTU"}));
    EXPECT_TRUE(engine.callsStartingWith("RemoveDtu").isEmpty());
    EXPECT_TRUE(engine.callsStartingWith("CloseDtu").isEmpty());
}

TEST_F(Commands, DeleteCloseClearReload) {
    start({{A, "a", ""}, {B, "b", ""}, {C, "c", ""}});
    auto& rc = console->rosterCommands;
    // Rows 0 and 2 are selected; editSelected returns the first selected ID, A.
    select(0);
    select(2);
    EXPECT_EQ(rc.editSelected(), A);
    ctx().devices.setSubItem(0, M::SubSent, "9");
    // clearStatistics sets both the sent and the received cell of a selected row back to "0".
    rc.clearStatistics();
    EXPECT_EQ(ctx().devices.subItem(0, M::SubSent), "0");
    EXPECT_EQ(ctx().devices.subItem(0, M::SubReceived), "0");

    rc.closeSelected();
    EXPECT_EQ(engine.callsStartingWith("CloseDtu"), (QStringList{"CloseDtu(" + A + ")", "CloseDtu(" + C + ")"}));
    select(0);
    select(2);
    rc.deleteSelected();
    EXPECT_EQ(engine.callsStartingWith("RemoveDtu"), (QStringList{"RemoveDtu(" + A + ")", "RemoveDtu(" + C + ")"}));
    // deleteSelected removes the selected rows from the device list, so the remaining row 0 is B.
    ASSERT_EQ(ctx().devices.rowCount(), 1);
    EXPECT_EQ(ctx().devices.caption(0), B);
    EXPECT_EQ(ctx().roster.count(), 3); // the roster keeps deleted DTUs until exit

    engine.calls.clear();
    // closeAll works from the rows left in the list, so only B is closed and the deleted A and C
    // are not closed again.
    rc.closeAll();
    EXPECT_EQ(engine.callsStartingWith("CloseDtu"), QStringList{"CloseDtu(" + B + ")"});
    rc.reloadDtus();
    EXPECT_EQ(ctx().devices.rowCount(), 1);
}

TEST_F(Commands, AddDialogValidationAndSteps) {
    start({{A, "a", ""}});
    auto& rc = console->rosterCommands;
    // Each bad case must yield exactly one message. The first has both a short ID and a short
    // password, so the ID check comes first; the third reuses A's ID to reach the duplicate check.
    struct Case { QString id, pw; QString message; };
    const Case bad[] = {
        {"000000000000001", "12345", "DTUID必须为16位"}, // ID first when both are wrong
        {"0000000000000009", "12345", "DTU登录密码必须为6位"},
        {A.toLower(), "123456", "DTUID重复！"},
    };
    for (const auto& c : bad) {
        prompts.messages.clear();
        DtuFields f{c.id, c.pw, "n", "s", "COM7"};
        EXPECT_FALSE(rc.confirmAdd(f));
        EXPECT_EQ(prompts.messages, QStringList{c.message});
        // A refused add leaves the fields as they were, so the user can correct them.
        EXPECT_EQ(f.id, c.id);
    }
    EXPECT_TRUE(engine.callsStartingWith("AddDtu").isEmpty());

    DtuFields f{"0000000000000009", "654321", "新泵站", "139", "COM7"};
    ASSERT_TRUE(rc.confirmAdd(f));
    // AddDtu gets only the ID and password; the name, phone number and port go to the roster, the
    // list and the table.
    EXPECT_EQ(engine.callsStartingWith("AddDtu"), QStringList{"AddDtu(0000000000000009,654321)"});
    EXPECT_EQ(ctx().roster.count(), 2);
    EXPECT_EQ(ctx().roster.at(1).portName, "COM7");
    // After a successful add, the ID and password are cleared while the other fields stay filled.
    EXPECT_EQ(f.id, "");
    EXPECT_EQ(f.password, "");
    EXPECT_EQ(f.name, "新泵站"); // kept for the next DTU
    EXPECT_EQ(ctx().devices.rowCount(), 2);
    EXPECT_EQ(dm->findRow("0000000000000009")->teleno, "139");
}

TEST_F(Commands, FailedTableWriteIsShownNotDropped) {
    start({{A, "a", ""}});
    // Dropping dtuinfo under the running console makes the table write inside confirmAdd fail.
    QSqlQuery(dm->database()).exec("drop table dtuinfo");
    DtuFields f{"0000000000000009", "654321", "x", "", "COM7"};
    // The failing write must end as exactly one error prompt naming the DTU, while the engine
    // registration and the roster entry still stand.
    ctx().guard([&] { console->rosterCommands.confirmAdd(f); });
    ASSERT_EQ(prompts.errors.size(), 1);
    EXPECT_TRUE(prompts.errors[0].contains("0000000000000009"));
    EXPECT_TRUE(engine.callsStartingWith("AddDtu").size() == 1); // registered all the same
    EXPECT_EQ(ctx().roster.count(), 2);
}

TEST_F(Commands, EditDialogReloadsAndReregisters) {
    start({{A, "a", "COM3"}});
    auto& rc = console->rosterCommands;
    DtuFields f{A, "", "", "", ""};
    // loadForEdit fills the other fields from the stored record with f.id; start() gave this
    // record the password 123456.
    rc.loadForEdit(f);
    EXPECT_EQ(f.password, "123456");
    EXPECT_EQ(f.name, "a");
    EXPECT_EQ(f.port, "COM3");
    f.password = "abcdef";
    f.port = "COM8";
    engine.calls.clear();
    ASSERT_TRUE(rc.confirmEdit(f));
    // An edit re-registers the DTU in this order: remove, add with the new password, then open.
    EXPECT_EQ(engine.calls.mid(0, 3), (QStringList{"RemoveDtu(" + A + ")", "AddDtu(" + A + ",abcdef)", "OpenDtu(" + A + ")"}));
    EXPECT_EQ(ctx().roster.at(0).portName, "COM8");
    EXPECT_TRUE(ctx().roster.at(0).portOpen); // the open port stays as it was
    // The table row also gets the new port and password.
    EXPECT_EQ(dm->findRow(A)->vcomport, "COM8");
    EXPECT_EQ(dm->findRow(A)->password, "abcdef");

    DtuFields shortId{"123", "abcdef", "", "", ""};
    prompts.messages.clear();
    // The edit dialog applies the same 16-character ID check as the add dialog.
    EXPECT_FALSE(rc.confirmEdit(shortId));
    EXPECT_EQ(prompts.messages, QStringList{"DTUID必须为16位"});
}

TEST_F(Commands, ExitRefusedWhileRunning) {
    start({{A, "a", "COM3"}});
    QSignalSpy quit(console.get(), &Console::quitRequested);
    QSignalSpy hide(console.get(), &Console::hideWindowRequested);
    // While the service runs, both exit paths only prompt. closeWindow is refused but hides the
    // window, no port is deleted and the refresh timer keeps running.
    console->exitFromMenu();
    console->exitFromTray();
    EXPECT_EQ(prompts.messages, (QStringList{"请先停止服务，才能退出", "请先停止服务，才能退出"}));
    EXPECT_FALSE(console->closeWindow());
    EXPECT_EQ(hide.count(), 1);
    EXPECT_EQ(quit.count(), 0);
    EXPECT_EQ(ports.made[1]->deletes, 0);
    EXPECT_TRUE(ctx().refreshTimer.isActive());
}

TEST_F(Commands, ExitAfterStopTearsPortsDownOnce) {
    start({{A, "a", "COM5"}, {B, "b", "COM5"}});
    // The service is stopped first because exiting while it runs is refused.
    console->serviceStop();
    QSignalSpy quit(console.get(), &Console::quitRequested);
    FakePort* com5 = ports.made[1];
    // A menu exit deletes the shared COM5 port once even though two records use it, resets the bus
    // port, empties the roster and then requests quit.
    console->exitFromMenu();
    EXPECT_EQ(com5->deletes, 1);
    EXPECT_EQ(ports.made[0]->resets, 1);
    EXPECT_EQ(ctx().roster.count(), 0);
    EXPECT_EQ(quit.count(), 1);
}

TEST_F(Commands, TrayExitSkipsTeardownAndFormCloseStopsTheTimer) {
    start({{A, "a", "COM5"}});
    console->serviceStop();
    QSignalSpy quit(console.get(), &Console::quitRequested);
    // A tray exit requests quit at once without deleting or resetting ports. The later closeWindow
    // stops the timer, deletes com5 and requests quit a second time.
    console->exitFromTray();
    EXPECT_EQ(quit.count(), 1);
    EXPECT_EQ(ports.made[1]->deletes, 0);
    EXPECT_EQ(ports.made[0]->resets, 0);
    EXPECT_TRUE(console->closeWindow());
    EXPECT_FALSE(ctx().refreshTimer.isActive());
    EXPECT_EQ(ports.made[1]->deletes, 1);
    EXPECT_EQ(quit.count(), 2); // a closed window with the service stopped ends the program
}

// The end while the history's database hangs: the writer is given up after its wait, and the
// line saying what it could not write reaches the run log, which still exists then.
TEST_F(Commands, TheEndWhileTheHistoryHangsSaysWhatWasNotWritten) {
    // An event sink whose write blocks for good on a future that is never set.
    struct HangingSink : EventSink {
        std::shared_ptr<std::promise<void>> never; // nobody keeps its promise: the write hangs
        void open() override {}
        void write(const std::vector<DtuEvent>&) override { never->get_future().wait(); }
        int prune(const QDateTime&) override { return 0; }
        void close() override {}
    };
    start({{A, "a", "COM3"}});
    // Left hanging when the test ends, as the process would leave it: never freed.
    auto* never = new std::shared_ptr<std::promise<void>>(std::make_shared<std::promise<void>>());
    HistoryOptions o;
    // A 10 ms flush makes the writer pick up the login event quickly and block in the sink.
    o.flushMs = 10;
    ctx().history.start([never] {
        auto s = std::make_unique<HangingSink>();
        s->never = *never;
        return s;
    }, o);
    ctx().history.record(A, "login");
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // taken by the writer, which hangs in it
    // This event queues behind the blocked write, so it is the one that cannot be written.
    ctx().history.record(A, "close", "停止服务");
    QStringList said;
    QObject receiver;
    // The listener is attached only now, so `said` collects what the console's destruction posts.
    QObject::connect(&ctx().logQueue, &LogQueue::posted, &receiver, [&](const QString& l) { said << l; });
    // Destroying the console ends the history: after its wait it gives the writer up and posts
    // exactly one line counting the unwritten events.
    console.reset();
    EXPECT_EQ(said.filter("条事件未能写入").size(), 1) << said.join('\n').toStdString();
}

TEST_F(Commands, FailingDeletePortKeepsTheProgramOpen) {
    start({{A, "a", "COM5"}, {B, "b", "COM6"}});
    console->serviceStop();
    // made[1] is A's COM5 port; its delete is made to fail.
    ports.made[1]->failDelete = true;
    QSignalSpy quit(console.get(), &Console::quitRequested);
    // Teardown stops at the first failed delete. No quit is requested, B's COM6 port keeps its
    // object, the roster stays whole and the failure goes once to memo.
    console->exitFromMenu();
    EXPECT_EQ(quit.count(), 0);
    EXPECT_EQ(ports.made[2]->deletes, 0); // records after the failing one keep their ports
    EXPECT_EQ(ctx().roster.count(), 2);
    ASSERT_EQ(memo().size(), 1);
    EXPECT_TRUE(memo()[0].contains("delete failed"));
}

TEST_F(Commands, SignalShutdownClosesEverythingInOrder) {
    start({{A, "a", "COM5"}, {B, "b", ""}});
    QSignalSpy quit(console.get(), &Console::quitRequested);
    // shutdownForSignal runs without an earlier serviceStop: it stops the service, closes every
    // DTU at least once, deletes the COM5 port and requests quit.
    console->shutdownForSignal();
    EXPECT_FALSE(ctx().serviceRunning());
    EXPECT_GE(engine.callsStartingWith("CloseDtu(" + A).size(), 1);
    EXPECT_GE(engine.callsStartingWith("CloseDtu(" + B).size(), 1);
    EXPECT_EQ(ports.made[1]->deletes, 1);
    EXPECT_EQ(quit.count(), 1);
}

// A reload touches only what changed in the table: a DTU that stayed keeps its session
// and its port; settings that cannot change live are named.
TEST_F(Commands, ReloadAppliesOnlyWhatChanged) {
    const QString D = "0000000000000004", E = "0000000000000005";
    // Truncating means a shorter text leaves no tail of the old file behind.
    const auto writeCenter = [&](const QByteArray& text) {
        QFile f(dir.filePath("center.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    };
    writeCenter("[LINK]\nHost=127.0.0.1\n[ALARM]\nSilent=30m\n");
    config = ReadCenterConfig(paths());
    start({{A, "a", "COM1"}, {B, "b", "COM2"}, {C, "c", "COM3"}, {E, "e", "COM5"}});
    ctx().guard([&] { console->serviceStart(); });
    ASSERT_TRUE(ctx().serviceRunning());
    // made holds the bus port followed by COM1, COM2, COM3 and COM5 (indices 0 to 4), so size
    // minus 3 is index 2, COM2. QPointer turns null once that port object is deleted.
    QPointer<FakePort> portOfB = ports.made.value(ports.made.size() - 3); // COM2
    ASSERT_TRUE(portOfB && portOfB->name == "COM2");
    const int madeBefore = static_cast<int>(ports.made.size());
    engine.calls.clear();

    {
        // A second store connection changes the table as an outside edit would: B is removed, D is
        // added on COM4, C gets a new password and E moves to COM6.
        DtuStore edit(paths(), "editor");
        edit.connectTo("Provider=SQLite;Data Source=" + dbPath(), false);
        edit.deleteRows(B);
        edit.appendRow({D, "654321", "d", "", "COM4", 0, kNow});
        ASSERT_TRUE(edit.updateRow(C, {C, "999999", "c", "", "COM3", 0, {}}));
        ASSERT_TRUE(edit.updateRow(E, {E, "123456", "e", "", "COM6", 0, {}}));
    }
    writeCenter("[LINK]\nHost=10.0.0.9\n[ALARM]\nSilent=10m\n");
    const QString line = console->reload();

    // Worked case: D is added, B is removed, C and E are changed, and A, C, D and E make a total
    // of 4.
    EXPECT_TRUE(line.contains(QString::fromUtf8("+1 (%1) \u22121 (%2) ~2 (%3, %4)，共4个DTU").arg(D, B, C, E))) << line.toStdString();
    // Only B is closed. C is removed and opened again for its password change. E, whose only
    // change is its port, is neither removed nor opened.
    EXPECT_EQ(engine.callsStartingWith("CloseDtu"), QStringList{"CloseDtu(" + B + ")"});
    EXPECT_EQ(engine.callsStartingWith("RemoveDtu"), (QStringList{"RemoveDtu(" + B + ")", "RemoveDtu(" + C + ")"}));
    EXPECT_EQ(engine.callsStartingWith("OpenDtu"), (QStringList{"OpenDtu(" + C + ")", "OpenDtu(" + D + ")"}));
    const QRegularExpression changesSession("^(Open|Close|Remove|Add)Dtu");
    // A is unchanged, so no open, close, remove or add call may name it.
    for (const QString& call : engine.calls.filter(changesSession)) EXPECT_FALSE(call.contains(A)) << call.toStdString();
    // B's COM2 port object is deleted, and the name disappears from the system port list.
    EXPECT_TRUE(portOfB.isNull()); // let go
    EXPECT_FALSE(ports.systemPorts().contains("COM2"));
    QStringList madeNow;
    for (qsizetype i = madeBefore; i < ports.made.size(); ++i)
        if (ports.made[i] && ports.made[i]->created) madeNow << ports.made[i]->name;
    madeNow.sort();
    EXPECT_EQ(madeNow, (QStringList{"COM4", "COM6"})); // the moved port and the new DTU's
    EXPECT_TRUE(ctx().roster.positionsOfId(B).isEmpty());
    EXPECT_EQ(ctx().devices.rowCount(), 4);
    // The alarm silence is applied live, with 10m becoming 600 seconds; the LINK/Host change is
    // only logged as needing a restart.
    EXPECT_EQ(ctx().config.silentSeconds, 600); // live
    const QStringList log = ctx().logQueue.lines();
    EXPECT_TRUE(log.filter(QString::fromUtf8("需要重启才能生效: LINK/Host")).size() == 1) << log.join('\n').toStdString();

    // Nothing changed: nothing is touched, and the line says so.
    engine.calls.clear();
    // A second reload with nothing new reports zeros and makes no session call.
    EXPECT_TRUE(console->reload().contains(QString::fromUtf8("+0 \u22120 ~0，共4个DTU")));
    EXPECT_TRUE(engine.calls.filter(changesSession).isEmpty()) << engine.calls.join(' ').toStdString();

    // A table that cannot be read keeps what runs.
    {
        DtuStore drop(paths(), "dropper");
        drop.connectTo("Provider=SQLite;Data Source=" + dbPath(), false);
        // Dropping the table over another connection makes the next read fail; reload reports the
        // failure and keeps all four rows and their sessions.
        QSqlQuery(drop.database()).exec("DROP TABLE dtuinfo");
    }
    engine.calls.clear();
    EXPECT_TRUE(console->reload().contains(QString::fromUtf8("重新载入失败")));
    EXPECT_TRUE(engine.calls.filter(QRegularExpression("^(Close|Remove)Dtu")).isEmpty());
    EXPECT_EQ(ctx().devices.rowCount(), 4);
}

// A center.ini caught gone or half written is not a wish to drop every setting: the running
// ones stay, the line says why, and the file is compared again once it reads.
TEST_F(Commands, ReloadKeepsTheSettingsWhileCenterIniCannotBeRead) {
    const QString file = dir.filePath("center.ini");
    const auto writeCenter = [&](const QByteArray& text) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    };
    struct Case {
        const char* name;
        std::function<void()> spoil;
        const char* why;
    };
    // Each case spoils center.ini in a different way and names the reason the log must give.
    const std::vector<Case> cases = {
        {"removed", [&] { QFile::remove(file); }, "不存在"},
        {"emptied", [&] { writeCenter(""); }, "是空文件"},
    };
    // New lines go to the front, so the lines added since a count taken earlier are the first
    // (size minus before) entries.
    const auto linesSince = [&](qsizetype before) { // the run log keeps the newest first
        return ctx().logQueue.lines().mid(0, ctx().logQueue.lines().size() - before);
    };
    writeCenter("[LINK]\nHost=127.0.0.1\n[ALARM]\nSilent=10m\n");
    config = ReadCenterConfig(paths());
    start({{A, "a", "COM1"}});
    ASSERT_EQ(ctx().config.silentSeconds, 600);
    // For each case, reload must log one unreadable line with its reason and no restart notice,
    // and the 600-second silence must stay. Once the same content is written back, a reload logs
    // neither line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        const qsizetype logged = ctx().logQueue.lines().size();
        console->reload();
        const QStringList log = linesSince(logged);
        EXPECT_EQ(log.filter(QString::fromUtf8("center.ini 无法读取")).size(), 1) << log.join('\n').toStdString();
        EXPECT_EQ(log.filter(QString::fromUtf8(c.why)).size(), 1) << log.join('\n').toStdString();
        EXPECT_TRUE(log.filter(QString::fromUtf8("需要重启")).isEmpty()) << log.join('\n').toStdString();
        EXPECT_EQ(ctx().config.silentSeconds, 600);

        writeCenter("[LINK]\nHost=127.0.0.1\n[ALARM]\nSilent=10m\n");
        const qsizetype before = ctx().logQueue.lines().size();
        console->reload();
        EXPECT_TRUE(linesSince(before).filter(QRegularExpression(QString::fromUtf8("无法读取|需要重启"))).isEmpty());
    }
    // A real change after the failures still applies, with 5m giving 300 seconds, so the
    // comparison picks up again once the file reads.
    writeCenter("[LINK]\nHost=127.0.0.1\n[ALARM]\nSilent=5m\n");
    console->reload();
    EXPECT_EQ(ctx().config.silentSeconds, 300);
}
