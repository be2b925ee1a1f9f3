// The network ports' engine: Telnet/RFC 2217 negotiation and escaping, RTU framing, the
// listeners' configuration, and the listeners themselves on loopback with the field played by
// the test (raw fan-out, client cap, idle, the Modbus gateway's order, timeout and drops).
#include "core/config.h"
#include "engines/netport/netlistener.h"
#include "engines/netport/netports.h"
#include "engines/netport/rtuframe.h"
#include "engines/netport/telnet.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace dtu;

namespace {
// Telnet command bytes as RFC 854 numbers them: IAC starts a command, SB and SE bracket a
// subnegotiation, and WILL, WONT, DO and DONT negotiate an option.
constexpr unsigned IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;

// Binding port 0 on loopback has the system pick a free port; it is read and freed again as the
// server goes out of scope, so the listener under test can bind it.
quint16 FreePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}
} // namespace

TEST(Telnet, DataAndCommandsAreSeparatedWhateverTheReadBoundaries) {
    // Data with a doubled IAC, an option, a baud rate request, more data: fed whole and
    // byte by byte, the same data and the same answers come out.
    const QByteArray in = QByteArray("ab") + Bytes({IAC, IAC, 0x00, 0x0D, 0x0A}) + Bytes({IAC, WILL, 0}) +
                          Bytes({IAC, SB, 44, 1, 0, 0, 0x4B, 0, IAC, SE}) + QByteArray("z");
    // The doubled IAC comes out as one 0xFF; the WILL and the subnegotiation are taken out of the
    // data entirely.
    const QByteArray wantData = QByteArray("ab") + Bytes({0xFF, 0x00, 0x0D, 0x0A}) + QByteArray("z");
    // WILL BINARY was asked for: no answer; the first COM port command: its answer, then the modem lines
    const QByteArray wantReply = Bytes({IAC, SB, 44, 101, 0, 0, 0x4B, 0, IAC, SE}) + Bytes({IAC, SB, 44, 107, 0xB0, IAC, SE});
    // The whole input, one byte and three bytes at a time: the smaller chunks split IAC sequences
    // and subnegotiations across calls, so the session must keep its parse state between feeds.
    for (int chunk : {static_cast<int>(in.size()), 1, 3}) {
        Rfc2217Session s;
        // The greeting's bytes are not checked here; it is called so the session has made its
        // offers before the client's bytes arrive, as a server would.
        s.greeting();
        QByteArray data, reply;
        // feed appends the data meant for the field and the reply meant for the client to the two
        // arrays it is given.
        for (int i = 0; i < in.size(); i += chunk) s.feed(in.mid(i, chunk), data, reply);
        EXPECT_EQ(data.toHex(), wantData.toHex()) << "chunk " << chunk;
        EXPECT_EQ(reply.toHex(), wantReply.toHex()) << "chunk " << chunk;
        EXPECT_EQ(s.baudRate(), 19200u);
    }
}

TEST(Telnet, OptionsAreAnsweredOnceAndUnknownOnesRefused) {
    Rfc2217Session s;
    // The greeting offers and asks for BINARY (0) and option 3 both ways, and asks the client to
    // take up COM-PORT (44).
    EXPECT_EQ(s.greeting().toHex(), Bytes({IAC, WILL, 0, IAC, WILL, 3, IAC, DO, 0, IAC, DO, 3, IAC, DO, 44}).toHex());
    struct Case { QByteArray in, reply; const char* what; };
    const Case cases[] = {
        {Bytes({IAC, DO, 0}), {}, "DO BINARY after our WILL: agreed already"},
        {Bytes({IAC, DO, 0}), {}, "asked again: still no answer (no loop)"},
        {Bytes({IAC, DO, 1}), Bytes({IAC, WONT, 1}), "DO ECHO: refused"},
        {Bytes({IAC, DO, 1}), {}, "refused once only"},
        {Bytes({IAC, WILL, 24}), Bytes({IAC, DONT, 24}), "WILL TERMINAL-TYPE: refused"},
        {Bytes({IAC, WONT, 44}), {}, "WONT needs no answer"},
        {Bytes({IAC, 246}), {}, "AYT and the like: nothing"},
    };
    // One session runs through all cases, so an option agreed or refused once stays settled and is
    // not answered again.
    for (const Case& c : cases) {
        QByteArray data, reply;
        s.feed(c.in, data, reply);
        EXPECT_EQ(reply.toHex(), c.reply.toHex()) << c.what;
        EXPECT_TRUE(data.isEmpty()) << c.what;
    }
}

TEST(Telnet, ComPortCommandsAreAcknowledgedAsAsked) {
    struct Case { QByteArray value; unsigned command; QByteArray answer; const char* what; };
    const Case cases[] = {
        {Bytes({0x00, 0x01, 0xC2, 0x00}), 1, Bytes({0x00, 0x01, 0xC2, 0x00}), "115200 baud"},
        {Bytes({0, 0, 0, 0}), 1, Bytes({0, 0, 0x25, 0x80}), "0 asks: the default 9600"},
        {Bytes({7}), 2, Bytes({7}), "7 data bits"},
        {Bytes({9}), 2, Bytes({8}), "9 data bits: kept at 8"},
        {Bytes({3}), 3, Bytes({3}), "even parity"},
        {Bytes({2}), 4, Bytes({2}), "2 stop bits"},
        {Bytes({2}), 5, Bytes({2}), "XON/XOFF flow control: taken"},
        {Bytes({5}), 5, Bytes({5}), "break on: taken, nothing done"},
        {Bytes({3}), 12, Bytes({3}), "purge both"},
        {Bytes({0xFF}), 2, Bytes({8}), "a bad value"},
    };
    // A new session per case, so each reply is that session's first COM port command and the
    // modem-state notification follows it.
    for (const Case& c : cases) {
        Rfc2217Session s;
        QByteArray data, reply;
        QByteArray value;
        // A 0xFF inside a subnegotiation must be doubled on the wire; only the bad-value case
        // carries one.
        for (char b : c.value) value += static_cast<quint8>(b) == IAC ? QByteArray(2, b) : QByteArray(1, b);
        s.feed(Bytes({IAC, SB, 44, c.command}) + value + Bytes({IAC, SE}), data, reply);
        // Each answer is the command number plus 100 with the value the server settled on, escaped
        // the same way.
        EXPECT_EQ(reply.toHex(), (Bytes({IAC, SB, 44, c.command + 100}) + Rfc2217Session::escape(c.answer) + Bytes({IAC, SE}) +
                                  Bytes({IAC, SB, 44, 107, 0xB0, IAC, SE})) // the first command: the modem lines follow
                                     .toHex())
            << c.what;
        EXPECT_TRUE(data.isEmpty()) << c.what;
    }
    // escape doubles each IAC and leaves every other byte as it is.
    EXPECT_EQ(Rfc2217Session::escape(Bytes({1, IAC, 2})).toHex(), Bytes({1, IAC, IAC, 2}).toHex());
}

// The modem lines stand for the DTU's session: DSR, CTS and CD on while it is online. A client
// hears them as soon as it takes up COM port control, on a poll, after setting its mask, and
// whenever the session changes, as far as its mask lets through.
TEST(Telnet, ModemLinesFollowTheDtuSession) {
    // Notification command 107 carries the modem-state byte to the client.
    const auto notify = [](unsigned value) { return Bytes({IAC, SB, 44, 107, value, IAC, SE}); };
    const auto sb = [](unsigned command, QByteArray value = {}) { return Bytes({IAC, SB, 44, command}) + value + Bytes({IAC, SE}); };
    constexpr unsigned on = 0xB0, offNow = 0x0B, onNow = 0xBB; // CTS|DSR|CD; the same with their delta bits
    struct Step {
        const char* what;
        QByteArray in;      // from the client
        int online = -1;    // then the session goes online (1) or offline (0)
        QByteArray want;    // what the client is sent
    };
    // Each scenario starts a new session and throws its greeting away; every step feeds the
    // client's bytes, applies the session change if one is given, and compares all the bytes owed
    // to the client with want.
    const auto run = [](const char* name, const std::vector<Step>& steps) {
        Rfc2217Session s;
        s.greeting();
        for (const Step& st : steps) {
            QByteArray data, reply;
            s.feed(st.in, data, reply);
            // setOnline returns the notification the change causes, if any, appended after the
            // reply to the fed bytes.
            if (st.online >= 0) reply += s.setOnline(st.online == 1);
            EXPECT_EQ(reply.toHex(), st.want.toHex()) << name << ": " << st.what;
            EXPECT_TRUE(data.isEmpty()) << name << ": " << st.what;
        }
    };
    // Until the client takes up COM port control a session change sends nothing; from then on each
    // change sends the new lines with the delta bits of what changed.
    run("a client that takes what comes",
        {
            {"offline before COM port control: nothing to tell yet", {}, 0, {}},
            {"online again", {}, 1, {}},
            {"WILL COM-PORT: the lines at once", Bytes({IAC, WILL, 44}), -1, notify(on)},
            {"WILL COM-PORT again: nothing more", Bytes({IAC, WILL, 44}), -1, {}},
            {"a poll: as they are", sb(7), -1, notify(on)},
            {"online once more: no change, nothing", {}, 1, {}},
            {"offline: off, with what changed", {}, 0, notify(offNow)},
            {"offline again: nothing", {}, 0, {}},
            {"a poll while offline", sb(7), -1, notify(0)},
            {"online: on, with what changed", {}, 1, notify(onNow)},
            {"WONT COM-PORT: no more notifications", Bytes({IAC, WONT, 44}), 0, {}},
        });
    // SET-MODEMSTATE-MASK is command 11, acknowledged as 111 and always followed by the masked
    // state, even 0; after that a change is sent only when the state ANDed with the mask is not 0,
    // e.g. 0x0B with mask 0xB0 gives 0 and nothing.
    run("a client with a mask",
        {
            {"WILL COM-PORT", Bytes({IAC, WILL, 44}), -1, notify(on)},
            {"mask: the lines only, acknowledged, then the lines it lets through", sb(11, Bytes({on})), -1,
             sb(111, Bytes({on})) + notify(on)},
            {"offline: the state ANDed with the mask is 0, so nothing (RFC 2217's rule)", {}, 0, {}},
            {"online: the lines", {}, 1, notify(on)},
            {"mask: CD's change only", sb(11, Bytes({0x08})), -1, sb(111, Bytes({0x08})) + notify(0)},
            {"offline: CD's change", {}, 0, notify(0x08)},
            {"mask nothing", sb(11, Bytes({0})), -1, sb(111, Bytes({0})) + notify(0)},
            {"online: hidden", {}, 1, {}},
            {"the line-state mask: acknowledged", sb(10, Bytes({0xFF, 0xFF})), -1, sb(110, Bytes({0xFF, 0xFF}))},
        });
    // pyserial does not say WILL COM-PORT when our DO reaches it before it asks: its first
    // command takes it up.
    run("a client that never says WILL",
        {
            {"offline before any command", {}, 0, {}},
            {"the first command: its answer, then the lines", sb(1, Bytes({0, 0, 0x25, 0x80})), -1,
             sb(101, Bytes({0, 0, 0x25, 0x80})) + notify(0)},
            {"the next: its answer only", sb(2, Bytes({8})), -1, sb(102, Bytes({8}))},
            {"online: on, with what changed", {}, 1, notify(onNow)},
        });
    // A poll as the first command also takes up COM port control: the lines come once, not twice,
    // and a later change follows.
    run("a client whose first command is a poll", {{"the lines once", sb(7), -1, notify(on)}, {"offline", {}, 0, notify(offNow)}});
}

