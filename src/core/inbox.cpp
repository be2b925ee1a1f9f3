#include "core/inbox.h"

#include <QSocketNotifier>
#include <QTimer>
#include <cstdint>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace dtu {

Inbox::Inbox(QObject* parent) : QObject(parent) {
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) throw std::runtime_error("eventfd failed");
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &Inbox::notified);
}

void Inbox::setPace(std::chrono::milliseconds pace) {
    if (pace.count() <= 0) {
        if (!pace_) return;
        delete pace_;
        pace_ = nullptr;
        drain(); // what the timer would have taken
        return;
    }
    if (!pace_) {
        pace_ = new QTimer(this);
        pace_->setSingleShot(true);
        pace_->setTimerType(Qt::PreciseTimer);
        connect(pace_, &QTimer::timeout, this, &Inbox::drainPaced);
    }
    pace_->setInterval(pace);
}

void Inbox::notified() {
    if (!pace_) return drain();
    takeWakeUp();
    drainPaced();
}

// Posts stay unsignalled while the timer is due: they cost the poster a lock, nothing more.
// A pace that found nothing ends it, under the lock, so the next post wakes the owner again.
// The timer starts before the first closure runs, so a nested loop inside one (a message box)
// still takes later posts on it.
void Inbox::drainPaced() {
    for (bool first = true;; first = false) {
        std::function<void()> fn; // its captures go as soon as it has run
        if (!takeNext(fn, first)) return;
        if (first && pace_) pace_->start();
        fn();
    }
}

// Under the lock: the oldest closure, or false when there is none; then, if asked, the
// eventfd's wake-up counts as taken, so the next post signals the owner again.
bool Inbox::takeNext(std::function<void()>& fn, bool emptyEndsSignal) {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        if (emptyEndsSignal) signalled_ = false;
        return false;
    }
    fn = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

void Inbox::takeWakeUp() {
    std::uint64_t v = 0;
    [[maybe_unused]] auto n = ::read(fd_, &v, sizeof v);
}

Inbox::~Inbox() {
    delete notifier_;
    ::close(fd_);
}

void Inbox::post(std::function<void()> fn) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
        wake = !signalled_;
        signalled_ = true;
    }
    if (wake) wakeOwner();
}

void Inbox::wakeOwner() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void Inbox::post(std::vector<std::function<void()>>& many) {
    if (many.empty()) return;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        for (auto& fn : many) queue_.push_back(std::move(fn));
        wake = !signalled_;
        signalled_ = true;
    }
    many.clear();
    if (wake) wakeOwner();
}

void Inbox::drain() {
    for (;;) {
        std::function<void()> fn;
        if (takeNext(fn, true)) {
            fn();
            continue;
        }
        // Taken only once empty: until then a nested event loop is woken too. Outside the lock,
        // so a poster (the relay) never waits on this system call; a post that slipped in
        // meanwhile may have had its wake-up taken here, so it is run now.
        takeWakeUp();
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
    }
}

std::size_t Inbox::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

} // namespace dtu
