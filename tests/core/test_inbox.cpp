#include "core/inbox.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <atomic>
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

// The poster waits for each closure to have run before it posts the next, so nearly every post
// meets a drain that has just found the queue empty: a wake-up lost there stalls the exchange.
// Then bursts, single and batched, that must run in the order posted.
TEST(Inbox, PostsFromAnotherThreadRunOnTheOwnersLoopInOrderWithoutALostWakeUp) {
    Inbox inbox;
    const auto owner = QThread::currentThread();
    std::atomic<long> ran{0};
    std::vector<long> order;
    bool offThread = false;
    constexpr long pingPong = 20000, bursts = 200, perBurst = 50;
    constexpr long total = pingPong + bursts * perBurst * 2;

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
TEST(Inbox, ANestedLoopInsideAClosureKeepsTakingLaterPosts) {
    Inbox inbox;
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