TEST(Telnet, LineSettingsAreReportedOncePerChange) {
    const auto sb = [](unsigned command, QByteArray value) { return Bytes({IAC, SB, 44, command}) + value + Bytes({IAC, SE}); };
    const QByteArray baud115200 = sb(1, Bytes({0x00, 0x01, 0xC2, 0x00}));
    struct Case { QByteArray in; QString want; const char* what; };
    const Case cases[] = {
        {sb(1, Bytes({0, 0, 0, 0})) + sb(2, Bytes({0})), "", "asking is no setting"},
        {baud115200, "115200 8N1", "a rate set"},
        {baud115200 + sb(2, Bytes({8})), "", "the same again: no change"},
        {sb(3, Bytes({3})) + sb(4, Bytes({1})), "115200 8E1", "even parity, in one read with the stop bits"},
        {sb(4, Bytes({3})), "115200 8E1.5", "1.5 stop bits"},
        {sb(2, Bytes({7})) + sb(3, Bytes({2})) + sb(4, Bytes({2})), "115200 7O2", "three at once: one change"},
        {sb(3, Bytes({9})), "", "a parity that does not exist: kept"},
    };
    // One session across the cases: each change is judged against the line already set, not
    // against the default.
    Rfc2217Session s;
    EXPECT_EQ(s.takeLineChange(), "") << "nothing set yet";
    for (const Case& c : cases) {
        QByteArray data, reply;
        s.feed(c.in, data, reply);
        // takeLineChange gives the new line as rate, data bits, parity letter and stop bits once,
        // then empty until the next change; asking with 0 or an unknown parity sets nothing.
        EXPECT_EQ(s.takeLineChange(), c.want) << c.what;
        EXPECT_EQ(s.takeLineChange(), "") << c.what << ": taken once";
    }
    // A client setting the line it already has (9600 8N1) is said once too: who set what.
    Rfc2217Session fresh;
    QByteArray data, reply;
    // 00 00 25 80 is 9600 (0x2580): even the default line is reported once when a client sets it.
    fresh.feed(sb(1, Bytes({0, 0, 0x25, 0x80})), data, reply);
    EXPECT_EQ(fresh.takeLineChange(), "9600 8N1");
}

TEST(Rtu, FramesCarryLibmodbusCrcAndRepliesAreMeasured) {
    // Read one holding register of slave 1: the CRC every Modbus tutorial shows.
    EXPECT_EQ(RtuFrame(Bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x01})).toHex(), QByteArray("010300000001840a"));
    const QByteArray reply = RtuFrame(Bytes({0x01, 0x03, 0x02, 0x03, 0xE8}));
    EXPECT_TRUE(RtuCrcOk(reply));
    QByteArray bad = reply;
    // Changing one data byte of a framed reply must fail the CRC.
    bad[3] = 0x04;
    EXPECT_FALSE(RtuCrcOk(bad));
    // Two bytes cannot hold a frame and its CRC.
    EXPECT_FALSE(RtuCrcOk(Bytes({0x01, 0x03})));

    // RtuReplyLength reads a reply's length from its first bytes: 01 03 04 is 3 header bytes, 4
    // data and 2 CRC, 9; an exception (0x80 set) is 5; a 0x10 reply is 8; slave and function alone
    // are not enough for a read.
    struct Case { QByteArray start; std::optional<int> length; };
    const Case cases[] = {
        {Bytes({0x01}), std::nullopt},
        {Bytes({0x01, 0x03}), std::nullopt},
        {Bytes({0x01, 0x03, 0x04}), 9},
        {Bytes({0x01, 0x83}), 5},
        {Bytes({0x11, 0x10}), 8},
        {Bytes({0x01, 0x2B}), 0}, // only the CRC tells
    };
    for (const Case& c : cases) EXPECT_EQ(RtuReplyLength(c.start), c.length) << c.start.toHex().constData();
}

TEST(NetConfig, EntriesAreParsedAndMistakesNamed) {
    QStringList errors;
    // Each entry is a comma-separated list, spaces allowed, of kind:port with /unit=slave
    // mappings; every bad item is named in order and left out while the DTU's good ones stay.
    const auto listeners = ParseNetListeners({{"A", "tcp:4001, rfc2217:4002,modbus:5020/1=17/2=18"}, {"B", "udp:1,tcp:70000,modbus:502/1=300,tcp:4003/1=2"}},
                                         &errors);
    // All three come from A; each item of B is rejected: an unknown kind, a port above 65535,
    // slave 300, and a unit mapping on a non-Modbus listener.
    ASSERT_EQ(listeners.size(), 3);
    EXPECT_EQ(listeners[0], (NetListenerConfig{"A", NetKind::Raw, 4001, {}}));
    EXPECT_EQ(listeners[1], (NetListenerConfig{"A", NetKind::Rfc2217, 4002, {}}));
    EXPECT_EQ(listeners[2], (NetListenerConfig{"A", NetKind::Modbus, 5020, {{1, 17}, {2, 18}}}));
    ASSERT_EQ(errors.size(), 4) << errors.join('\n').toStdString();
    EXPECT_TRUE(errors[0].contains("udp:1"));
    EXPECT_TRUE(errors[1].contains("tcp:70000"));
    EXPECT_TRUE(errors[2].contains("1=300"));
    EXPECT_TRUE(errors[3].contains("tcp:4003/1=2"));

    errors.clear();
    const auto allow = ParseAllowList("192.168.1.0/24, 10.0.0.5,fd00::/8, nonsense", &errors);
    ASSERT_EQ(allow.size(), 3);
    EXPECT_TRUE(QHostAddress("192.168.1.77").isInSubnet(allow[0]));
    EXPECT_FALSE(QHostAddress("10.0.0.6").isInSubnet(allow[1]));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains("nonsense"));
}

TEST(NetConfig, ATcpUnitMappedTwiceIsNamedAndItsListenerLeftOut) {
    struct Case { QString value; int listeners; QString named; };
    const Case cases[] = {
        {"modbus:5020/1=17/1=18", 0, "TCP单元 1 映射了两次 (1=17 与 1=18)"},
        {"modbus:5020/1=17/ 1=17", 0, "TCP单元 1 映射了两次 (1=17 与 1=17)"},
        {"tcp:4001,modbus:5020/3=4/2=4", 2, ""}, // two TCP units for one slave: fine
    };
    // A unit mapped twice, even to the same slave, drops the whole listener; several units for one
    // slave are accepted.
    for (const Case& c : cases) {
        QStringList errors;
        EXPECT_EQ(ParseNetListeners({{"D", c.value}}, &errors).size(), c.listeners) << c.value.toStdString();
        // Each error is prefixed with the section and the DTU's ID.
        EXPECT_EQ(errors, c.named.isEmpty() ? QStringList{} : QStringList{"[NETPORTS] D: " + c.named}) << c.value.toStdString();
    }
}

