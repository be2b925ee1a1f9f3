// A DTU's Modbus bus with the field played by the test: an answer is taken only when it
// answers the request in flight, whatever else the field sends before, between or late.
#include "engines/netport/modbusbus.h"
#include "engines/netport/rtuframe.h"

#include <QElapsedTimer>
#include <QTest>
#include <gtest/gtest.h>

using namespace dtu;

namespace {

// Builds an unframed request: slave, function, then address and count each split big-endian into
// two bytes, so Read(1, 3, 10, 2) gives 01 03 00 0A 00 02. The bus adds the CRC itself, since what
// it sends is compared with RtuFrame of these same bytes.
QByteArray Read(unsigned slave, unsigned fn, unsigned address, unsigned count) {
    return Bytes({slave, fn, address >> 8, address & 0xFF, count >> 8, count & 0xFF});
}

// Registers whose value is 2000 + their address: a value in the wrong place shows.
QByteArray Registers(unsigned slave, unsigned address, unsigned count) {
    // Two bytes per register, each value 2000 plus its address: Registers(1, 10, 2) carries 07 DA
    // and 07 DB (2010, 2011) before the CRC, so an answer for other registers differs in content
    // even where its length matches.
    QByteArray r = Bytes({slave, 0x03, 2 * count});
    for (unsigned i = 0; i < count; ++i) r += Bytes({(2000 + address + i) >> 8, (2000 + address + i) & 0xFF});
    return RtuFrame(r);
}

// What a request's callback reported; done also lets the callback catch a second call.
struct Outcome {
    bool done = false;
    QByteArray frame;
    quint8 exception = 0;
};

struct BusFixture : ::testing::Test {
    // A 200 ms timeout keeps the timeout paths quick; fieldSilentMs stays 0 here and only the
    // dead-site test raises it.
    ModbusBusOptions options() {
        ModbusBusOptions o;
        o.timeoutMs = 200;
        o.fieldSilentMs = 0;
        return o;
    }
    std::unique_ptr<ModbusBus> bus;
    QList<QByteArray> sent;
    // Rebuilds the bus, so counters, queue and timers start over, and records in sent every frame
    // it emits toward the field.
    void make(const ModbusBusOptions& o) {
        sent.clear();
        bus = std::make_unique<ModbusBus>("D1", o);
        QObject::connect(bus.get(), &ModbusBus::toField, [this](const QByteArray& f) { sent << f; });
    }
    void SetUp() override { make(options()); }
    // The Outcome is shared with the callback, which may run after ask returns; without a master
    // the fixture itself is the master, so all such requests belong to one.
    std::shared_ptr<Outcome> ask(const QByteArray& request, const void* master = nullptr) {
        auto out = std::make_shared<Outcome>();
        bus->submit(master ? master : this, request, [out](const QByteArray& f, quint8 e) {
            EXPECT_FALSE(out->done) << "answered twice";
            *out = {true, f, e};
        });
        return out;
    }
};

} // namespace

// RtuAnswers must check slave, function or its exception, and the length or echoed fields the
// request implies.
TEST(RtuAnswers, AnAnswerMustHaveTheLengthOrEchoTheRequestImplies) {
    struct Case { QByteArray request, answer; bool answers; const char* what; };
    const QByteArray read2 = Read(1, 3, 10, 2);
    const Case cases[] = {
        {read2, Registers(1, 10, 2), true, "two registers for two"},
        {read2, Registers(1, 10, 3), false, "three registers for two"},
        {read2, Registers(2, 10, 2), false, "another slave"},
        {read2, RtuFrame(Bytes({1, 0x83, 0x02})), true, "its exception"},
        {read2, RtuFrame(Bytes({1, 0x84, 0x02})), false, "another function's exception"},
        {Read(1, 1, 0, 10), RtuFrame(Bytes({1, 1, 2, 0xFF, 0x03})), true, "ten coils: two bytes"},
        {Read(1, 1, 0, 10), RtuFrame(Bytes({1, 1, 1, 0xFF})), false, "ten coils in one byte"},
        {Bytes({1, 6, 0, 5, 0x12, 0x34}), RtuFrame(Bytes({1, 6, 0, 5, 0x12, 0x34})), true, "a register write echoed"},
        {Bytes({1, 6, 0, 5, 0x12, 0x34}), RtuFrame(Bytes({1, 6, 0, 6, 0x12, 0x34})), false, "another register's write echoed"},
        {Bytes({1, 0x10, 0, 5, 0, 2, 4, 0, 1, 0, 2}), RtuFrame(Bytes({1, 0x10, 0, 5, 0, 2})), true, "a multiple write: address and quantity"},
        {Bytes({1, 0x10, 0, 5, 0, 2, 4, 0, 1, 0, 2}), RtuFrame(Bytes({1, 0x10, 0, 5, 0, 3})), false, "another quantity"},
    };
    for (const Case& c : cases) EXPECT_EQ(RtuAnswers(c.request, c.answer), c.answers) << c.what;

    struct Len { QByteArray start; std::optional<int> length; };
    // RtuRequestLength needs enough bytes to know: a read is 6 bytes plus CRC, 8; function 0x10
    // needs its byte count, so 7 header bytes, 4 data and 2 CRC give 13; function 0x2B gives 0, a
    // length the header does not fix.
    const Len lens[] = {{Bytes({1}), std::nullopt}, {Read(1, 3, 0, 2), 8}, {Bytes({1, 0x10, 0, 0, 0, 2}), std::nullopt},
                        {Bytes({1, 0x10, 0, 0, 0, 2, 4}), 13}, {Bytes({1, 0x2B}), 0}};
    for (const Len& l : lens) EXPECT_EQ(RtuRequestLength(l.start), l.length) << l.start.toHex().constData();
}

