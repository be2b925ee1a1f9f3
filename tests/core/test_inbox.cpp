#include "core/inbox.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace dtu;

namespace {
// Runs the owner's loop until done() or the deadline; false if the deadline came first.
template <class Done>
bool runOwnerUntil(Done done, int ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}
} // namespace

// Unpaced, and paced as the relay's events reach the console (a paced exchange waits out
// the pace each time, so it runs fewer).
struct Pacing {
    std::chrono::milliseconds pace;
    long pingPong;
};
class InboxPacing : public ::testing::TestWithParam<Pacing> {};
INSTANTIATE_TEST_SUITE_P(Inbox, InboxPacing, ::testing::Values(Pacing{std::chrono::milliseconds(0), 20000}, Pacing{std::chrono::milliseconds(1), 1000}),
                         [](const auto& info) { return info.param.pace.count() ? std::string("Paced") : std::string("AtOnce"); });

// The poster waits for each closure to have run before it posts the next, so nearly every post
// meets a drain that has just found the queue empty: a wake-up lost there stalls the exchange.
// Then bursts, single and batched, that must run in the order posted.
TEST_P(InboxPacing, PostsFromAnotherThreadRunOnTheOwnersLoopInOrderWithoutALostWakeUp) {
    Inbox inbox;
    inbox.setPace(GetParam().pace);
    const auto owner = QThread::currentThread();
    std::atomic<long> ran{0};
    std::vector<long> order;
    bool offThread = false;
    const long pingPong = GetParam().pingPong;
    constexpr long bursts = 200, perBurst = 50;
    const long total = pingPong + bursts * perBurst * 2;

    std::atomic<bool> stalled{false};
    std::thread poster([&] {
        long seq = 0;
        for (long i = 0; i < pingPong && !stalled; ++i, ++seq) {
            inbox.post([&, seq] {
                offThread |= QThread::currentThread() != owner;
                order.push_back(seq);
                ran.fetch_add(1, std::memory_order_release);
            });
            QElapsedTimer t;
            t.start();
            while (ran.load(std::memory_order_acquire) <= i) {
                if (t.elapsed() > 5000) {
                    stalled = true;
                    break;
                }
                std::this_thread::yield();
            }
        }
        for (long b = 0; b < bursts && !stalled; ++b) {
            std::vector<std::function<void()>> many;
            for (long k = 0; k < perBurst; ++k, ++seq)
                many.push_back([&, seq] { order.push_back(seq); ran.fetch_add(1, std::memory_order_release); });
            inbox.post(many);
            EXPECT_TRUE(many.empty());
            for (long k = 0; k < perBurst; ++k, ++seq)
                inbox.post([&, seq] { order.push_back(seq); ran.fetch_add(1, std::memory_order_release); });
        }
    });
    const bool done = runOwnerUntil([&] { return stalled || ran.load() == total; });
    stalled = true;
    poster.join();

    ASSERT_TRUE(done && ran.load() == total) << "ran " << ran.load() << " of " << total << ": a wake-up was lost";
    EXPECT_FALSE(offThread);
    for (long i = 0; i < total; ++i) ASSERT_EQ(order[size_t(i)], i) << "out of order at " << i;
    EXPECT_EQ(inbox.waiting(), 0u);
    // A stray wake-up left behind runs nothing twice.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(ran.load(), total);
}

// A closure that opens a nested loop (as a message box does) must still be given later posts
// from inside it, in order, and the outer drain must not run them twice.
TEST_P(InboxPacing, ANestedLoopInsideAClosureKeepsTakingLaterPosts) {
    Inbox inbox;
    inbox.setPace(GetParam().pace);
    std::vector<int> order;
    std::thread other;
    inbox.post([&] {
        order.push_back(1);
        other = std::thread([&] {
            inbox.post([&] { order.push_back(2); });
            inbox.post([&] { order.push_back(3); });
        });
        QEventLoop nested;
        QTimer::singleShot(10000, &nested, &QEventLoop::quit);
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &nested, [&] {
            if (order.size() == 4) nested.quit();
        });
        poll.start(5);
        nested.exec();
        order.push_back(4);
    });
    inbox.post([&] { order.push_back(5); }); // posted before the nested loop opened: after 4 would be wrong too
    ASSERT_TRUE(runOwnerUntil([&] { return order.size() >= 5; }, 15000));
    other.join();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    // 5 was queued before 2 and 3 were posted, so the nested loop runs it first.
    EXPECT_EQ(order, (std::vector<int>{1, 5, 2, 3, 4}));
}

// Paced: the first post after a quiet pace runs at once; one that comes while the owner is
// still within the pace of its last run waits for it; a pace that found nothing leaves the
// inbox to be woken at once again (were it left signalled, the last post would never run).
TEST(Inbox, APacedInboxRunsTheFirstPostAtOnceTheNextAfterThePaceAndWakesAgainAfterAQuietPace) {
    using namespace std::chrono;
    constexpr auto pace = milliseconds(300);
    Inbox inbox;
    inbox.setPace(pace);
    QElapsedTimer clock;
    clock.start();
    std::atomic<qint64> ranAt[3] = {-1, -1, -1};
    auto postFromAnotherThread = [&](int i) {
        std::thread([&, i] { inbox.post([&, i] { ranAt[i] = clock.elapsed(); }); }).join();
        return clock.elapsed();
    };

    const qint64 postedFirst = postFromAnotherThread(0);
    ASSERT_TRUE(runOwnerUntil([&] { return ranAt[0] >= 0; }, 5000));
    EXPECT_LT(ranAt[0] - postedFirst, 150) << "the first post waited for a pace";

    postFromAnotherThread(1);
    ASSERT_TRUE(runOwnerUntil([&] { return ranAt[1] >= 0; }, 5000)) << "a post within the pace was never run";
    EXPECT_GE(ranAt[1] - ranAt[0], 250) << "a post within the pace ran before it";

    // The pace after the second run finds nothing and ends; the owner stays asleep meanwhile.
    runOwnerUntil([] { return false; }, int(3 * pace.count()));
    const qint64 postedLast = postFromAnotherThread(2);
    ASSERT_TRUE(runOwnerUntil([&] { return ranAt[2] >= 0; }, 5000)) << "the post after a quiet pace was never run: its wake-up was lost";
    EXPECT_LT(ranAt[2] - postedLast, 150) << "the post after a quiet pace waited for a pace";
    EXPECT_EQ(inbox.waiting(), 0u);
}

// Turning the pace off while its timer is due hands over what was waiting for it.
TEST(Inbox, APaceTurnedOffRunsWhatWaitedForIt) {
    Inbox inbox;
    inbox.setPace(std::chrono::milliseconds(10000));
    int ran = 0;
    inbox.post([&] { ++ran; });
    ASSERT_TRUE(runOwnerUntil([&] { return ran == 1; }, 5000));
    inbox.post([&] { ++ran; }); // waits for a pace ten seconds away
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(ran, 1);
    inbox.setPace(std::chrono::milliseconds(0));
    ASSERT_TRUE(runOwnerUntil([&] { return ran == 2; }, 2000));
    inbox.post([&] { ++ran; });
    EXPECT_TRUE(runOwnerUntil([&] { return ran == 3; }, 2000)) << "unpaced again, a post is not woken";
}