TEST(NetConfig, SettingAValueKeepsTheRestOfTheFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath("center.ini");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("; the plant's center\n[LINK]\nPort=1883 ; local\n\n[NETPORTS]\nA=tcp:4001\n; B was here\n");
    }
    QString why;
    // SetIniValue replaces A's value in place, keeping the comments and other sections around it.
    ASSERT_TRUE(SetIniValue(path, "NETPORTS", "A", QString("tcp:4002"), &why)) << why.toStdString();
    // B is not in the section yet, so it is added there.
    ASSERT_TRUE(SetIniValue(path, "NETPORTS", "B", QString("modbus:5020"), &why)) << why.toStdString();
    // There is no [NET] section yet; the call must create it.
    ASSERT_TRUE(SetIniValue(path, "NET", "Address", QString("0.0.0.0"), &why)) << why.toStdString();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(text.contains("; the plant's center\n[LINK]\nPort=1883 ; local\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("A=tcp:4002\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("B=modbus:5020\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("[NET]\nAddress=0.0.0.0")) << text.toStdString();
    EXPECT_FALSE(text.contains("tcp:4001"));
    // std::nullopt removes the key's line.
    ASSERT_TRUE(SetIniValue(path, "NETPORTS", "A", std::nullopt, &why)) << why.toStdString();
    f.close();
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_FALSE(QString::fromUtf8(f.readAll()).contains("A=tcp"));
}

// Listeners on loopback with the field played by the test.
class Listeners : public ::testing::Test {
protected:
    // The engine under test has no field behind it: its toField signal is recorded and optionally
    // answered through field.
    NetPorts net;
    QList<QPair<QString, QByteArray>> toField;
    QStringList lines;
    std::function<void(const QByteArray&)> field; // the field's answer to what reaches it

    void SetUp() override {
        QObject::connect(&net, &NetPorts::log, [this](const QString& l) { lines << l; });
        // Every frame sent toward a DTU is recorded with its ID, then handed at once to field,
        // which may answer through fromField.
        QObject::connect(&net, &NetPorts::toField, [this](const QString& id, const QByteArray& b) {
            toField << qMakePair(id, b);
            if (field) field(b);
        });
    }
    // Replaces the engine's configuration with one listener for D1 on a free loopback port;
    // configure returns its problems, expected to be none.
    quint16 listen(NetKind kind, NetOptions options = {}, QMap<int, int> units = {}) {
        const quint16 port = FreePort();
        EXPECT_TRUE(net.configure({NetListenerConfig{"D1", kind, port, units}}, options).isEmpty());
        return port;
    }
    static std::unique_ptr<QTcpSocket> connectTo(quint16 port) {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QHostAddress::LocalHost, port);
        EXPECT_TRUE(s->waitForConnected(2000));
        return s;
    }
    // Polls every 5 ms with the event loop running, so the engine in this thread accepts, reads
    // and writes meanwhile; what came is returned, short if ms ran out.
    static QByteArray readAtLeast(QTcpSocket& s, int n, int ms = 3000) {
        QByteArray got;
        QElapsedTimer t;
        t.start();
        while (got.size() < n && t.elapsed() < ms) {
            QTest::qWait(5);
            got += s.readAll();
        }
        return got;
    }
    // Counters of the first configured listener.
    NetCounters counters() const { return net.counters().at(0); }
    // A Modbus TCP frame: transaction ID, protocol 0, the length of unit plus PDU, the unit, the
    // PDU; a five-byte PDU gives length 6 and a 12-byte frame.
    static QByteArray mbap(quint16 tid, quint8 unit, const QByteArray& pdu) {
        const int len = static_cast<int>(pdu.size()) + 1;
        return Bytes({unsigned(tid >> 8), unsigned(tid & 0xFF), 0, 0, unsigned(len >> 8), unsigned(len & 0xFF), unit}) + pdu;
    }
};

TEST_F(Listeners, RawTcpFansOutFieldBytesAndCarriesEveryByteValueToTheField) {
    const quint16 port = listen(NetKind::Raw);
    auto a = connectTo(port), b = connectTo(port);
    QByteArray all;
    // Every byte value 0 to 255, so nothing may be escaped or dropped on a raw port.
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Both clients must be registered before the field sends, or one would miss the bytes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return counters().clients == 2; }, 2000));
    net.fromField("D1", all);
    // Bytes for another DTU must reach neither client.
    net.fromField("OTHER", "not ours");
    EXPECT_EQ(readAtLeast(*a, 256).toHex(), all.toHex());
    EXPECT_EQ(readAtLeast(*b, 256).toHex(), all.toHex());
    a->write(all);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !toField.isEmpty() && toField.last().second.size() >= 256; }, 2000) ||
                toField.size() > 0);
    QByteArray sent;
    // The client's bytes may reach the field in several pieces; together they must be all 256 in
    // order, each for D1.
    for (const auto& [id, bytes] : toField) {
        EXPECT_EQ(id, "D1");
        sent += bytes;
    }
    EXPECT_EQ(sent.toHex(), all.toHex());
    // A client's end of input may be a half-close: it is let go once what is sent to it finds it gone.
    a->disconnectFromHost();
    // The engine finds the client gone only when a write to it fails, so each poll sends another
    // byte.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        net.fromField("D1", "x");
        return counters().clients == 1;
    }, 2000));
    // Two connected lines (已连接) and one disconnected line (已断开).
    EXPECT_TRUE(lines.filter("已连接").size() == 2 && lines.filter("已断开").size() == 1) << lines.join('\n').toStdString();
}

TEST_F(Listeners, AClientBehindALargePacketKeepsUpAndOneThatNeverReadsIsLetGo) {
    const quint16 port = listen(NetKind::Raw);
    auto reader = connectTo(port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return counters().clients == 1; }, 2000));
    // 4 << 20 is 4 MiB, far past a socket's buffers, so the engine must hold the rest and keep
    // writing as the reader drains.
    const QByteArray large(4 << 20, 'L');
    net.fromField("D1", large);
    net.fromField("D1", "next;");
    const QByteArray got = readAtLeast(*reader, large.size() + 5, 20000);
    EXPECT_EQ(got.size(), large.size() + 5);
    EXPECT_TRUE(got.endsWith("next;"));
    // A reader that keeps draining is never reported as unable to keep up (跟不上).
    EXPECT_TRUE(lines.filter("跟不上").isEmpty()) << lines.join('\n').toStdString();

    auto stalled = connectTo(port);
    stalled->setReadBufferSize(4096); // takes nothing more from the connection: a program that never reads
    ASSERT_TRUE(QTest::qWaitFor([&] { return counters().clients == 2; }, 2000));
    const QByteArray packet(1024, 's');
    qint64 read = 0;
    // Up to 32 MiB in 1 KiB packets, stopping once the stalled client is let go; reader is drained
    // each round so only the stalled one backs up.
    for (int i = 0; i < 32 * 1024 && counters().clients == 2; ++i) {
        net.fromField("D1", packet);
        QCoreApplication::processEvents();
        read += reader->readAll().size();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return counters().clients == 1; }, 5000));
    // One can't-keep-up line, for the stalled client; the reader stays connected and got data.
    EXPECT_EQ(lines.filter("跟不上").size(), 1) << lines.join('\n').toStdString();
    EXPECT_EQ(reader->state(), QAbstractSocket::ConnectedState);
    EXPECT_GT(read, 0);
}

TEST_F(Listeners, ClientsPastTheCapAreRefusedAndIdleOnesLetGo) {
    NetOptions o;
    // One client at a time, and one second without traffic counts as idle.
    o.maxClients = 1;
    o.idleSeconds = 1;
    const quint16 port = listen(NetKind::Raw, o);
    auto a = connectTo(port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return counters().clients == 1; }, 2000));
    auto b = connectTo(port);
    // The second client is accepted by the system, then closed by the engine.
    ASSERT_TRUE(QTest::qWaitFor([&] { return b->state() == QAbstractSocket::UnconnectedState; }, 2000));
    EXPECT_EQ(counters().refused, 1u);
    // The refusal line names the MaxClients setting.
    EXPECT_EQ(lines.filter("MaxClients").size(), 1) << lines.join('\n').toStdString();
    // a neither sends nor receives, so it is let go about a second later, with a line saying it
    // was idle for 1 second (空闲1秒).
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->state() == QAbstractSocket::UnconnectedState; }, 3000));
    EXPECT_EQ(lines.filter("空闲1秒").size(), 1) << lines.join('\n').toStdString();
}

TEST_F(Listeners, OnlyLoopbackAndAllowedNetworksMayConnect) {
    // The machine's own outside address is not loopback: a client from it is refused until its
    // network is allowed.
    QHostAddress outside;
    // A non-loopback, non-link-local IPv4 address of this machine; a connection to it from here
    // does not come from loopback.
    for (const QHostAddress& a : QNetworkInterface::allAddresses())
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback() && !a.isLinkLocal()) outside = a;
    if (outside.isNull()) GTEST_SKIP() << "no non-loopback IPv4 address here";
    NetOptions o;
    // Listening on every IPv4 address, so the outside address reaches the listener.
    o.address = QHostAddress::AnyIPv4;
    const quint16 port = listen(NetKind::Raw, o);
    // Served means connected and not closed by the engine within 300 ms.
    const auto attempt = [&] {
        QTcpSocket s;
        s.connectToHost(outside, port);
        if (!s.waitForConnected(2000)) return false;
        return !QTest::qWaitFor([&] { return s.state() == QAbstractSocket::UnconnectedState; }, 300);
    };
    EXPECT_FALSE(attempt());
    EXPECT_EQ(lines.filter("AllowFrom").size(), 1) << lines.join('\n').toStdString();
    auto local = connectTo(port); // loopback: AllowFrom names nothing yet
    EXPECT_TRUE(QTest::qWaitFor([&] { return counters().connects == 1; }, 2000));
    QStringList errors;
    o.allow = ParseAllowList(QHostAddress(outside.toIPv4Address() & 0xFFFFFF00u).toString() + "/24", &errors);
    ASSERT_TRUE(errors.isEmpty());
    // The same listener configured again with the allow list keeps its counters: refused stays at
    // the first attempt's 1.
    EXPECT_TRUE(net.configure({NetListenerConfig{"D1", NetKind::Raw, port, {}}}, o).isEmpty());
    EXPECT_TRUE(attempt());
    EXPECT_EQ(counters().refused, 1u);
}

TEST_F(Listeners, ReconfiguringKeepsUnchangedListenersAndTheirClients) {
    const quint16 port = listen(NetKind::Raw);
    auto a = connectTo(port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return counters().clients == 1; }, 2000));
    const quint16 other = FreePort();
    // Adding D2's listener leaves D1's listener and its client as they are.
    EXPECT_TRUE(net.configure({NetListenerConfig{"D1", NetKind::Raw, port, {}}, NetListenerConfig{"D2", NetKind::Rfc2217, other, {}}}, {}).isEmpty());
    QTest::qWait(50);
    EXPECT_EQ(a->state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(net.counters().size(), 2u);
    // The same port twice cannot be bound: said, the rest kept.
    const QStringList problems =
        net.configure({NetListenerConfig{"D1", NetKind::Raw, port, {}}, NetListenerConfig{"D3", NetKind::Modbus, port, {}}}, {});
    ASSERT_EQ(problems.size(), 1);
    // The problem line names D3 and the bind that failed.
    EXPECT_TRUE(problems[0].contains("无法在") && problems[0].contains("D3")) << problems[0].toStdString();
    EXPECT_EQ(a->state(), QAbstractSocket::ConnectedState);
    // One stop-listening line (停止监听), for D2.
    EXPECT_EQ(lines.filter("停止监听").size(), 1) << lines.join('\n').toStdString();
}

