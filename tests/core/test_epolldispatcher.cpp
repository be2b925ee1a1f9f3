#include "core/epolldispatcher.h"
#include "core/inbox.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QSocketNotifier>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace dtu;

namespace {

// Runs body on a thread of its own with the epoll dispatcher; body ends its loop.
void onEpollThread(const std::function<void(QEventLoop&)>& body) {
    std::atomic<bool> ended{false};
    std::unique_ptr<QThread> t(QThread::create([&] {
        {
            QEventLoop loop;
            QTimer::singleShot(10000, &loop, [&] {
                ADD_FAILURE() << "the loop was not ended within 10 s";
                loop.quit();
            });
            body(loop);
            loop.exec();
        }
        ended.store(true, std::memory_order_release);
    }));
    t->setEventDispatcher(new EpollDispatcher);
    t->start();
    ASSERT_TRUE(t->wait(20000));
    // A thread checker does not see QThread::wait() when the thread had already ended: the
    // flag tells it that what the thread did comes before what follows here.
    ASSERT_TRUE(ended.load(std::memory_order_acquire));
}

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) r = fds[0], w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
    void put(const char* s) const { [[maybe_unused]] auto n = ::write(w, s, strlen(s)); }
    int drain() const {
        char b[256];
        int total = 0;
        for (ssize_t n; (n = ::read(r, b, sizeof b)) > 0;) total += static_cast<int>(n);
        return total;
    }
};

} // namespace

// Intervals are kept, a repeating timer keeps its period, one stopped or restarted from its own
// handler behaves, and a zero timer that restarts itself for ever still lets a descriptor in.
TEST(EpollDispatcher, TimersKeepTheirTimesAndNeverStarveTheDescriptors) {
    std::vector<int> order;
    int repeats = 0, zeroPasses = 0, restarts = 0;
    qint64 single50 = -1, tenthRepeat = -1, pipeSeenAfterZeros = -1;
    Pipe pipe;
    QElapsedTimer clock;
    onEpollThread([&](QEventLoop& loop) {
        clock.start();
        QTimer::singleShot(50, &loop, [&] { single50 = clock.elapsed(), order.push_back(50); });
        QTimer::singleShot(20, Qt::PreciseTimer, &loop, [&] { order.push_back(20); });
        QTimer::singleShot(0, &loop, [&] { order.push_back(0); });
        auto* every10 = new QTimer(&loop);
        every10->setTimerType(Qt::PreciseTimer);
        QObject::connect(every10, &QTimer::timeout, &loop, [&, every10] {
            if (++repeats == 10) tenthRepeat = clock.elapsed(), every10->stop();
        });
        every10->start(10);
        auto* restarted = new QTimer(&loop);
        restarted->setSingleShot(true);
        QObject::connect(restarted, &QTimer::timeout, &loop, [&, restarted] {
            if (++restarts < 3) restarted->start(5);
        });
        restarted->start(5);
        // A zero timer that never stops, and bytes in a pipe: the notifier must still fire.
        auto* zero = new QTimer(&loop);
        QObject::connect(zero, &QTimer::timeout, &loop, [&] { ++zeroPasses; });
        zero->start(0);
        auto* n = new QSocketNotifier(pipe.r, QSocketNotifier::Read, &loop);
        QObject::connect(n, &QSocketNotifier::activated, &loop, [&] {
            pipe.drain();
            pipeSeenAfterZeros = zeroPasses;
        });
        QTimer::singleShot(150, &loop, [&] { pipe.put("x"); });
        QTimer::singleShot(400, &loop, [&] { loop.quit(); });
    });
    EXPECT_EQ(order, (std::vector<int>{0, 20, 50}));
    EXPECT_GE(single50, 50);
    EXPECT_LT(single50, 300);
    EXPECT_EQ(repeats, 10);
    EXPECT_GE(tenthRepeat, 100);
    EXPECT_EQ(restarts, 3);
    EXPECT_GT(pipeSeenAfterZeros, 0);
}

// Level-triggered as Qt's own: bytes left unread fire again. A handler that deletes the
// notifier of another ready descriptor in the same pass, or its own, is safe; a descriptor
// number closed and made again with a new notifier works; a regular file counts as always
// ready, as poll says of it, and does not hold the loop's timers.
TEST(EpollDispatcher, NotifiersAreLevelTriggeredAndSurviveRemovalAndReuse) {
    Pipe a, b;
    int aFired = 0, bFired = 0, reusedFired = 0, fileFired = 0, writeFired = 0;
    bool timerAfterFile = false;
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    onEpollThread([&](QEventLoop& loop) {
        // a's handler reads one byte at a time: three bytes, three activations.
        auto* na = new QSocketNotifier(a.r, QSocketNotifier::Read, &loop);
        QPointer<QSocketNotifier> nb = new QSocketNotifier(b.r, QSocketNotifier::Read, &loop);
        QObject::connect(na, &QSocketNotifier::activated, &loop, [&, na, nb] {
            char c;
            if (::read(a.r, &c, 1) == 1) ++aFired;
            delete nb.data(); // b is ready in the same pass
            if (aFired == 3) delete na;
        });
        QObject::connect(nb, &QSocketNotifier::activated, &loop, [&] { ++bFired, b.drain(); });
        a.put("abc");
        b.put("b");

        // A third pipe's read end closed under its notifier, and its number given to a new pipe.
        QTimer::singleShot(50, &loop, [&] {
            auto* p = new Pipe;
            auto* stale = new QSocketNotifier(p->r, QSocketNotifier::Read, &loop);
            const int number = p->r;
            ::close(p->r); // closed under its notifier, as a library may do
            int fds[2];
            ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
            if (fds[0] != number) { // the number must come back for the case to mean anything
                ::dup2(fds[0], number);
                ::close(fds[0]);
            }
            p->r = number;
            ::close(p->w);
            p->w = fds[1];
            // The new one first, then the old one goes: it must not take the new one along.
            auto* fresh = new QSocketNotifier(number, QSocketNotifier::Read, &loop);
            delete stale;
            QObject::connect(fresh, &QSocketNotifier::activated, &loop, [&, p, fresh] {
                p->drain();
                ++reusedFired;
                delete fresh;
                delete p;
            });
            p->put("r");
        });

        QTimer::singleShot(100, &loop, [&] {
            auto* nf = new QSocketNotifier(file.handle(), QSocketNotifier::Read, &loop);
            QObject::connect(nf, &QSocketNotifier::activated, &loop, [&, nf] {
                if (++fileFired == 5) delete nf;
            });
            auto* nw = new QSocketNotifier(a.w, QSocketNotifier::Write, &loop);
            QObject::connect(nw, &QSocketNotifier::activated, &loop, [&, nw] { ++writeFired, delete nw; });
            QTimer::singleShot(20, &loop, [&] { timerAfterFile = true; });
        });
        QTimer::singleShot(300, &loop, [&] { loop.quit(); });
    });
    EXPECT_EQ(aFired, 3);
    EXPECT_LE(bFired, 1); // deleted in the pass that saw it ready, or after it ran once
    EXPECT_EQ(reusedFired, 1);
    EXPECT_EQ(fileFired, 5);
    EXPECT_EQ(writeFired, 1);
    EXPECT_TRUE(timerAfterFile);
}

