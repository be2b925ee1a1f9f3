// The relay's thread with its real engines (mosquitto, pseudo-terminals): what crosses between
// it and the console's thread, in order, while both are busy. Also run under ThreadSanitizer.
#include "engines/link/mqttclient.h"
#include "engines/link/mqttengine.h"
#include "engines/vport/ptyport.h"
#include "relay/relaythread.h"
#include "support/broker.h"
#include "support/ptyclient.h"

#include <QTemporaryDir>

using namespace dtu;
using namespace dtu::test;

namespace {
// Both IDs are added and opened on the link in SetUp. They also name the MQTT topics that Field
// and the tests publish on.
const QString A = "0000000000000001", B = "0000000000000002";

// The far end of a DTU: its own session, publishing on up and taking what comes down.
struct Field {
    MqttClient client;
    // Every payload that arrives on the DTU's down topic is kept in arrival order; tests join the
    // list to compare it with the bytes written to the port.
    QList<QByteArray> down;
    static MqttOptions options(quint16 port, const QString& id) {
        MqttOptions o;
        o.port = port;
        // The client ID is built from the DTU ID, so each Field has its own session apart from the
        // relay's.
        o.clientId = "field-" + id;
        return o;
    }
    Field(quint16 port, const QString& id) : client(options(port, id)) {
        // The down subscription is made at QoS 1, and only after the session reports that it is
        // connected.
        QObject::connect(&client, &MqttClient::connected, [this, id](int) { client.subscribe("dtu/" + id + "/down", 1); });
        QObject::connect(&client, &MqttClient::messageReceived, [this](const QString&, const QByteArray& p, bool) { down << p; });
        // Connecting is asynchronous, so the tests poll isConnected through waitFor before
        // publishing.
        client.connectToBroker();
    }
};

// Each test gets a new broker and a relay with real engines. Two pseudo-terminal ports, COM3 and
// COM4, are routed one to one to A and B, and the test starts only after both DTUs are online.
class Relaying : public ::testing::Test {
protected:
    // Holds the ports directory handed to PtyPortEngine, so port paths such as ports/COM3 lie
    // under a temporary directory.
    QTemporaryDir dir;
    Broker broker;
    std::unique_ptr<RelayThread> relay;
    // A raw alias of portAOwned's port, used as the key in the route tables.
    IVPort* portA = nullptr;
    std::unique_ptr<IVPort> portAOwned, portBOwned;

    void SetUp() override {
        ASSERT_TRUE(broker.start());
        LinkConfig c;
        c.port = broker.port();
        c.beatInterval = 1;
        const QString ports = dir.filePath("ports");
        // The engines are passed as factories. c and ports are captured by value so the lambdas do
        // not refer to SetUp's locals after it returns.
        relay = std::make_unique<RelayThread>([c] { return std::make_unique<MqttLinkEngine>(c); },
                                              [ports] { return std::make_unique<PtyPortEngine>(ports); });
        ILinkEngine& link = relay->link();
        for (const QString& id : {A, B}) {
            link.AddDtu(id, "123456");
            link.OpenDtu(id);
        }
        portAOwned = relay->portEngine().makePort();
        portBOwned = relay->portEngine().makePort();
        ASSERT_TRUE(portAOwned->CreatePort("COM3"));
        ASSERT_TRUE(portBOwned->CreatePort("COM4"));
        portA = portAOwned.get();
        PortRoutes r;
        // Inbound names the port each DTU's data is written to, and outbound names the DTUs that
        // each port's bytes are sent to. The first two tests check both directions for A.
        r.inbound = {{A, portA}, {B, portBOwned.get()}};
        r.outbound = {{portA, {A}}, {portBOwned.get(), {B}}};
        relay->setRoutes(r);
        // Payloads that start with DSTLIST= are handed to the console on centerData. They are not
        // delivered as data or written to COM3, as the first test checks.
        relay->setReplyMatchers({[](const QByteArray& b) { return b.startsWith("DSTLIST="); }});
        ASSERT_TRUE(waitFor([&] { return link.IsOnline(A) && link.IsOnline(B); }, 10000));
    }
    // The port instances are released before the relay, the same order the last test uses.
    void TearDown() override {
        portAOwned.reset();
        portBOwned.reset();
        relay.reset();
    }
};

// A packet is "pkt-", the index padded to five digits, a NUL and CRLF, so packet(7) is 12 bytes.
// The NUL and line ending must come through unchanged.
QByteArray packet(int i) { return QByteArray("pkt-") + QByteArray::number(i).rightJustified(5, '0') + QByteArray(1, '\0') + "\r\n"; }
} // namespace