TEST_F(Listeners, ModbusGatewayFramesAnswersInOrderAndGivesUpOnSilence) {
    NetOptions o;
    // 300 ms per request, and a queue bound of two.
    o.modbusTimeoutMs = 300;
    o.modbusQueue = 2;
    // Unit 5 maps to slave 17; units used below without a mapping reach the slave of the same
    // number, as the field's answers show.
    const quint16 port = listen(NetKind::Modbus, o, {{5, 17}});
    // The field: slave 17 answers a read of N registers with N values 1000+i, split in two
    // packets as cellular links do; slave 1 is silent; slave 2 answers with a broken CRC; slave
    // 3 with slave 4's reply first.
    field = [this](const QByteArray& f) {
        // The RTU frame's first byte is the slave; slave 1 and broadcast 0 get no answer.
        const quint8 address = quint8(f[0]);
        if (address == 1 || address == 0) return;
        QByteArray r;
        if (address == 17 || address == 3) {
            // The register count from bytes 4 and 5 of the request; the reply carries n values
            // 1000+i.
            const int n = (quint8(f[4]) << 8) | quint8(f[5]);
            r = Bytes({address, 0x03, unsigned(2 * n)});
            for (int i = 0; i < n; ++i) r += Bytes({unsigned((1000 + i) >> 8), unsigned((1000 + i) & 0xFF)});
            r = RtuFrame(r);
        } else if (address == 2) {
            r = RtuFrame(Bytes({2, 0x03, 2, 0, 1}));
            // A data byte changed after framing leaves the CRC wrong.
            r[4] = 9;
        }
        // For slave 3, a well-framed reply from slave 4 goes at once, ahead of the delayed right
        // one.
        if (address == 3) {
            QByteArray wrong = r;
            wrong[0] = 4;
            net.fromField("D1", RtuFrame(wrong.left(wrong.size() - 2)));
        }
        const QByteArray reply = r;
        // The reply is split after three bytes and sent in two pieces 10 ms apart, so the gateway
        // must put it together.
        QTimer::singleShot(10, &net, [this, reply] {
            net.fromField("D1", reply.left(3));
            QTimer::singleShot(10, &net, [this, reply] { net.fromField("D1", reply.mid(3)); });
        });
    };
    auto c = connectTo(port);
    const QByteArray read3 = Bytes({0x03, 0x00, 0x00, 0x00, 0x03});
    // 1000, 1001 and 1002 are 03 E8, 03 E9 and 03 EA, after function 3 and byte count 6.
    const QByteArray values = Bytes({0x03, 6, 0x03, 0xE8, 0x03, 0xE9, 0x03, 0xEA});
    // Two requests in one write, to unit 5 (mapped to 17): both answered, in order, each under its own ID.
    c->write(mbap(0x1234, 5, read3) + mbap(0x1235, 5, read3));
    // Each answer is 7 header bytes and an 8-byte PDU, 15 bytes.
    const QByteArray two = readAtLeast(*c, 2 * 15);
    EXPECT_EQ(two.toHex(), (mbap(0x1234, 5, values) + mbap(0x1235, 5, values)).toHex());
    ASSERT_GE(toField.size(), 2);
    // The first frame on the field is the request with unit 5 replaced by slave 17 and a CRC
    // added.
    EXPECT_EQ(toField[0].second.toHex(), RtuFrame(QByteArray(1, char(17)) + read3).toHex());

    struct Case { quint8 unit; QByteArray answer; const char* what; };
    const Case cases[] = {
        {1, Bytes({0x83, 0x0B}), "a silent slave: gateway target failed to respond"},
        {2, Bytes({0x83, 0x0B}), "a broken CRC: dropped, then the timeout"},
        {3, values, "another slave's reply first: dropped, the right one taken"},
    };
    for (const Case& cs : cases) {
        QElapsedTimer t;
        t.start();
        c->write(mbap(7, cs.unit, read3));
        // 7 header bytes plus the expected PDU.
        const QByteArray got = readAtLeast(*c, static_cast<int>(7 + cs.answer.size()), 2000);
        EXPECT_EQ(got.toHex(), mbap(7, cs.unit, cs.answer).toHex()) << cs.what;
        // An exception comes only after the 300 ms timeout; 290 leaves room for timer slack.
        if (cs.answer.size() == 2) {
            EXPECT_GE(t.elapsed(), 290) << cs.what;
        }
    }
    // Timeouts for slaves 1 and 2, slave 2's broken CRC, and slave 4's frame ahead of slave 3's.
    EXPECT_EQ(counters().timeouts, 2u);
    EXPECT_EQ(counters().badCrc, 1u);
    EXPECT_EQ(counters().wrongUnit, 1u);

    // Past the queue's bound: busy (0x06) at once for the extra ones, the rest answered.
    c->write(mbap(1, 1, read3) + mbap(2, 1, read3) + mbap(3, 1, read3) + mbap(4, 1, read3));
    // The busy answer comes first, well before the three 0x0B answers, which each wait out a
    // timeout.
    const QByteArray busy = readAtLeast(*c, 9, 1000);
    EXPECT_EQ(busy.toHex(), mbap(4, 1, Bytes({0x83, 0x06})).toHex());
    EXPECT_EQ(counters().busy, 1u);
    // 27 bytes are three 9-byte exceptions, in request order.
    const QByteArray rest = readAtLeast(*c, 27, 3000);
    EXPECT_EQ(rest.toHex(), (mbap(1, 1, Bytes({0x83, 0x0B})) + mbap(2, 1, Bytes({0x83, 0x0B})) + mbap(3, 1, Bytes({0x83, 0x0B}))).toHex());

    // A broadcast write goes out and the gateway answers it (no slave does); what follows is
    // not held up by it. A broadcast read has no answer on a bus: refused at once.
    const QByteArray write1 = Bytes({0x06, 0x00, 0x01, 0x00, 0x02});
    // Unit 0 is a broadcast; the gateway answers the write with the request itself.
    c->write(mbap(8, 0, write1) + mbap(9, 5, read3));
    // 12 bytes for the echoed write, then 15 for the read, within a second.
    EXPECT_EQ(readAtLeast(*c, 12 + 15, 1000).toHex(), (mbap(8, 0, write1) + mbap(9, 5, values)).toHex());
    // A broadcast read gets 0x0B at once.
    c->write(mbap(11, 0, read3));
    EXPECT_EQ(readAtLeast(*c, 9, 300).toHex(), mbap(11, 0, Bytes({0x83, 0x0B})).toHex());

    // The DTU offline: answered at once, gateway path unavailable, nothing sent.
    net.reachable = [](const QString&) { return false; };
    const auto sentBefore = toField.size();
    c->write(mbap(10, 5, read3));
    EXPECT_EQ(readAtLeast(*c, 9, 300).toHex(), mbap(10, 5, Bytes({0x83, 0x0A})).toHex());
    EXPECT_EQ(toField.size(), sentBefore);
    // The broadcast read counts as unavailable too, though its answer was 0x0B.
    EXPECT_EQ(counters().unavailable, 2u); // the broadcast read and this one
    // nullptr restores the default.
    net.reachable = nullptr;

    // Not Modbus TCP: the client is let go with a line.
    c->write("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->state() == QAbstractSocket::UnconnectedState; }, 2000));
    // The line says the client is not Modbus TCP (不是 Modbus TCP).
    EXPECT_EQ(lines.filter("不是 Modbus TCP").size(), 1) << lines.join('\n').toStdString();
}

TEST_F(Listeners, Rfc2217ClientsSeeTheSessionOnTheirModemLinesAndTheirLineSettingsAreSaidOnce) {
    const quint16 port = listen(NetKind::Rfc2217);
    const auto notify = [](unsigned value) { return Bytes({IAC, SB, 44, 107, value, IAC, SE}); };
    const auto sb = [](unsigned command, QByteArray value) { return Bytes({IAC, SB, 44, command}) + value + Bytes({IAC, SE}); };
    auto a = connectTo(port);
    // A fresh session's greeting is what the listener sends first.
    const QByteArray greeting = Rfc2217Session().greeting();
    ASSERT_EQ(readAtLeast(*a, static_cast<int>(greeting.size())).toHex(), greeting.toHex());
    a->write(Bytes({IAC, WILL, 44}));
    // Taking up COM port control brings the lines at once: 0xB0, the session being online.
    EXPECT_EQ(readAtLeast(*a, 7).toHex(), notify(0xB0).toHex());
    // Another DTU's change sends nothing here; the next notification is D1 going offline.
    net.setOnline("OTHER", false); // not this DTU's
    net.setOnline("D1", false);
    EXPECT_EQ(readAtLeast(*a, 7).toHex(), notify(0x0B).toHex());

    // A client coming while the DTU is offline sees its lines off.
    net.reachable = [](const QString&) { return false; };
    auto b = connectTo(port);
    ASSERT_EQ(readAtLeast(*b, static_cast<int>(greeting.size())).size(), greeting.size());
    b->write(Bytes({IAC, WILL, 44}));
    // The lines all off, with no delta bits.
    EXPECT_EQ(readAtLeast(*b, 7).toHex(), notify(0x00).toHex());
    net.reachable = nullptr;
    // setOnline reaches every client of the listener: both see the lines come on with their
    // deltas.
    net.setOnline("D1", true);
    EXPECT_EQ(readAtLeast(*a, 7).toHex(), notify(0xBB).toHex());
    EXPECT_EQ(readAtLeast(*b, 7).toHex(), notify(0xBB).toHex());

    // Rate, size, parity and stop bits in four writes, as pyserial sends them, then the same
    // rate again: one line for the client.
    for (const QByteArray& command : {sb(1, Bytes({0x00, 0x01, 0xC2, 0x00})), sb(2, Bytes({8})), sb(3, Bytes({3})), sb(4, Bytes({1}))}) {
        a->write(command);
        a->flush();
        QTest::qWait(5);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !lines.filter("设置").isEmpty(); }, 3000)) << lines.join('\n').toStdString();
    // The same rate again is no change and brings no line.
    a->write(sb(1, Bytes({0x00, 0x01, 0xC2, 0x00})));
    // Time enough for a second line, if one were logged.
    QTest::qWait(500);
    const QStringList said = lines.filter("设置");
    ASSERT_EQ(said.size(), 1) << said.join('\n').toStdString();
    // The line names the listener, the DTU, the client's address and port, then 设置 ("set") and the
    // line: 115200 baud, 8 bits, even parity, 1 stop bit.
    EXPECT_TRUE(QRegularExpression(QString("^网络端口 rfc2217:%1 \\(DTU D1\\): 127\\.0\\.0\\.1:\\d+ 设置 115200 8E1$").arg(port)).match(said[0]).hasMatch())
        << said[0].toStdString();
    // b's own first setting, 19200 (0x4B00), is logged for b.
    b->write(sb(1, Bytes({0x00, 0x00, 0x4B, 0x00})));
    ASSERT_TRUE(QTest::qWaitFor([&] { return lines.filter("设置 19200 8N1").size() == 1; }, 3000)) << lines.join('\n').toStdString();
}