TEST_F(BusFixture, ALateAnswerIsNeverHandedToTheNextRequest) {
    // The classic gateway fault: request A times out, its answer comes while B waits.
    ModbusBusOptions o = options();
    o.quietMs = 0; // no quiet period: only the matching stands between B and A's answer
    make(o);
    // Nothing answers A, so after the 200 ms timeout it ends with exception 0x0B.
    auto a = ask(Read(1, 3, 500, 2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return a->done; }, 1000));
    EXPECT_EQ(a->exception, 0x0B);
    auto b = ask(Read(1, 3, 10, 3));
    // A's late answer holds two registers while B asked for three, so its length shows it is not
    // B's; it is counted as unmatched.
    bus->fromField(Registers(1, 500, 2)); // A's answer, late
    QTest::qWait(20);
    EXPECT_FALSE(b->done) << "took the late answer: " << b->frame.toHex().constData();
    bus->fromField(Registers(1, 10, 3));
    ASSERT_TRUE(b->done);
    EXPECT_EQ(b->frame, Registers(1, 10, 3));
    EXPECT_EQ(bus->counters().unmatched, 1u);

    // Same length, other registers: the length cannot tell them apart, the quiet period does.
    make(options()); // quiet as long as the timeout
    auto c = ask(Read(1, 3, 500, 2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c->done; }, 1000));
    // D is queued but held back until the quiet period after C's timeout ends.
    auto d = ask(Read(1, 3, 10, 2));
    EXPECT_EQ(sent.size(), 1) << "the next request went out inside the quiet period";
    QTest::qWait(50);
    // This late answer has the length D expects, so only the quiet period, still running, keeps it
    // from being taken as D's.
    bus->fromField(Registers(1, 500, 2)); // late, inside the quiet period: dropped
    ASSERT_TRUE(QTest::qWaitFor([&] { return sent.size() == 2; }, 1000));
    EXPECT_FALSE(d->done);
    bus->fromField(Registers(1, 10, 2));
    ASSERT_TRUE(d->done);
    EXPECT_EQ(d->frame, Registers(1, 10, 2));
    // The dropped late frame is the one unmatched frame; the one timeout is C's.
    EXPECT_EQ(bus->counters().unmatched, 1u);
    EXPECT_EQ(bus->counters().timeouts, 1u);
}

// Each case checks that the answer is found byte for byte, that the junk raised just the counters
// named, and that responses stays 1.
TEST_F(BusFixture, TheAnswerIsFoundBehindNoiseAndBetweenOtherFrames) {
    struct Case { QList<QByteArray> pieces; const char* what; quint64 badCrc, wrongUnit, unmatched; };
    const QByteArray answer = Registers(1, 10, 2);
    const Case cases[] = {
        {{Bytes({0x55, 0xAA, 0x01, 0x03, 0xFF}) + answer}, "five bytes of noise in the same packet", 1, 0, 0},
        {{Bytes({0x55, 0xAA}), Bytes({0x01, 0x03, 0xFF}), answer.left(4), answer.mid(4)}, "noise and answer in pieces", 1, 0, 0},
        {{Registers(2, 10, 2), answer}, "another slave first", 0, 1, 0},
        {{Registers(1, 10, 3), answer}, "a frame of another length first", 0, 0, 1},
        {{answer.left(5) + Bytes({0x00}) + answer.mid(6), answer}, "a broken copy first", 1, 0, 0},
    };
    for (const Case& c : cases) {
        make(options());
        auto out = ask(Read(1, 3, 10, 2));
        // The pieces are fed with no event loop between them, so the match must happen within
        // these calls.
        for (const QByteArray& p : c.pieces) bus->fromField(p);
        ASSERT_TRUE(out->done) << c.what;
        EXPECT_EQ(out->frame.toHex(), answer.toHex()) << c.what;
        EXPECT_EQ(bus->counters().badCrc, c.badCrc) << c.what;
        EXPECT_EQ(bus->counters().wrongUnit, c.wrongUnit) << c.what;
        EXPECT_EQ(bus->counters().unmatched, c.unmatched) << c.what;
        EXPECT_EQ(bus->counters().responses, 1u) << c.what;
    }
}

