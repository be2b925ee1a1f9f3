#include "core/epolldispatcher.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTimerEvent>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcEpoll, "dtu.epoll", QtInfoMsg)

namespace dtu {

namespace {

constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};
constexpr std::uint64_t kTimerKey = ~std::uint64_t{0} - 1;

std::uint64_t key(int fd, quint32 generation) { return (static_cast<std::uint64_t>(generation) << 32) | static_cast<quint32>(fd); }

qint64 nowNs() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

const char* typeName(int type) {
    static const char* const names[] = {"Read", "Write", "Exception"};
    return type >= 0 && type < 3 ? names[type] : "?";
}

} // namespace

EpollDispatcher::EpollDispatcher(QObject* parent) : QAbstractEventDispatcher(parent) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (ep_ < 0 || wake_ < 0 || timer_ < 0) {
        const int e = errno;
        for (int fd : {ep_, wake_, timer_})
            if (fd >= 0) ::close(fd);
        throw std::runtime_error(std::string("event dispatcher: ") + std::strerror(e));
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    ev.data.u64 = kTimerKey;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, timer_, &ev);
}

EpollDispatcher* EpollDispatcher::current() {
    return dynamic_cast<EpollDispatcher*>(QAbstractEventDispatcher::instance());
}

EpollDispatcher::~EpollDispatcher() {
    (void)wakesWritten_.load(std::memory_order_acquire); // after the last wake-up's write
    ::close(ep_);
    ::close(wake_);
    ::close(timer_);
}

bool EpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
    interrupted_.store(false, std::memory_order_relaxed);
    emit awake();
    QCoreApplication::sendPostedEvents();

    const bool withTimers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool withNotifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool canWait = (flags & QEventLoop::WaitForMoreEvents) && !interrupted_.load(std::memory_order_relaxed);
    if (canWait) emit aboutToBlock();
    if (interrupted_.load(std::memory_order_relaxed)) return false;

    // The next timer is a timerfd in the set, set again only when that deadline moves earlier,
    // not a timeout of each wait: a wait with a timeout starts and cancels a kernel timer, and
    // in a virtual machine programming the timer is an exit to the host. Between a DTU's
    // exchanges (a tenth of a millisecond) under a millisecond's timer, that was a third of
    // the thread's time.
    int timeout = 0;
    if (canWait && !(withNotifiers && alwaysReady_ > 0)) {
        timeout = -1;
        if (withTimers && !deadlines_.empty()) {
            const qint64 next = deadlines_.begin()->first;
            if (next <= nowNs()) timeout = 0;
            else if (!armedFor_ || next < armedFor_) arm(next);
        }
    }
    epoll_event events[64];
    int n = ::epoll_wait(ep_, events, 64, timeout);
    if (n < 0) {
        if (errno != EINTR) qCWarning(lcEpoll) << "epoll_wait:" << std::strerror(errno);
        n = 0;
    }

    int handled = 0;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeKey) {
            // Cleared before the read: a wake-up that comes in between writes again.
            wakeUpPending_.store(false, std::memory_order_release);
            std::uint64_t count;
            [[maybe_unused]] auto r = ::read(wake_, &count, sizeof count);
            ++handled;
        } else if (events[i].data.u64 == kTimerKey) {
            std::uint64_t expiries;
            [[maybe_unused]] auto r = ::read(timer_, &expiries, sizeof expiries);
            armedFor_ = 0;
        } else if (withNotifiers) {
            handled += activateNotifiers(static_cast<int>(events[i].data.u64 & 0xffffffffu),
                                         static_cast<quint32>(events[i].data.u64 >> 32), events[i].events);
        }
    }
    if (withNotifiers && alwaysReady_ > 0) {
        std::vector<std::pair<int, quint32>> ready;
        for (auto it = watched_.cbegin(); it != watched_.cend(); ++it)
            if (it->state == Watched::Refused) ready.emplace_back(it.key(), it->generation);
        for (const auto& [fd, generation] : ready) handled += activateNotifiers(fd, generation, EPOLLIN | EPOLLOUT);
    }
    if (withTimers) handled += activateTimers();
    return handled > 0;
}