TEST_F(Listeners, Rfc2217ClientsGetTheGreetingAndEscapedFieldBytes) {
    const quint16 port = listen(NetKind::Rfc2217);
    auto c = connectTo(port);
    Rfc2217Session expected;
    const QByteArray greeting = expected.greeting();
    EXPECT_EQ(readAtLeast(*c, static_cast<int>(greeting.size())).toHex(), greeting.toHex());
    // A 0xFF from the field is doubled toward an RFC 2217 client.
    net.fromField("D1", Bytes({0x01, 0xFF, 0x02}));
    EXPECT_EQ(readAtLeast(*c, 4).toHex(), Bytes({0x01, 0xFF, 0xFF, 0x02}).toHex());
    // A doubled IAC from the client reaches the field as one 0xFF.
    c->write(Bytes({0x41, IAC, IAC, 0x42}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !toField.isEmpty(); }, 2000));
    EXPECT_EQ(toField.last().second.toHex(), Bytes({0x41, 0xFF, 0x42}).toHex());
}

// dtudb net: a setting that cannot work is refused before center.ini is touched; net list says
// which listeners a running console serves.
class DtudbNet : public ::testing::Test {
protected:
    QTemporaryDir dir;
    static constexpr const char* A = "0000000000000001";
    static constexpr const char* B = "0000000000000002";

