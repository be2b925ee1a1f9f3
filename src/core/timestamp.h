#pragma once
#include <QDateTime>
#include <QString>
#include <chrono>
#include <functional>

namespace dtu {

// Fixed formats instead of the locale's, so logs read the same on every machine.
QString TimeStamp(const QDateTime& when);

// Injected wherever "now" matters, so tests can pin it.
struct Clock {
    Clock() = default;
    // A pinned clock: its steady time is its wall time, unless given apart.
    explicit Clock(std::function<QDateTime()> source, std::function<qint64()> steady = {})
        : now(std::move(source)), steady_(std::move(steady)), system_(false) {}
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    // Milliseconds since the epoch, cheap enough for every packet.
    qint64 msecs() const { return system_ ? QDateTime::currentMSecsSinceEpoch() : now().toMSecsSinceEpoch(); }
    // Milliseconds on a clock that only goes forward, for how long something lasted: the
    // wall clock may be set back or forward (by hand, or NTP at boot) while the console runs.
    qint64 steadyMs() const {
        using namespace std::chrono;
        if (system_) return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
        return steady_ ? steady_() : now().toMSecsSinceEpoch();
    }
    // Every displayed packet takes a stamp; formatting once per second is enough, and
    // the system clock is asked in its cheap form until the second changes.
    QString stamp() const {
        if (system_) {
            const qint64 ms = QDateTime::currentMSecsSinceEpoch();
            if (ms / 1000 == cachedSecond_ && ms % 1000 != 0) return cached_;
        }
        const QDateTime t = now();
        const qint64 second = t.toSecsSinceEpoch();
        if (second != cachedSecond_ || t.time().msec() == 0) {
            cached_ = TimeStamp(t);
            cachedSecond_ = t.time().msec() == 0 ? -1 : second; // exact midnight must not be reused
        }
        return cached_;
    }

private:
    std::function<qint64()> steady_;
    bool system_ = true;
    mutable qint64 cachedSecond_ = -1;
    mutable QString cached_;
};

} // namespace dtu
