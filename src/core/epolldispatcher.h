#pragma once
// An event dispatcher for a thread that does little but move bytes between descriptors.
// Qt's own builds a pollfd array and calls ppoll over every notifier on each pass, checks
// its timer list on the way in and out, and walks every notifier afterwards; here the
// descriptors stay registered in one epoll set between passes, a pass's wait is a single
// epoll_wait, timers wake it through a timerfd in the same set, and only what is ready is
// looked at.
//
// Qt's semantics are kept: notifiers are level-triggered, a timer fires at most once a pass
// and never inside its own handler, posted events run at the start of each pass, and a
// descriptor epoll refuses (a regular file) counts as always ready, as poll says of it.
// QEventLoop::ExcludeSocketNotifiers only skips notifiers; a nested loop that waits with it
// while a descriptor stays ready spins (no such loop runs where this is used).
#include <QAbstractEventDispatcher>
#include <QHash>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace dtu {

class EpollDispatcher : public QAbstractEventDispatcher {
public:
    // An owner of many descriptors (thousands of sessions' sockets) watches them here without a
    // QSocketNotifier each, and hears of them straight from the pass's one wait.
    class DescriptorOwner {
    public:
        virtual void descriptorReady(int fd, std::uint32_t epollEvents) = 0;

    protected:
        ~DescriptorOwner() = default;
    };
    // The dispatcher of the calling thread, if it is one of these.
    static EpollDispatcher* current();

    explicit EpollDispatcher(QObject* parent = nullptr);
    ~EpollDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;
    void wakeUp() override;    // any thread
    void interrupt() override; // any thread

    // Level-triggered, for EPOLLIN and/or EPOLLOUT; false (and errno) when epoll refuses the
    // descriptor. One owner or a set of notifiers a descriptor: a registration on a number
    // another one holds means that one's descriptor was closed, and replaces it.
    bool watchDescriptor(int fd, std::uint32_t epollEvents, DescriptorOwner* owner);
    void unwatchDescriptor(int fd, DescriptorOwner* owner);

private:
    struct Watched {
        QSocketNotifier* notifier[3] = {nullptr, nullptr, nullptr}; // Read, Write, Exception
        DescriptorOwner* owner = nullptr;
        std::uint32_t ownerEvents = 0;
        quint32 generation = 0;
        enum { New, InSet, Refused } state = New; // Refused: epoll would not take it, it counts as always ready
    };
    struct Timer {
        qint64 interval = 0; // ms
        Qt::TimerType type = Qt::PreciseTimer;
        QObject* object = nullptr;
        qint64 deadline = 0; // ns, steady clock
        bool firing = false;
    };
    Watched& entry(int fd);
    quint32 nextGeneration();
    void takeOver(int fd, Watched& w);
    bool update(int fd, Watched& w);
    int activateNotifiers(int fd, quint32 generation, std::uint32_t events);
    int activateTimers();
    void schedule(int id, Timer& t, qint64 deadline);
    void arm(qint64 deadline); // the timerfd, to wake the wait at deadline

    int ep_ = -1;
    int wake_ = -1;  // eventfd
    int timer_ = -1; // timerfd at the next timer's deadline
    qint64 armedFor_ = 0; // the timerfd's deadline, 0 when it is not set
    std::atomic<bool> wakeUpPending_{false};
    std::atomic<unsigned> wakesWritten_{0}; // see wakeUp()
    std::atomic<bool> interrupted_{false};
    quint32 generation_ = 0;
    QHash<int, Watched> watched_;
    int alwaysReady_ = 0; // how many watched descriptors epoll refused
    std::map<int, Timer> timers_;
    std::set<std::pair<qint64, int>> deadlines_; // (deadline, id), the next one first
};

} // namespace dtu