    void SetUp() override {
        // Each test gets a fresh table with three DTUs; the third has uppercase hex letters, which
        // the ID-case refusal relies on.
        ASSERT_EQ(run({"init"}), 0);
        ASSERT_EQ(run({"add", A, "111111", "--port", "COM3"}), 0);
        ASSERT_EQ(run({"add", B, "222222", "--port", "COM4"}), 0);
        ASSERT_EQ(run({"add", "00000000000000AB", "333333", "--port", "COM5"}), 0);
    }
    // dtudb in the test's folder (its center.ini), on the test's table.
    int run(const QStringList& args, QString* out = nullptr, QString* err = nullptr) {
        // Runs the dtudb next to the test binary, in the temporary folder so it uses that folder's
        // center.ini, on a SQLite table there.
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(QCoreApplication::applicationDirPath() + "/dtudb",
                QStringList{"--connection", "Provider=SQLite;Data Source=" + dir.filePath("t.db")} + args);
        // Waited for with the test's event loop running: net list may ask a status page served here.
        EXPECT_TRUE(QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 20000));
        if (out) *out = QString::fromUtf8(p.readAllStandardOutput());
        if (err) *err = QString::fromUtf8(p.readAllStandardError());
        // A crash gives -1.
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    void writeIni(const QByteArray& text) {
        QFile f(dir.filePath("center.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    // Empty when the file is missing.
    QByteArray ini() const {
        QFile f(dir.filePath("center.ini"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

TEST_F(DtudbNet, SettingsThatCannotWorkAreRefusedAndCenterIniIsLeftAsItWas) {
    // B's entry holds a Unix socket; 0000000000000009 is not in the table and its entry is itself
    // invalid (udp).
    const QByteArray before = QByteArray("; the plant\n[STATUS]\nListen=0\n[NETPORTS]\n") + A + "=tcp:4001, rfc2217:4002\n" + B +
                              "=modbus:5020/1=17,tcp:unix:/run/dtu/b.sock\n0000000000000009=udp:5\n";
    writeIni(before);
    struct Case { QStringList args; QString said; };
    // Each refusal must name its reason, say nothing changed, print one line, exit 1 and leave
    // center.ini byte for byte.
    const Case refused[] = {
        {{"net", "set", B, "tcp:4002"}, QString("port 4002 belongs to DTU %1 (rfc2217:4002 in").arg(A)},
        {{"net", "set", B, "modbus:5020,tcp:4001"}, QString("port 4001 belongs to DTU %1 (tcp:4001 in").arg(A)},
        {{"net", "set", "0000000000000009", "tcp:4010"}, "no DTU 0000000000000009 in the table: its listeners would serve nobody"},
        {{"net", "set", "00000000000000ab", "tcp:4011"}, "no DTU 00000000000000ab in the table (there is 00000000000000AB: IDs are matched as written)"},
        {{"net", "set", B, "modbus:5021/1=17/1=18"}, "TCP单元 1 映射了两次 (1=17 与 1=18)"},
        {{"net", "set", A, "tcp:4003,rfc2217:4003"}, "port 4003 given twice"},
        {{"net", "set", A, "rfc2217:unix:/run/dtu/b.sock"}, QString("socket /run/dtu/b.sock belongs to DTU %1 (tcp:unix:/run/dtu/b.sock in").arg(B)},
        {{"net", "set", A, "tcp:unix:/run/dtu/a.sock,modbus:unix:/run/dtu/a.sock"}, "socket /run/dtu/a.sock given twice"},
        {{"net", "set", A, "udp:4003"}, "\"udp:4003\""},
    };
    for (const Case& c : refused) {
        QString err;
        EXPECT_EQ(run(c.args, nullptr, &err), 1) << c.args.join(' ').toStdString();
        EXPECT_TRUE(err.contains(c.said) && err.contains("nothing changed")) << c.args.join(' ').toStdString() << ": " << err.toStdString();
        // One newline on stderr: the reason is said once.
        EXPECT_EQ(err.count('\n'), 1) << "said once: " << err.toStdString();
        EXPECT_EQ(ini(), before) << c.args.join(' ').toStdString();
    }
    // A DTU may take back its own ports in another arrangement; the broken entry of another DTU
    // holds nothing.
    QString err;
    // A may swap its own ports 4001 and 4002 between kinds; port 5, named only by an unknown DTU's
    // invalid entry, is free.
    ASSERT_EQ(run({"net", "set", A, "rfc2217:4001,tcp:4002,tcp:5"}, nullptr, &err), 0) << err.toStdString();
    // Two units for slave 17 are accepted.
    ASSERT_EQ(run({"net", "set", B, "modbus:5020/1=17/2=17"}, nullptr, &err), 0) << err.toStdString();
    EXPECT_TRUE(ini().contains(QByteArray(A) + "=rfc2217:4001,tcp:4002,tcp:5\n")) << ini().constData();
    EXPECT_TRUE(ini().contains(QByteArray(B) + "=modbus:5020/1=17/2=17\n")) << ini().constData();
    // Removing an entry needs no DTU: a removed DTU's entry can be cleared.
    ASSERT_EQ(run({"net", "remove", "0000000000000009"}, nullptr, &err), 0) << err.toStdString();
    EXPECT_FALSE(ini().contains("0000000000000009"));
}

TEST_F(DtudbNet, ListSaysWhichListenersTheRunningConsoleServes) {
    // The console's status page, played here: what /dtus says of A's listeners.
    QTcpServer page;
    // Plays the console's status page on a loopback port that [STATUS] Listen names.
    ASSERT_TRUE(page.listen(QHostAddress::LocalHost, 0));
    QByteArray asked;
    // Reads until the request's blank line, then answers with A online with tcp:4001 (two clients)
    // and its Unix socket (one), and B offline with no listeners.
    QObject::connect(&page, &QTcpServer::newConnection, [&] {
        QTcpSocket* s = page.nextPendingConnection();
        QObject::connect(s, &QTcpSocket::readyRead, [&, s] {
            asked += s->readAll();
            if (!asked.contains("\r\n\r\n")) return;
            const QByteArray body = QByteArray(R"([{"id":")") + A +
                                    R"(","online":true,"net":[{"kind":"tcp","port":4001,"clients":2},{"kind":"tcp","port":0,"clients":1,"path":"/run/dtu/a.sock"}]},)" +
                                    R"({"id":")" + B + R"(","online":false,"net":[]}])";
            s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) +
                     "\r\n\r\n" + body);
            s->disconnectFromHost();
        });
    });
    // One of A's configured listeners is missing from the status; B's modbus one is missing too
    // and its udp one is invalid.
    const QByteArray netports = QByteArray("[NETPORTS]\n") + A + "=tcp:4001,rfc2217:4002,tcp:unix:/run/dtu/a.sock\n" + B + "=modbus:5020/1=17,udp:1\n";
    struct Case { QByteArray status; QStringList lines; };
    // Each output line is ID, listener and state, tab-separated.
    const QString a1 = QString(A) + "\ttcp:4001\t", a2 = QString(A) + "\trfc2217:4002\t", a3 = QString(A) + "\ttcp:unix:/run/dtu/a.sock\t",
                  b1 = QString(B) + "\tmodbus:5020/1=17\t", b2 = QString(B) + "\tudp:1\tinvalid";
    // A port with nothing listening, so the console counts as not running.
    const quint16 nobody = FreePort();
    const QString off = "unknown (no [STATUS] Listen)";
    const Case cases[] = {
        {"Listen=127.0.0.1:" + QByteArray::number(page.serverPort()), {a1 + "live (2 clients)", a2 + "not listening", a3 + "live (1 client)", b1 + "not listening", b2}},
        {"Listen=" + QByteArray::number(nobody), {a1 + "not running", a2 + "not running", a3 + "not running", b1 + "not running", b2}},
        {"Listen=0", {a1 + off, a2 + off, a3 + off, b1 + off, b2}},
    };
    for (const Case& c : cases) {
        writeIni("[STATUS]\n" + c.status + "\n" + netports);
        QString out, err;
        ASSERT_EQ(run({"net", "list"}, &out, &err), 0) << c.status.constData() << ": " << err.toStdString();
        EXPECT_EQ(out, c.lines.join('\n') + '\n') << c.status.constData();
        // The invalid entry is named on stderr each time.
        EXPECT_TRUE(err.contains("\"udp:1\"")) << err.toStdString();
    }
    // The page was asked with GET /dtus.
    EXPECT_TRUE(asked.startsWith("GET /dtus HTTP/1.1")) << asked.constData();
}

// Clients on their own descriptors, so that they can half-close as socat and nc do, and churn
// as a port scanner does.
namespace {
struct PlainClient {
    // The descriptor, -1 when the socket could not be made or connected.
    int fd = -1;
    explicit PlainClient(quint16 port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connects blocking, then turns non-blocking so read can drain without waiting; a failed
        // connect leaves fd at -1.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
        else ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    explicit PlainClient(const QString& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(path);
        // sun_path was zeroed with the address, so a shorter path stays NUL-terminated.
        std::memcpy(a.sun_path, p.constData(), size_t(p.size()));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
        else ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~PlainClient() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; the whole buffer is
    // expected to go in one call.
    void send(const QByteArray& b) const { EXPECT_EQ(::send(fd, b.constData(), size_t(b.size()), MSG_NOSIGNAL), b.size()); }
    // Ends only this side's sending: the server reads end of input but may still write back.
    void shutdownWrite() const { ::shutdown(fd, SHUT_WR); }
    // What comes until n bytes, the server's close or ms; the server runs in this thread meanwhile.
    QByteArray read(int n, int ms, bool* closed = nullptr) const {
        QByteArray got;
        bool end = false;
        QElapsedTimer t;
        t.start();
        // Each round lets the event loop run 5 ms, then drains all that is available.
        while (!end && got.size() < n && t.elapsed() < ms) {
            QTest::qWait(5);
            char buf[4096];
            for (;;) {
                const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
                if (r > 0) {
                    got.append(buf, r);
                    continue;
                }
                end = r == 0 || errno != EAGAIN; // closed (or reset) by the server
                break;
            }
        }
        if (closed) *closed = end;
        return got;
    }
};

// A throwaway CA with a server and client certificates, and a client certificate from another CA.
struct Pki {
    QTemporaryDir dir;
    QString ca, serverCert, serverKey, clientCert, clientKey, strangerCert, strangerKey;
    // Runs openssl in the temporary folder; each key is a passphrase-free P-256 key valid two
    // days; the && chain stops at the first failure and make returns false, which the tests turn
    // into a skip.
    bool make() {
        const auto openssl = [&](const QStringList& args) {
            QProcess p;
            p.setWorkingDirectory(dir.path());
            p.start("openssl", args);
            return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        };
        const QStringList key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2"};
        // Leaf certificates are marked as no CA; -x509 with -CA has req issue a certificate signed
        // by that CA instead of a self-signed one.
        const QStringList leaf = {"-addext", "basicConstraints=critical,CA:FALSE", "-x509"};
        ca = dir.filePath("ca.pem");
        serverCert = dir.filePath("server.pem"), serverKey = dir.filePath("server.key");
        clientCert = dir.filePath("client.pem"), clientKey = dir.filePath("client.key");
        strangerCert = dir.filePath("stranger.pem"), strangerKey = dir.filePath("stranger.key");
        return openssl(QStringList{"req", "-x509"} + key + QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=test-ca"}) &&
               openssl(QStringList{"req"} + key + leaf +
                       QStringList{"-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-CA", "ca.pem", "-CAkey",
                                   "ca.key", "-keyout", "server.key", "-out", "server.pem"}) &&
               openssl(QStringList{"req"} + key + leaf +
                       QStringList{"-subj", "/CN=client1", "-CA", "ca.pem", "-CAkey", "ca.key", "-keyout", "client.key", "-out", "client.pem"}) &&
               openssl(QStringList{"req", "-x509"} + key + QStringList{"-keyout", "other.key", "-out", "other.pem", "-subj", "/CN=other-ca"}) &&
               openssl(QStringList{"req"} + key + leaf +
                       QStringList{"-subj", "/CN=stranger", "-CA", "other.pem", "-CAkey", "other.key", "-keyout", "stranger.key", "-out", "stranger.pem"});
    }
    // Empty when the file cannot be read.
    static QByteArray read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

// A listener for D1 with every other setting at its default.
NetListenerConfig Listener(NetKind kind, quint16 port) {
    NetListenerConfig c;
    c.id = "D1";
    c.kind = kind;
    c.port = port;
    return c;
}
} // namespace

TEST_F(Listeners, DataFlowingToAReceiveOnlyClientKeepsItConnected) {
    NetOptions o;
    // One second without traffic counts as idle.
    o.idleSeconds = 1;
    const quint16 port = listen(NetKind::Raw, o);
    auto logger = connectTo(port); // reads, never sends
    ASSERT_TRUE(QTest::qWaitFor([&] { return counters().clients == 1; }, 2000));
    QByteArray got;
    // 15 packets 200 ms apart, three seconds, three times the idle limit: data sent to the client
    // counts as traffic.
    for (int i = 0; i < 15; ++i) { // 3 s of field data, a packet every 200 ms
        net.fromField("D1", "field;");
        QTest::qWait(200);
        got += logger->readAll();
    }
    EXPECT_EQ(logger->state(), QAbstractSocket::ConnectedState);
    // 90 bytes, six per packet.
    EXPECT_EQ(got.size(), 15 * 6);
    EXPECT_TRUE(lines.filter("空闲").isEmpty()) << lines.join('\n').toStdString();
    // The field falls silent: now it is idle.
    ASSERT_TRUE(QTest::qWaitFor([&] { return logger->state() == QAbstractSocket::UnconnectedState; }, 5000));
    EXPECT_EQ(lines.filter("空闲1秒").size(), 1) << lines.join('\n').toStdString();
    // Once the field stops, the idle limit cuts the client off and cutOff counts it.
    EXPECT_EQ(counters().cutOff, 1u);
}

TEST_F(Listeners, AClientThatHalfClosesStillGetsItsAnswer) {
    QTemporaryDir dir;
    const QByteArray read1 = Bytes({0x03, 0x00, 0x00, 0x00, 0x01});
    const QByteArray request = mbap(7, 1, read1);
    Rfc2217Session telnet;
    const QByteArray greeting = telnet.greeting();
    struct Case {
        const char* what;
        NetKind kind;
        bool unixSocket;
        QByteArray send, want;
        bool serverCloses; // a Modbus client is owed only its answers; others the field's data until they go
    };
    // Raw and RFC 2217 clients get their bytes echoed through the field; the Modbus client gets
    // one register of value 0x1234.
    const Case cases[] = {
        {"raw TCP: the echo", NetKind::Raw, false, "x\n", "x\n", false},
        {"raw over a Unix socket: the echo", NetKind::Raw, true, "x\n", "x\n", false},
        {"RFC 2217: the greeting, then the echo", NetKind::Rfc2217, false, "x\n", greeting + "x\n", false},
        {"Modbus TCP: the answer, then the gateway closes", NetKind::Modbus, false, request, mbap(7, 1, Bytes({0x03, 2, 0x12, 0x34})), true},
    };
    for (const Case& c : cases) {
        // A Unix-socket listener has port 0 and a path instead.
        NetListenerConfig l = Listener(c.kind, c.unixSocket ? 0 : FreePort());
        if (c.unixSocket) l.path = dir.filePath("half.sock");
        ASSERT_TRUE(net.configure({l}, {}).isEmpty()) << c.what;
        // The field answers a moment later, after the client's end of input has reached us.
        field = [&](const QByteArray& b) {
            const QByteArray answer = c.kind == NetKind::Modbus ? RtuFrame(Bytes({quint8(b[0]), 0x03, 2, 0x12, 0x34})) : b;
            QTimer::singleShot(100, &net, [this, answer] { net.fromField("D1", answer); });
        };
        auto client = c.unixSocket ? std::make_unique<PlainClient>(l.path) : std::make_unique<PlainClient>(l.port);
        ASSERT_GE(client->fd, 0) << c.what;
        client->send(c.send);
        // Half-closes right after sending; the answer must still come.
        client->shutdownWrite();
        bool closed = false;
        EXPECT_EQ(client->read(int(c.want.size()), 3000).toHex(), c.want.toHex()) << c.what;
        // Waits for the server's close: 2 s for the Modbus gateway to close after its answer, 300
        // ms to show the others stay open.
        client->read(1, c.serverCloses ? 2000 : 300, &closed);
        EXPECT_EQ(closed, c.serverCloses) << c.what;
        if (c.serverCloses) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return counters().clients == 0; }, 2000)) << c.what;
        }
        // A client gone after its half-close is found out by what is sent to it next.
        client.reset();
        // Up to five field writes, 50 ms apart, for the engine to find the closed client.
        for (int i = 0; i < 5 && counters().clients > 0; ++i) {
            net.fromField("D1", "more");
            QTest::qWait(50);
        }
        EXPECT_EQ(counters().clients, 0) << c.what;
        // Cleared so the next case starts with its own field.
        field = nullptr;
    }
}

TEST_F(Listeners, WithKickOldTheNewestClientTakesTheOldestOnesPlace) {
    NetListenerConfig l = Listener(NetKind::Raw, FreePort());
    l.maxClients = 2; // the listener's own, over [NET]'s
    // A new client past the cap takes the oldest one's place.
    l.kickOld = 1;
    ASSERT_TRUE(net.configure({l}, {}).isEmpty());
    auto first = connectTo(l.port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return counters().clients == 1; }, 2000));
    auto second = connectTo(l.port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return counters().clients == 2; }, 2000));
    auto third = connectTo(l.port);
    // third's arrival closes first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->state() == QAbstractSocket::UnconnectedState; }, 2000));
    net.fromField("D1", "hello");
    EXPECT_EQ(readAtLeast(*second, 5), "hello");
    EXPECT_EQ(readAtLeast(*third, 5), "hello");
    EXPECT_EQ(counters().clients, 2);
    // One kicked, none refused, and one line naming KickOld.
    EXPECT_EQ(counters().kicked, 1u);
    EXPECT_EQ(counters().refused, 0u);
    EXPECT_EQ(lines.filter("KickOld").size(), 1) << lines.join('\n').toStdString();
}