TEST_F(Relaying, FieldDataReachesThePortAndTheConsoleHearsInOrder) {
    // Opens the local side of COM3 as a reader.
    PortClient local(dir.filePath("ports/COM3"));
    ASSERT_GE(local.fd, 0);
    pump(300); // the port notices its reader
    // Data, the reply and a heartbeat as the console hears them, one after the other: runs
    // of packets must not carry a packet past what came between.
    QList<QByteArray> heard, replies, sequence;
    // Only A's packets go into heard, while every delivery, reply and beat goes into sequence. A
    // delivery must never be an empty batch.
    QObject::connect(&relay->link(), &ILinkEngine::dataDelivered, [&](const QString& id, const QList<QByteArray>& packets) {
        EXPECT_FALSE(packets.isEmpty());
        if (id == A) heard << packets;
        sequence << packets;
    });
    QObject::connect(&relay->link(), &ILinkEngine::centerData, [&](const QString&, const QByteArray& b) {
        replies << b;
        sequence << b;
    });
    QObject::connect(&relay->link(), &ILinkEngine::centerHeartbeat, [&](const QString& id, int n, const QString& text) {
        EXPECT_EQ(id, A);
        EXPECT_EQ(n, 4);
        sequence << "beat " + text.toLatin1();
    });
    Field field(broker.port(), A);
    ASSERT_TRUE(waitFor([&] { return field.client.isConnected(); }));
    constexpr int kPackets = 500;
    QByteArray expected;
    for (int i = 0; i < kPackets; ++i) {
        field.client.publish("dtu/" + A + "/up", packet(i), 1);
        expected += packet(i);
        if (i == 100) field.client.publish("dtu/" + A + "/up", "DSTLIST=1,2,3", 1); // kept by the console
        if (i == 200) field.client.publish("dtu/" + A + "/beat", QByteArray::fromHex("4eaa4bea"), 1);
    }
    // The port gets exactly the 500 packets back to back; neither the reply nor the beat is
    // written to it.
    EXPECT_EQ(local.read(expected.size(), 10000), expected);
    ASSERT_TRUE(waitFor([&] { return heard.size() == kPackets; }, 10000)) << heard.size();
    for (int i = 0; i < kPackets; ++i) ASSERT_EQ(heard[i], packet(i)) << i;
    EXPECT_EQ(replies, QList<QByteArray>{"DSTLIST=1,2,3"});
    // sequence holds 500 packets plus the reply and the beat, hence kPackets + 2.
    ASSERT_TRUE(waitFor([&] { return sequence.size() == kPackets + 2; })) << sequence.size();
    // Packets 0 to 100 fill slots 0 to 100, so the reply sits at 101. Packets 101 to 200 then fill
    // 102 to 201, which puts the beat at 202.
    EXPECT_EQ(sequence[101], "DSTLIST=1,2,3");
    EXPECT_EQ(sequence[202], "beat 4EAA4BEA"); // after packet 200
    // Many DTUs' states cross as numbers; their time texts are made on the console's side.
    const std::vector<DtuState> states = relay->link().GetDtuStates({A, B});
    // The single-DTU view, which the batch states must match field by field.
    const DtuInfo a = relay->link().GetDtuInfo(A);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_TRUE(states[0].online && states[1].online);
    EXPECT_EQ(states[0].info.received, a.received);
    EXPECT_FALSE(states[0].info.loginTime.isEmpty());
    EXPECT_FALSE(states[0].info.updateTime.isEmpty());
    EXPECT_EQ(states[0].info.loginTime, a.loginTime);
    EXPECT_EQ(states[0].info.updateTime, a.updateTime);
    EXPECT_TRUE(states[1].info.updateTime.isEmpty()); // B has sent nothing
}