namespace {
struct Owner final : EpollDispatcher::DescriptorOwner {
    std::function<void(int)> onReady;
    void descriptorReady(int fd, std::uint32_t) override { onReady(fd); }
};

// Makes a pipe whose read end has the number given, which must be free.
Pipe* pipeAt(int number) {
    auto* p = new Pipe;
    if (p->r != number) {
        ::dup2(p->r, number);
        ::close(p->r);
        p->r = number;
    }
    return p;
}
} // namespace

// The sessions' sockets are watched without notifiers, and libraries close them when they
// like: a number closed under one kind of watch and made again under the other must work,
// both ways round, and the late removal of the old watch must not take the new one along.
TEST(EpollDispatcher, ANumberClosedUnderAnOwnerOrANotifierServesWhatHoldsItNext) {
    int ownerFired = 0, notifierFired = 0;
    onEpollThread([&](QEventLoop& loop) {
        auto* dispatcher = EpollDispatcher::current();
        ASSERT_NE(dispatcher, nullptr);
        auto* owner = new Owner;
        // An owner's descriptor closed, its number then given to a notifier.
        auto* first = new Pipe;
        const int number = first->r;
        ASSERT_TRUE(dispatcher->watchDescriptor(number, EPOLLIN, owner));
        delete first;
        Pipe* second = pipeAt(number);
        auto* n = new QSocketNotifier(number, QSocketNotifier::Read, &loop);
        dispatcher->unwatchDescriptor(number, owner); // late, as the owner learns of it
        QObject::connect(n, &QSocketNotifier::activated, &loop, [&, n, second, owner, dispatcher, number] {
            second->drain();
            ++notifierFired;
            // Now the other way: the notifier's descriptor closed, the number given to the owner.
            delete second;
            Pipe* third = pipeAt(number);
            owner->onReady = [&, third, owner](int fd) {
                third->drain();
                ++ownerFired;
                EpollDispatcher::current()->unwatchDescriptor(fd, owner);
                delete third;
                loop.quit();
                Owner* self = owner;
                delete self; // this closure with it: nothing of it is touched after
            };
            ASSERT_TRUE(dispatcher->watchDescriptor(number, EPOLLIN, owner));
            delete n; // late, as Qt's deleteLater would
            third->put("3");
        });
        second->put("2");
    });
    EXPECT_EQ(notifierFired, 1);
    EXPECT_EQ(ownerFired, 1);
}

// Another thread's posts (through an inbox, as the relay's commands come) wake a loop that
// waits with nothing to do, and the loop ends when told from outside; an object deleted later
// goes at the loop's next pass.
TEST(EpollDispatcher, OtherThreadsWakeTheLoopAndEndIt) {
    std::atomic<int> ran{0};
    std::atomic<Inbox*> inbox{nullptr};
    std::atomic<bool> deleted{false}, ended{false};
    std::unique_ptr<QThread> t(QThread::create([&] {
        Inbox box;
        auto* doomed = new QObject;
        QObject::connect(doomed, &QObject::destroyed, [&] { deleted = true; });
        doomed->deleteLater();
        inbox = &box;
        QEventLoop loop;
        loop.exec();
        // Past this the test may be past its wait: only the flag that says so is written.
        ended.store(true, std::memory_order_release);
    }));
    t->setEventDispatcher(new EpollDispatcher);
    t->start();
    while (!inbox) QThread::usleep(100);
    for (int i = 0; i < 200; ++i) {
        QElapsedTimer e;
        e.start();
        const int before = ran;
        inbox.load()->post([&] { ++ran; });
        while (ran == before) {
            ASSERT_LT(e.elapsed(), 5000) << "a post did not wake the loop";
            QThread::yieldCurrentThread();
        }
        if (i % 20 == 0) QThread::usleep(2000); // let the loop fall asleep in between
    }
    EXPECT_EQ(ran, 200);
    EXPECT_TRUE(deleted);
    t->quit();
    EXPECT_TRUE(t->wait(5000));
    EXPECT_TRUE(ended.load(std::memory_order_acquire));
}
