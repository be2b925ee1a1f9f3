/*
 * Routes readiness of many sockets to per-socket read and write callbacks. When the thread's loop
 * is an EpollDispatcher, sockets are registered in it directly; otherwise they go into a private
 * epoll set whose one descriptor is watched by a QSocketNotifier, and dispatch() drains it. Both
 * paths end in ready(), which looks the descriptor up in entries_. Each registration gets a fresh
 * generation, so an event meant for an earlier registration of a reused descriptor number is
 * ignored.
 */
#include "engines/link/socketwatcher.h"

#include <QLoggingCategory>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcWatch, "dtu.mqtt.watch", QtInfoMsg)

namespace dtu {

namespace {
// Write interest is added only while wanted: the set is level-triggered, so a writable socket
// would otherwise wake the loop on every pass.
uint32_t interest(bool write) { return EPOLLIN | (write ? static_cast<uint32_t>(EPOLLOUT) : 0u); }
// Generation in the high 32 bits, descriptor in the low 32, e.g. fd 7 with generation 3 gives
// 0x0000000300000007; dispatch() splits it back apart.
quint64 key(int fd, quint32 generation) { return (static_cast<quint64>(generation) << 32) | static_cast<quint32>(fd); }
} // namespace

SocketWatcher::SocketWatcher(QObject* parent) : QObject(parent) {
    loop_ = EpollDispatcher::current();
    if (loop_) return;
    // If this fails, isValid() stays false and watch() registers nothing.
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) {
        qCWarning(lcWatch) << "epoll_create1:" << std::strerror(errno) << "- sessions use one notifier each";
        return;
    }
    notifier_ = new QSocketNotifier(ep_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SocketWatcher::dispatch);
}

SocketWatcher::~SocketWatcher() {
    if (loop_)
        for (auto it = entries_.cbegin(); it != entries_.cend(); ++it) loop_->unwatchDescriptor(it.key(), this);
    delete notifier_;
    if (ep_ >= 0) ::close(ep_);
}

void SocketWatcher::watch(int fd, const void* owner, std::function<void()> onRead, std::function<void()> onWrite, bool writeWanted) {
    if (!isValid() || fd < 0) return;
    Entry& e = entries_[fd]; // an entry of a closed socket with this number is replaced
    e.owner = owner;
    // A new generation per watch makes events still queued for the old registration fail the check
    // in ready().
    e.generation = ++generation_;
    e.write = writeWanted;
    e.onRead = std::move(onRead);
    e.onWrite = std::move(onWrite);
    if (loop_) {
        if (!loop_->watchDescriptor(fd, interest(writeWanted), this))
            qCWarning(lcWatch) << "epoll_ctl add" << fd << std::strerror(errno);
        return;
    }
    epoll_event ev{};
    ev.events = interest(writeWanted);
    ev.data.u64 = key(fd, e.generation);
    // EEXIST means the number is still in the set from an earlier registration; MOD then installs
    // the new key.
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0 && (errno != EEXIST || ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev) != 0))
        qCWarning(lcWatch) << "epoll_ctl add" << fd << std::strerror(errno);
}

void SocketWatcher::setWriteWanted(int fd, const void* owner, bool wanted) {
    auto it = entries_.find(fd);
    if (it == entries_.end() || it->owner != owner || it->write == wanted) return;
    it->write = wanted;
    if (loop_) {
        if (!loop_->watchDescriptor(fd, interest(wanted), this))
            qCDebug(lcWatch) << "epoll_ctl mod" << fd << std::strerror(errno);
        return;
    }
    epoll_event ev{};
    ev.events = interest(wanted);
    ev.data.u64 = key(fd, it->generation);
    if (::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev) != 0) qCDebug(lcWatch) << "epoll_ctl mod" << fd << std::strerror(errno);
}

void SocketWatcher::unwatch(int fd, const void* owner) {
    auto it = entries_.find(fd);
    if (it == entries_.end() || it->owner != owner) return; // already another session's
    entries_.erase(it);
    if (loop_) {
        loop_->unwatchDescriptor(fd, this);
        return;
    }
    // A socket closed before we got here has left the set by itself.
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
}

void SocketWatcher::descriptorReady(int fd, std::uint32_t events) {
    // This path carries no generation, so the current entry's is used and the check in ready()
    // passes.
    auto it = entries_.constFind(fd);
    if (it != entries_.cend()) ready(fd, it->generation, events);
}

void SocketWatcher::dispatch() {
    epoll_event events[256];
    // One batch per activation: the notifier fires again while anything is left.
    const int n = ::epoll_wait(ep_, events, 256, 0);
    for (int i = 0; i < n; ++i)
        ready(static_cast<int>(events[i].data.u64 & 0xffffffffu), static_cast<quint32>(events[i].data.u64 >> 32), events[i].events);
}

void SocketWatcher::ready(int fd, quint32 generation, std::uint32_t events) {
    // A callback may have unwatched this socket, or one later in the batch.
    auto it = entries_.find(fd);
    if (it == entries_.end() || it->generation != generation) return;
    // Errors and hang-ups go to the read callback, where the owner's read sees them.
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
        const std::function<void()> read = it->onRead; // the entry may go inside
        if (read) read();
        // The read callback may have erased or replaced the entry, so it is looked up again.
        it = entries_.find(fd);
        if (it == entries_.end() || it->generation != generation) return;
    }
    if ((events & EPOLLOUT) && it->write) {
        const std::function<void()> write = it->onWrite;
        if (write) write();
    }
}

} // namespace dtu