int EpollDispatcher::activateNotifiers(int fd, quint32 generation, std::uint32_t events) {
    auto it = watched_.constFind(fd);
    if (it == watched_.cend() || it->generation != generation) return 0; // gone since the wait
    static const std::uint32_t wanted[3] = {EPOLLIN | EPOLLHUP | EPOLLERR, EPOLLOUT | EPOLLHUP | EPOLLERR,
                                            EPOLLPRI | EPOLLHUP | EPOLLERR};
    if (DescriptorOwner* owner = it->owner) {
        owner->descriptorReady(fd, events);
        return 1;
    }
    QSocketNotifier* const notifiers[3] = {it->notifier[0], it->notifier[1], it->notifier[2]};
    int activated = 0;
    for (int type = 0; type < 3; ++type) {
        if (!notifiers[type] || !(events & wanted[type])) continue;
        // An earlier handler may have removed this one, or every notifier of the descriptor.
        it = watched_.constFind(fd);
        if (it == watched_.cend() || it->generation != generation || it->notifier[type] != notifiers[type]) continue;
        QEvent activation(QEvent::SockAct);
        QCoreApplication::sendEvent(notifiers[type], &activation);
        ++activated;
    }
    return activated;
}

void EpollDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
    const int fd = static_cast<int>(notifier->socket());
    const int type = notifier->type();
    if (fd < 0 || type < 0 || type > 2) return;
    Watched& w = entry(fd);
    if (w.owner) takeOver(fd, w); // the owner's descriptor was closed and the number made again
    if (w.notifier[type] && w.notifier[type] != notifier)
        qCWarning(lcEpoll, "Multiple socket notifiers for same socket %d and type %s", fd, typeName(type));
    w.notifier[type] = notifier;
    update(fd, w);
}

void EpollDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
    const int fd = static_cast<int>(notifier->socket());
    const int type = notifier->type();
    auto it = watched_.find(fd);
    if (it == watched_.end() || type < 0 || type > 2 || it->notifier[type] != notifier) return;
    it->notifier[type] = nullptr;
    update(fd, *it);
}

bool EpollDispatcher::watchDescriptor(int fd, std::uint32_t epollEvents, DescriptorOwner* owner) {
    if (fd < 0 || !owner) return false;
    Watched& w = entry(fd);
    // Notifiers or another owner here: their descriptor was closed and the number made again.
    if (w.owner != owner && (w.owner || w.notifier[0] || w.notifier[1] || w.notifier[2])) takeOver(fd, w);
    w.owner = owner;
    w.ownerEvents = epollEvents & (EPOLLIN | EPOLLOUT);
    if (update(fd, w) && w.state == Watched::InSet) return true;
    const int e = errno; // an owner's descriptor is never taken as always ready
    watched_.remove(fd);
    errno = e;
    return false;
}

EpollDispatcher::Watched& EpollDispatcher::entry(int fd) {
    auto it = watched_.find(fd);
    if (it == watched_.end()) {
        it = watched_.insert(fd, Watched{});
        it->generation = nextGeneration();
    }
    return *it;
}

quint32 EpollDispatcher::nextGeneration() {
    if (++generation_ == 0) ++generation_; // 0 is no watch's
    return generation_;
}

void EpollDispatcher::takeOver(int fd, Watched& w) {
    qCDebug(lcEpoll) << "descriptor" << fd << "was closed under its watch and is watched anew";
    w.owner = nullptr;
    w.ownerEvents = 0;
    w.notifier[0] = w.notifier[1] = w.notifier[2] = nullptr; // their removal later finds nothing
    w.generation = nextGeneration(); // what the old one raised in this pass is not the new one's
    if (w.state == Watched::Refused) --alwaysReady_;
    if (w.state != Watched::InSet) w.state = Watched::New;
}

void EpollDispatcher::unwatchDescriptor(int fd, DescriptorOwner* owner) {
    auto it = watched_.find(fd);
    if (it == watched_.end() || it->owner != owner) return;
    it->owner = nullptr;
    it->ownerEvents = 0;
    update(fd, *it);
}