TEST_F(BusFixture, MastersTakeTurnsAndAGoneMasterGetsNothing) {
    // The addresses of a and b stand for two masters.
    int a = 0, b = 0;
    auto first = ask(Read(1, 3, 0, 1), &a);
    auto second = ask(Read(1, 3, 1, 1), &b);
    auto third = ask(Read(1, 3, 2, 1), &a);
    // Three requests are queued but only the first is on the bus.
    ASSERT_EQ(sent.size(), 1); // one on the bus at a time
    // forget drops b's waiting request, so after the first answer the bus goes straight to the
    // third.
    bus->forget(&b);
    bus->fromField(Registers(1, 0, 1));
    ASSERT_TRUE(first->done);
    ASSERT_EQ(sent.size(), 2) << "the gone master's request went out";
    EXPECT_EQ(sent[1], RtuFrame(Read(1, 3, 2, 1)));
    bus->fromField(Registers(1, 2, 1));
    EXPECT_TRUE(third->done);
    EXPECT_FALSE(second->done);
    // Bytes while nobody asks: dropped, counted.
    bus->fromField(Registers(1, 9, 1));
    EXPECT_EQ(bus->counters().unmatched, 1u);
}

TEST_F(BusFixture, ADeadSiteIsAnsweredAtOnceAndFoundAgainWhenItSpeaks) {
    ModbusBusOptions o = options();
    o.fieldSilentMs = 3000; // a request tried every second while the site seems gone
    make(o);
    QStringList lines;
    QObject::connect(bus.get(), &ModbusBus::log, [&](const QString& l) { lines << l; });
    // Waits past the 3000 ms silence with no bytes from the field.
    QTest::qWait(3100);
    // The first request after the silence still goes out: the site may speak only when asked.
    auto probe = ask(Read(1, 3, 0, 1));
    EXPECT_EQ(sent.size(), 1);
    // The probe gets no answer and ends by the 200 ms timeout.
    ASSERT_TRUE(QTest::qWaitFor([&] { return probe->done; }, 1000));
    QTest::qWait(250); // the quiet period
    QElapsedTimer t;
    t.start();
    // Now the site counts as dead: the request ends at once with 0x0A and is not sent, as sent is
    // still 1 when the next request goes out.
    auto fast = ask(Read(1, 3, 0, 1));
    ASSERT_TRUE(fast->done);
    EXPECT_EQ(fast->exception, 0x0A);
    EXPECT_LT(t.elapsed(), 50);
    // One log line for the site going quiet; fieldAlive brings a second for its return.
    EXPECT_EQ(lines.size(), 1);
    bus->fieldAlive(); // a heartbeat
    auto back = ask(Read(1, 3, 0, 1));
    EXPECT_EQ(sent.size(), 2);
    bus->fromField(Registers(1, 0, 1));
    EXPECT_TRUE(back->done) << sent.size();
    EXPECT_EQ(back->exception, 0);
    EXPECT_EQ(lines.size(), 2);

    // The session offline: 0x0A at once, nothing sent.
    bus->online = [] { return false; };
    // With online reporting false the request ends at once with 0x0A and sent stays at 2.
    auto off = ask(Read(1, 3, 0, 1));
    EXPECT_TRUE(off->done && off->exception == 0x0A);
    EXPECT_EQ(sent.size(), 2);
}

TEST_F(BusFixture, ABroadcastIsSentAndTheSlavesGetTheirTurnaround) {
    // Slave 0 is a broadcast: it ends at once with an empty frame and no exception, since no slave
    // answers one.
    auto b = ask(Bytes({0, 6, 0, 1, 0, 7}));
    ASSERT_TRUE(b->done);
    EXPECT_EQ(b->exception, 0);
    EXPECT_TRUE(b->frame.isEmpty());
    // The next request waits out the slaves' turnaround after the broadcast.
    auto next = ask(Read(1, 3, 0, 1));
    EXPECT_EQ(sent.size(), 1) << "the next request went out before the slaves' turnaround";
    ASSERT_TRUE(QTest::qWaitFor([&] { return sent.size() == 2; }, 1000));
    // For a multiple write the broadcast answer keeps function, address and quantity and drops
    // byte count and data.
    EXPECT_EQ(ModbusBroadcastAnswer(Bytes({0x10, 0, 1, 0, 2, 4, 0, 1, 0, 2})), Bytes({0x10, 0, 1, 0, 2}));
}