TEST_F(Relaying, PortBytesReachTheFieldWhileTheConsoleKeepsCalling) {
    PortClient local(dir.filePath("ports/COM3"));
    ASSERT_GE(local.fd, 0);
    Field field(broker.port(), A);
    ASSERT_TRUE(waitFor([&] { return field.client.isConnected(); }));
    // Gives the port time to notice its reader before any bytes are written.
    pump(300);
    qint64 sentBytes = 0;
    int failures = 0;
    // Every chunk sent for A is reported here. A negative result counts as a failure, and
    // otherwise the chunk's size is added.
    QObject::connect(&relay->link(), &ILinkEngine::portDataSent, [&](const QString& id, const QByteArray& b, int r) {
        EXPECT_EQ(id, A);
        if (r >= 0) sentBytes += b.size();
        else ++failures;
    });
    QByteArray all;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(local.write(packet(i)));
        all += packet(i);
        // The console's calls cross to the relay's thread between the port's bytes.
        EXPECT_TRUE(relay->link().IsOnline(A));
        (void)relay->link().GetDtuInfo(B);
        // Runs the event loop at i = 0, 50, 100 and 150, while the writes are still going on.
        if (i % 50 == 0) pump(5);
    }
    // Chunks may be split differently on the way, but the total of 200 × 12 = 2400 bytes and their
    // order must reach the field unchanged.
    ASSERT_TRUE(waitFor([&] { return sentBytes == all.size(); }, 10000)) << sentBytes << " of " << all.size();
    ASSERT_TRUE(waitFor([&] { return field.down.join().size() == all.size(); }, 10000));
    EXPECT_EQ(field.down.join(), all);
    EXPECT_EQ(failures, 0);
}

TEST_F(Relaying, RoutesChangeAndPortsGoWhileDataFlows) {
    Field field(broker.port(), A);
    ASSERT_TRUE(waitFor([&] { return field.client.isConnected(); }));
    int delivered = 0;
    QObject::connect(&relay->link(), &ILinkEngine::dataDelivered, [&](const QString&, const QList<QByteArray>& packets) {
        delivered += int(packets.size());
    });
    // Odd rounds route A to COM4's instance and even rounds clear every route. Every packet still
    // counts as delivered to the console either way.
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 20; ++i) field.client.publish("dtu/" + A + "/up", packet(i), 0);
        PortRoutes r;
        if (round % 2) r.inbound = {{A, portBOwned.get()}};
        relay->setRoutes(r);
        pump(5);
    }
    portAOwned->DeletePort();
    portAOwned.reset(); // the instance goes on the relay's thread while packets are still coming
    for (int i = 0; i < 50; ++i) field.client.publish("dtu/" + A + "/up", packet(i), 0);
    // 20 rounds × 20 packets + 50 = 450 deliveries, including those sent after COM3 is gone.
    ASSERT_TRUE(waitFor([&] { return delivered == 450; }, 10000)) << delivered;
    EXPECT_TRUE(relay->link().IsOnline(A));
}

TEST_F(Relaying, EndsInOrderWithTrafficInFlight) {
    Field field(broker.port(), A);
    ASSERT_TRUE(waitFor([&] { return field.client.isConnected(); }));
    // 300 QoS 1 packets are still in flight when A is closed and everything is torn down.
    for (int i = 0; i < 300; ++i) field.client.publish("dtu/" + A + "/up", packet(i), 1);
    relay->link().CloseDtu(A);
    portAOwned.reset();
    portBOwned.reset();
    relay.reset(); // sessions closed and ports gone on their thread; nothing left running
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("ports/COM3")));
    EXPECT_FALSE(QFileInfo(dir.filePath("ports/COM4")).isSymLink());
}