bool EpollDispatcher::update(int fd, Watched& w) {
    const std::uint32_t mask = (w.notifier[0] ? std::uint32_t(EPOLLIN) : 0u) | (w.notifier[1] ? std::uint32_t(EPOLLOUT) : 0u) |
                               (w.notifier[2] ? std::uint32_t(EPOLLPRI) : 0u) | w.ownerEvents;
    if (mask == 0 && !w.owner) {
        // A descriptor closed before its notifier went has left the set by itself.
        if (w.state == Watched::InSet) ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        if (w.state == Watched::Refused) --alwaysReady_;
        watched_.remove(fd);
        return true;
    }
    if (w.state == Watched::Refused) return true;
    epoll_event ev{};
    ev.events = mask;
    ev.data.u64 = key(fd, w.generation);
    if (w.state == Watched::InSet) {
        if (::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev) == 0) return true;
        if (errno != ENOENT) {
            qCWarning(lcEpoll) << "epoll_ctl mod" << fd << std::strerror(errno);
            return false;
        }
        // The number was closed and now stands for another descriptor.
    }
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0) {
        w.state = Watched::InSet;
        return true;
    }
    if (errno == EPERM && !w.owner) { // a regular file or directory: poll calls it always ready
        w.state = Watched::Refused;
        ++alwaysReady_;
        return true;
    }
    const int e = errno;
    w.state = Watched::New;
    if (!w.owner) qCWarning(lcEpoll) << "epoll_ctl add" << fd << std::strerror(e);
    errno = e;
    return false;
}

void EpollDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) {
    if (timerId <= 0 || interval < 0 || !object) return;
    Timer& t = timers_[timerId];
    if (t.object) deadlines_.erase({t.deadline, timerId}); // an id given again without being freed
    t = Timer{interval, timerType, object, 0};
    schedule(timerId, t, nowNs() + interval * 1'000'000);
}

void EpollDispatcher::schedule(int id, Timer& t, qint64 deadline) {
    if (t.deadline) deadlines_.erase({t.deadline, id});
    t.deadline = deadline;
    deadlines_.emplace(deadline, id);
}

bool EpollDispatcher::unregisterTimer(int timerId) {
    auto it = timers_.find(timerId);
    if (it == timers_.end()) return false;
    deadlines_.erase({it->second.deadline, timerId});
    timers_.erase(it);
    return true;
}

bool EpollDispatcher::unregisterTimers(QObject* object) {
    bool any = false;
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->second.object == object) {
            deadlines_.erase({it->second.deadline, it->first});
            it = timers_.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollDispatcher::registeredTimers(QObject* object) const {
    QList<TimerInfo> list;
    for (const auto& [id, t] : timers_)
        if (t.object == object) list.append(TimerInfo(id, static_cast<int>(t.interval), t.type));
    return list;
}

int EpollDispatcher::remainingTime(int timerId) {
    auto it = timers_.find(timerId);
    if (it == timers_.end()) return -1;
    return static_cast<int>(std::max<qint64>(0, it->second.deadline - nowNs()) / 1'000'000);
}

int EpollDispatcher::activateTimers() {
    if (deadlines_.empty()) return 0;
    const qint64 now = nowNs();
    if (deadlines_.begin()->first > now) return 0;
    // What is due at this moment, each once: a zero timer or one its handler restarts waits
    // for the next pass, so the loop still gets to the descriptors.
    std::vector<int> due;
    for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first <= now; ++it) due.push_back(it->second);
    int fired = 0;
    for (int id : due) {
        auto it = timers_.find(id);
        if (it == timers_.end() || it->second.firing || it->second.deadline > now) continue;
        Timer& t = it->second;
        qint64 next = t.deadline + t.interval * 1'000'000;
        if (next < now) next = now + t.interval * 1'000'000; // fell behind: no burst to catch up
        schedule(id, t, next);
        t.firing = true;
        QObject* object = t.object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        ++fired;
        it = timers_.find(id); // the handler may have stopped it, or deleted its object
        if (it != timers_.end()) it->second.firing = false;
    }
    return fired;
}

void EpollDispatcher::arm(qint64 deadline) {
    itimerspec at{};
    at.it_value = {static_cast<time_t>(deadline / 1'000'000'000), static_cast<long>(deadline % 1'000'000'000)};
    if (::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &at, nullptr) == 0) armedFor_ = deadline;
    else qCWarning(lcEpoll) << "timerfd_settime:" << std::strerror(errno);
}

void EpollDispatcher::wakeUp() {
    if (wakeUpPending_.exchange(true, std::memory_order_acq_rel)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    // QThread::quit() calls this from another thread under the thread's own lock, which
    // also orders it before the finished thread deletes its dispatcher. Debian's Qt is not
    // built for ThreadSanitizer, so that lock is invisible to it; this release, read by the
    // destructor, shows it that the write came before the close.
    wakesWritten_.fetch_add(1, std::memory_order_release);
}

void EpollDispatcher::interrupt() {
    interrupted_.store(true, std::memory_order_relaxed);
    wakeUp();
}

} // namespace dtu