TEST_F(Listeners, AModbusClientMustFinishARequestItBeganInTime) {
    NetOptions o;
    // A request begun must be finished within a second.
    o.modbusFrameSeconds = 1;
    const quint16 port = listen(NetKind::Modbus, o);
    // Every request gets one register of value 1.
    field = [this](const QByteArray& b) { net.fromField("D1", RtuFrame(Bytes({quint8(b[0]), 0x03, 2, 0, 1}))); };
    // Requests sent slowly, each in two halves 300 ms apart, for longer than the limit: each one is
    // whole in time, so the client stays.
    auto slow = connectTo(port);
    const QByteArray request = mbap(1, 1, Bytes({0x03, 0x00, 0x00, 0x00, 0x01}));
    // Four requests, each in halves 300 ms apart, over a second in all; the limit holds per
    // request, so none trips it.
    for (int i = 0; i < 4; ++i) {
        // Five bytes, short of the 7-byte MBAP header.
        slow->write(request.left(5));
        QTest::qWait(300);
        slow->write(request.mid(5));
        // 11 bytes: 7 header, 4 PDU.
        EXPECT_EQ(readAtLeast(*slow, 11).size(), 11) << i;
    }
    EXPECT_EQ(slow->state(), QAbstractSocket::ConnectedState);
    // Half a header and nothing more: let go once the limit passes, with a line.
    auto stuck = connectTo(port);
    stuck->write(request.left(5));
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return stuck->state() == QAbstractSocket::UnconnectedState; }, 5000));
    // Let go no sooner than about a second after its bytes, with a line saying it did not finish
    // within 1 second (1秒内没有发完).
    EXPECT_GE(t.elapsed(), 900);
    EXPECT_EQ(lines.filter("1秒内没有发完").size(), 1) << lines.join('\n').toStdString();
    EXPECT_EQ(counters().cutOff, 1u);
    // The slow client is untouched.
    EXPECT_EQ(slow->state(), QAbstractSocket::ConnectedState);
}

TEST_F(Listeners, ChurnFreesEachPlaceAtOnceAndTheRunLogStaysShort) {
    NetOptions o;
    o.maxClients = 4;
    const quint16 port = listen(NetKind::Raw, o);
    // 500 clients that connect and close at once, as a scanner or a flapping program does.
    for (int i = 0; i < 500; ++i) {
        // Each connects and closes at once; processEvents lets the engine accept it and free its
        // place.
        PlainClient c(port);
        ASSERT_GE(c.fd, 0) << i;
        c.close();
        QCoreApplication::processEvents();
    }
    // Four real clients still get in, one after another, and get the field's data.
    std::vector<std::unique_ptr<QTcpSocket>> real;
    for (int i = 0; i < 4; ++i) {
        real.push_back(connectTo(port));
        QTest::qWait(20);
    }
    // 504 connects, 500 churned and 4 real, all let in because each churned place was freed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return counters().connects == 504; }, 5000)) << counters().connects;
    net.fromField("D1", "data");
    for (auto& r : real) EXPECT_EQ(readAtLeast(*r, 4), "data");
    EXPECT_EQ(counters().refused, 0u);
    // The fifth real one finds four clients that still talk: refused.
    for (int i = 0; i < 300; ++i) {
        PlainClient c(port);
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return counters().refused == 300; }, 5000)) << counters().refused;
    // Refusals leave the four clients connected.
    for (auto& r : real) EXPECT_EQ(r->state(), QAbstractSocket::ConnectedState);
    // The run log: the first lines of the minute one by one, the rest summed up (here when the
    // listener stops); the counters have every one.
    EXPECT_EQ(lines.filter("127.0.0.1:").size(), NetListener::kClientLinesPerMinute) << lines.join('\n').toStdString();
    // No listeners: this one stops and logs the summary for the rest of the minute (1分钟内另有, "also
    // within 1 minute").
    net.configure({}, o);
    const QStringList sum = lines.filter("1分钟内另有");
    ASSERT_EQ(sum.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(sum[0].contains("另有300次连接被拒绝")) << sum[0].toStdString(); // the churn's lines had used up the minute's
}

TEST_F(Listeners, AllowFromThatNamesNetworksShutsOutLoopbackUnlessItIsNamed) {
    struct Case { QString allow; bool served; };
    const Case cases[] = {
        {"", true}, // nothing named: this machine only, as before
        {"10.0.0.0/8", false},
        {"10.0.0.0/8, 127.0.0.1", true},
        {"127.0.0.0/8", true},
    };
    for (const Case& c : cases) {
        NetOptions o;
        // No errors list: the entries here are valid.
        o.allow = ParseAllowList(c.allow, nullptr);
        // Each case reconfigures to a new listener on a new port, so its counters start at 0.
        const quint16 port = listen(NetKind::Raw, o);
        PlainClient client(port);
        bool closed = false;
        // A refused client is closed within the 500 ms; a served one reads nothing and stays open.
        client.read(1, 500, &closed);
        EXPECT_EQ(closed, !c.served) << c.allow.toStdString();
        EXPECT_EQ(counters().refused, c.served ? 0u : 1u) << c.allow.toStdString();
    }
    EXPECT_EQ(lines.filter("本机地址也须列出").size(), 1) << lines.join('\n').toStdString();
}

TEST(NetTls, FilesThatCannotServeAreNamedWithWhy) {
    Pki pki;
    if (!pki.make()) GTEST_SKIP() << "openssl could not make the test certificates";
    const QString missing = pki.dir.filePath("missing.pem");
    struct Case { QString ca, cert, key; bool require; QString said; };
    // Missing files, files of the wrong kind and RequireClientCert without a CA each give their
    // own reason; no CA is needed when client certificates are not required.
    const Case cases[] = {
        {pki.ca, missing, pki.serverKey, true, "[NET] CertFile " + missing + " 无法读取: "},
        {pki.ca, pki.serverCert, missing, true, "[NET] KeyFile " + missing + " 无法读取: "},
        {missing, pki.serverCert, pki.serverKey, true, "[NET] CaFile " + missing + " 无法读取: "},
        {pki.ca, pki.serverKey, pki.serverKey, true, "[NET] CertFile " + pki.serverKey + " 里没有 PEM 证书"},
        {pki.ca, pki.serverCert, pki.serverCert, true, "[NET] KeyFile " + pki.serverCert + " 不是无口令的 PEM 私钥"},
        {pki.serverKey, pki.serverCert, pki.serverKey, true, "[NET] CaFile " + pki.serverKey + " 里没有 PEM 证书"},
        {"", pki.serverCert, pki.serverKey, true, "[NET] RequireClientCert=1 须有 CaFile"},
        {"", pki.serverCert, pki.serverKey, false, ""},
        {pki.ca, pki.serverCert, pki.serverKey, true, ""},
    };
    for (const Case& c : cases) {
        NetOptions o;
        o.requireClientCert = c.require;
        // LoadNetTls returns the reason, empty on success, and fills o's TLS fields only when
        // every file loads.
        const QString why = LoadNetTls(c.ca, c.cert, c.key, &o);
        if (c.said.isEmpty()) EXPECT_EQ(why, "") << c.cert.toStdString();
        else EXPECT_TRUE(why.startsWith(c.said)) << why.toStdString() << " / " << c.said.toStdString();
        // tlsCert is filled exactly when loading succeeded: nothing half-loaded.
        EXPECT_EQ(o.tlsCert.isEmpty(), !why.isEmpty()) << "nothing half-loaded";
    }

    // A TLS listener whose files cannot serve is refused with that line; the others listen.
    NetPorts net;
    NetOptions o;
    // A load problem is carried in tlsProblem and stops only the listener that uses TLS.
    o.tlsProblem = LoadNetTls(pki.ca, missing, pki.serverKey, &o);
    NetListenerConfig tls = Listener(NetKind::Modbus, FreePort()), plain = Listener(NetKind::Raw, FreePort());
    tls.tls = true;
    const QStringList problems = net.configure({tls, plain}, o);
    ASSERT_EQ(problems.size(), 1);
    // The problem names the listener as modbus:<port>/tls and the unreadable file.
    EXPECT_TRUE(problems[0].contains("modbus:" + QString::number(tls.port) + "/tls") && problems[0].contains(missing + " 无法读取"))
        << problems[0].toStdString();
    // Only the plain listener runs.
    EXPECT_EQ(net.counters().size(), 1u);
}

TEST_F(Listeners, TlsServesOnlyClientsWithACertificateFromTheCa) {
    Pki pki;
    if (!pki.make()) GTEST_SKIP() << "openssl could not make the test certificates";
    NetOptions o;
    ASSERT_EQ(LoadNetTls(pki.ca, pki.serverCert, pki.serverKey, &o), "");
    NetListenerConfig l = Listener(NetKind::Raw, FreePort());
    l.tls = true;
    ASSERT_TRUE(net.configure({l}, o).isEmpty());
    // The listener logs that clients need a certificate issued by CaFile (须有 CaFile 签发的客户端证书).
    EXPECT_EQ(lines.filter("须有 CaFile 签发的客户端证书").size(), 1) << lines.join('\n').toStdString();
    field = [this](const QByteArray& b) { net.fromField("D1", b); }; // an echoing DTU
    // Each client trusts the test CA and checks the server against the name localhost; given cert
    // and key, it presents them.
    const auto client = [&](const QString& cert, const QString& key) {
        auto s = std::make_unique<QSslSocket>();
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setCaCertificates(QSslCertificate::fromPath(pki.ca));
        if (!cert.isEmpty()) {
            // The first certificate in the file; the key is a PEM EC key.
            conf.setLocalCertificate(QSslCertificate::fromPath(cert).value(0));
            conf.setPrivateKey(QSslKey(Pki::read(key), QSsl::Ec));
        }
        s->setSslConfiguration(conf);
        s->connectToHostEncrypted("127.0.0.1", l.port, "localhost");
        s->write("ping"); // goes once the handshake is done
        return s;
    };
    struct Case { const char* what; QString cert, key; bool served; };
    const Case cases[] = {
        {"a certificate from the CA", pki.clientCert, pki.clientKey, true},
        {"no certificate", {}, {}, false},
        {"a certificate from another CA", pki.strangerCert, pki.strangerKey, false},
    };
    for (const Case& c : cases) {
        // Refusals are counted from the value before each case.
        const quint64 refused = counters().refused;
        auto s = client(c.cert, c.key);
        if (c.served) {
            EXPECT_EQ(readAtLeast(*s, 4, 5000), "ping") << c.what;
        } else {
            EXPECT_TRUE(QTest::qWaitFor([&] { return s->state() == QAbstractSocket::UnconnectedState; }, 5000)) << c.what;
            EXPECT_EQ(counters().refused, refused + 1) << c.what;
        }
    }
    // A plain client on a TLS port gets nowhere either.
    auto plain = connectTo(l.port);
    plain->write("GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(QTest::qWaitFor([&] { return plain->state() == QAbstractSocket::UnconnectedState; }, 5000));
    QByteArray reached;
    for (const auto& [id, b] : toField) reached += b;
    // Only the served client's ping reached the field; the refused ones never got past the
    // handshake.
    EXPECT_EQ(reached, "ping") << "only the client with a certificate reached the field";
    // Three refused: no certificate, another CA's certificate, and plain TCP.
    EXPECT_EQ(counters().refused, 3u);
    // The connected line names TLS and the client certificate's CN, client1.
    EXPECT_EQ(lines.filter("已连接 (TLS，证书 client1)").size(), 1) << lines.join('\n').toStdString();
    // Each refusal is logged as a failed TLS handshake (TLS 握手失败).
    EXPECT_EQ(lines.filter("TLS 握手失败").size(), 3) << lines.join('\n').toStdString();

    // A reload whose files cannot be read keeps the certificate in use: clients are not shut out.
    NetOptions broken = o;
    // A key file that does not exist makes tlsProblem non-empty.
    broken.tlsProblem = LoadNetTls(pki.ca, pki.serverCert, pki.dir.filePath("gone.key"), &broken);
    ASSERT_FALSE(broken.tlsProblem.isEmpty());
    // configure still succeeds for the listener already serving.
    ASSERT_TRUE(net.configure({l}, broken).isEmpty());
    // The line names the unreadable key and says the certificate in use is kept (继续使用原有证书).
    EXPECT_EQ(lines.filter("gone.key 无法读取").filter("继续使用原有证书").size(), 1) << lines.join('\n').toStdString();
    auto again = client(pki.clientCert, pki.clientKey);
    EXPECT_EQ(readAtLeast(*again, 4, 5000), "ping");
}

TEST_F(Listeners, AUnixSocketServesLocalSoftwareBehindItsFileMode) {
    QTemporaryDir dir;
    const QString path = dir.filePath("net/D1.sock"); // the folder is made
    NetListenerConfig l = Listener(NetKind::Modbus, 0);
    l.path = path;
    field = [this](const QByteArray& b) { net.fromField("D1", RtuFrame(Bytes({quint8(b[0]), 0x03, 2, 0, 42}))); };
    // The group of the test's effective gid, so the socket gets a group the test belongs to.
    const struct group* gr = ::getgrgid(::getegid());
    ASSERT_NE(gr, nullptr);
    NetOptions o;
    o.socketGid = static_cast<long>(::getegid());
    o.socketGroup = QString::fromLocal8Bit(gr->gr_name);
    struct Case { long gid; mode_t socketMode, folderMode; };
    // With a group the socket is 0660 and its folder 0750; without one, 0600 and 0700.
    for (const Case& c : {Case{o.socketGid, 0660, 0750}, Case{-1, 0600, 0700}}) {
        o.socketGid = c.gid;
        if (c.gid < 0) o.socketGroup.clear();
        // The folder is removed so configure creates it again with the mode to check.
        QDir(dir.filePath("net")).removeRecursively();
        ASSERT_TRUE(net.configure({l}, o).isEmpty()) << lines.join('\n').toStdString();
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, c.socketMode);
        // The group is the test's own either way.
        EXPECT_EQ(st.st_gid, ::getegid());
        ASSERT_EQ(::stat(QFile::encodeName(dir.filePath("net")).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.folderMode);
        PlainClient client(path);
        ASSERT_GE(client.fd, 0);
        // A Modbus request to unit 1 over the socket gets the field's value 42.
        client.send(mbap(3, 1, Bytes({0x03, 0x00, 0x00, 0x00, 0x01})));
        EXPECT_EQ(client.read(11, 3000).toHex(), mbap(3, 1, Bytes({0x03, 2, 0, 42})).toHex());
        // The connected line names the peer's uid and pid, taken from the socket.
        EXPECT_EQ(lines.filter(QString("本机 uid %1 (pid %2) 已连接").arg(::getuid()).arg(::getpid())).size(), 1) << lines.join('\n').toStdString();
        lines.clear();
        // Stopping the listener removes its socket file.
        net.configure({}, o); // stopped: its socket goes with it
        EXPECT_FALSE(QFileInfo::exists(path));
    }

    // What is refused, each with its reason; a socket an earlier run left is taken over.
    ASSERT_TRUE(QDir(dir.path()).mkpath("open"));
    ::chmod(QFile::encodeName(dir.filePath("open")).constData(), 0777);
    QFile file(dir.filePath("file.sock"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // Binds a Unix socket at p; a listening one stays open as a live socket, a closed one leaves a
    // stale file.
    const auto bound = [&](const QString& p, bool listening) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const QByteArray n = QFile::encodeName(p);
        std::memcpy(a.sun_path, n.constData(), size_t(n.size()));
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        if (listening) ::listen(fd, 1);
        else ::close(fd);
        return listening ? fd : -1;
    };
    const int live = bound(dir.filePath("live.sock"), true);
    bound(dir.filePath("stale.sock"), false);
    struct Refusal { QString path, group, said; };
    // Refused: a socket in a folder others may write (其他用户可写), a regular file at the path, a
    // socket a program still listens on, and an unknown group; a stale socket is taken over
    // without a problem.
    const Refusal refusals[] = {
        {dir.filePath("open/D1.sock"), "", "其他用户可写 (权限 0777)"},
        {dir.filePath("file.sock"), "", "已存在且不是套接字"},
        {dir.filePath("live.sock"), "", "已有程序在"},
        {dir.filePath("D1.sock"), "nosuchgroup", "[VPORT] Group 指定的组 nosuchgroup 不存在"},
        {dir.filePath("stale.sock"), "", ""},
    };
    for (const Refusal& r : refusals) {
        l.path = r.path;
        o.socketGroup = r.group;
        // Group settings reset each case, so only the case's group applies.
        o.socketGid = -1;
        const QStringList problems = net.configure({l}, o);
        if (r.said.isEmpty()) EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
        else EXPECT_TRUE(problems.size() == 1 && problems[0].contains(r.said) && problems[0].contains(r.path)) << problems.join('\n').toStdString();
    }
    ::close(live);
}

// Out of descriptors for a moment (a burst of clients on other listeners, a low LimitNOFILE): a
// TCP listener takes connections again once descriptors are free, as a Unix-domain one does.
TEST_F(Listeners, ATcpListenerOutOfDescriptorsForAMomentAcceptsAgain) {
    const quint16 port = listen(NetKind::Raw);
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit low = was;
    // The soft limit capped at 1024 so the table fills quickly.
    low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // The table full but for one, which the client's own socket takes: the accept finds none.
    std::vector<int> filler;
    // Opens /dev/null until open fails, filling the table.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ASSERT_FALSE(filler.empty());
    ::close(filler.back());
    filler.pop_back();
    // The connection completes in the kernel, but the engine cannot accept it.
    PlainClient first(port);
    QTest::qWait(300);
    // Descriptors and limit restored: the listener must now take the waiting connection and new
    // ones.
    for (int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
    ASSERT_GE(first.fd, 0);
    PlainClient second(port);
    ASSERT_GE(second.fd, 0);
    // Both clients, the one waiting since the failure and the new one, are accepted.
    ASSERT_TRUE(QTest::qWaitFor([&] { return counters().clients == 2; }, 5000))
        << counters().clients << "\n" << lines.join('\n').toStdString();
    net.fromField("D1", "data");
    EXPECT_EQ(second.read(4, 3000), "data");
    // One line for the failed accept (无法接受连接).
    EXPECT_EQ(lines.filter("无法接受连接").size(), 1) << lines.join('\n').toStdString();
}

// A program on a Modbus DTU's port that streams bytes that are no request (its own protocol, a
// wrong baud rate): what does not start a request within the longest RTU frame is dropped and
// counted as it comes, not held (and grown) until the program pauses; a request after a pause
// still goes out.
TEST_F(Listeners, BytesOnTheDtuPortThatMakeNoRequestAreNotHeldWhileTheyKeepComing) {
    listen(NetKind::Modbus);
    // The address of port identifies this local master to the engine.
    int port = 0; // the port, as the relay names it
    // Slave 1, function 0x64, then 4096 zeros: no request the engine can frame.
    const QByteArray junk = Bytes({1, 0x64}) + QByteArray(4096, '\0');
    // 64 writes, about 256 KiB, with no pause that could end a frame.
    for (int i = 0; i < 64; ++i) net.fromLocalMaster("D1", &port, junk, [](const QByteArray&) {}); // no pause between writes
    EXPECT_GE(counters().badCrc, 1u) << "256 KiB that make no request are still held, none counted";
    QTest::qWait(300); // the program pauses
    // A read of two registers from 10, framed with its CRC.
    const QByteArray request = RtuFrame(Bytes({1, 0x03, 0, 10, 0, 2}));
    net.fromLocalMaster("D1", &port, request, [](const QByteArray&) {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !toField.isEmpty(); }, 2000));
    // The request goes to the field unchanged.
    EXPECT_EQ(toField.last().second.toHex(), request.toHex());
    // Releases the engine's state for this master.
    net.forgetLocalMaster(&port);
}
