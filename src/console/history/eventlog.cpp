/*
 * Records DTU events in two places: a short per-DTU list in memory for the details dialog, and a
 * pending queue under mutex_ that an EventWriter drains on its own WorkerThread. The writer takes
 * batches under the lock, writes them to an EventSink outside it, and on failure puts the batch
 * back at the front and trims the queue to maxHeld. The owner's thread sets a prune cutoff in
 * pruneBefore_, and the writer takes it after a flush. Writer-side lines go back to the owner's
 * thread through inbox_ and come out as logLine.
 */
#include "console/history/eventlog.h"

#include "console/history/details.h"

#include <QLoggingCategory>
#include <QTimer>
#include <atomic>
#include <limits>

Q_LOGGING_CATEGORY(lcHistory, "dtu.history", QtInfoMsg)

namespace dtu {

namespace {

// The in-memory list per DTU is sized to what the details dialog shows.
constexpr std::size_t kRecentPerDtu = DtuDetails::kShownEvents;
constexpr qint64 kDayMs = 24LL * 3600 * 1000;

class StoreSink : public EventSink {
public:
    explicit StoreSink(QString connectionString) : conn_(std::move(connectionString)) {
        // Each sink gets its own store name, e.g. history-1 and then history-2 after a restart;
        // the counter is atomic because sinks are made on writer threads.
        static std::atomic<int> serial{0};
        name_ = QStringLiteral("history-%1").arg(++serial);
    }
    void open() override {
        // After close() the store is gone, so an open after a failure makes a new DtuStore;
        // connecting and creating the table run on every open.
        if (!store_) store_ = std::make_unique<DtuStore>(ConfigPaths{}, name_);
        store_->connectTo(conn_);
        store_->createEventTable();
    }
    void write(const std::vector<DtuEvent>& events) override { store_->appendEvents(events); }
    int prune(const QDateTime& before) override { return store_->pruneEvents(before); }
    void close() override { store_.reset(); }

private:
    QString conn_, name_;
    std::unique_ptr<DtuStore> store_;
};

} // namespace

// Lives on the writer thread.
class EventWriter : public QObject {
public:
    EventWriter(EventLog& log, std::function<std::unique_ptr<EventSink>()> make)
        : log_(log), make_(std::move(make)) {
        // options_ is read here, on the writer thread, after start() has set and clamped it.
        timer_.setInterval(log_.options_.flushMs);
        connect(&timer_, &QTimer::timeout, this, [this] { flush(); });
    }
    void begin() { timer_.start(); }
    // A last flush comes before closing, so events still queued get one more try; the sink is
    // closed and dropped on the writer thread.
    void end() {
        timer_.stop();
        flush();
        if (sink_) sink_->close();
        sink_.reset();
    }

    // The loop keeps going only while full batches are written, e.g. batch 5000 and 12000 pending
    // gives 5000, 5000, 2000, then stops. A failed batch goes back and the loop stops until the
    // next tick.
    void flush() {
        for (;;) {
            std::vector<DtuEvent> batch;
            {
                std::lock_guard lock(log_.mutex_);
                const std::size_t n = std::min<std::size_t>(log_.pending_.size(), static_cast<std::size_t>(log_.options_.batch));
                batch.assign(std::make_move_iterator(log_.pending_.begin()),
                             std::make_move_iterator(log_.pending_.begin() + static_cast<std::ptrdiff_t>(n)));
                log_.pending_.erase(log_.pending_.begin(), log_.pending_.begin() + static_cast<std::ptrdiff_t>(n));
                // inFlight_ keeps the taken events counted in held() while the lock is released
                // for the write.
                log_.inFlight_ = static_cast<int>(n);
            }
            if (batch.empty()) break;
            if (!write(batch)) {
                putBack(std::move(batch));
                break;
            }
            // A short batch means the queue was empty at that moment.
            if (batch.size() < static_cast<std::size_t>(log_.options_.batch)) break;
        }
        // Pruning follows the writes; after a failed write open_ is false, and the cutoff waits in
        // pruneBefore_.
        pruneWhenDue();
    }

private:
    // The sink is made once by the factory; open() may throw into write's catch, which leaves
    // open_ false so the next write tries again.
    bool ensureOpen() {
        if (open_) return true;
        if (!sink_) sink_ = make_();
        sink_->open();
        open_ = true;
        return true;
    }

    bool write(const std::vector<DtuEvent>& batch) {
        try {
            ensureOpen();
            sink_->write(batch);
        } catch (const std::exception& e) {
            // Closing and clearing open_ makes the next flush reopen from scratch.
            open_ = false;
            if (sink_) sink_->close();
            // Only the first failure of an outage is reported, once to the log and once to the
            // operator.
            if (!failing_) {
                failing_ = true;
                const QString line = QStringLiteral("历史事件写入失败，事件暂存内存(最多%1条): %2")
                                         .arg(log_.options_.maxHeld)
                                         .arg(QString::fromLocal8Bit(e.what()));
                qCWarning(lcHistory).noquote() << line;
                // tell() because this runs on the writer thread; logLine must come from the
                // owner's.
                log_.tell(line);
            }
            return false;
        }
        qint64 dropped = 0;
        {
            std::lock_guard lock(log_.mutex_);
            log_.written_ += static_cast<qint64>(batch.size());
            log_.inFlight_ = 0;
            // Example: dropped_ was 10 at the last success and is 250 now, so 240 were lost during
            // this outage.
            dropped = log_.dropped_ - droppedBefore_; // since the last write that worked: this outage's
            droppedBefore_ = log_.dropped_;
            // The overflow warning is re-armed only on recovery from a failure, so one outage
            // warns once.
            if (failing_) log_.dropReported_ = false; // a next outage's overflow is told again
        }
        if (failing_) {
            failing_ = false;
            const QString line = dropped > 0
                ? QStringLiteral("历史事件写入已恢复 (此前因超出暂存上限丢弃%1条)").arg(dropped)
                : QStringLiteral("历史事件写入已恢复，暂存的事件已补写");
            qCInfo(lcHistory).noquote() << line;
            log_.tell(line);
        }
        return true;
    }

    // The batch goes back in front so the order is kept. Example: maxHeld 100000, 98000 newer
    // events and 5000 returned make 103000, so the 3000 oldest go.
    void putBack(std::vector<DtuEvent> batch) {
        std::lock_guard lock(log_.mutex_);
        log_.inFlight_ = 0;
        log_.pending_.insert(log_.pending_.begin(), std::make_move_iterator(batch.begin()),
                             std::make_move_iterator(batch.end()));
        // Newer events arrived meanwhile: the bound still holds, oldest first out.
        while (log_.pending_.size() > static_cast<std::size_t>(log_.options_.maxHeld)) {
            log_.pending_.pop_front();
            ++log_.dropped_;
        }
    }

    void pruneWhenDue() {
        // Without an open sink, the cutoff stays set until a later flush.
        if (!open_) return;
        QDateTime before;
        {
            std::lock_guard lock(log_.mutex_);
            before = log_.pruneBefore_;
            // The cutoff is cleared before pruning, so each request prunes at most once; a prune
            // that throws waits for the next request's cutoff.
            log_.pruneBefore_ = QDateTime();
        }
        if (!before.isValid()) return;
        try {
            const int n = sink_->prune(before);
            if (n > 0) qCInfo(lcHistory) << "pruned" << n << "event(s) older than" << log_.options_.keepDays << "days";
        } catch (const std::exception& e) {
            qCWarning(lcHistory) << "pruning the history failed:" << e.what();
        }
    }

    EventLog& log_;
    std::function<std::unique_ptr<EventSink>()> make_;
    std::unique_ptr<EventSink> sink_;
    QTimer timer_{this}; // a child, so it moves to the writer thread with us
    bool open_ = false, failing_ = false;
    // dropped_ as it stood at the last write that worked.
    qint64 droppedBefore_ = 0;
};

EventLog::EventLog(const Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

// kExitWaitMs bounds the wait, so a database that does not answer cannot hold the exit.
EventLog::~EventLog() { stop(kExitWaitMs); }

void EventLog::startOnDatabase(const QString& connectionString, HistoryOptions options) {
    start([connectionString] { return std::make_unique<StoreSink>(connectionString); }, options);
}

// A restart stops the earlier writer first. maxHeld and batch are clamped to 1, since a batch of 0
// would never take an event.
void EventLog::start(std::function<std::unique_ptr<EventSink>()> makeSink, HistoryOptions options) {
    stop();
    if (options.maxHeld < 1) options.maxHeld = 1;
    if (options.batch < 1) options.batch = 1;
    options_ = options;
    thread_ = new WorkerThread;
    thread_->setObjectName(QStringLiteral("history"));
    // The writer is made, run and deleted on its thread; nothing here touches it.
    auto writer = std::make_shared<std::unique_ptr<EventWriter>>();
    thread_->onStart = [this, writer, make = std::move(makeSink)] {
        *writer = std::make_unique<EventWriter>(*this, make);
        (*writer)->begin();
    };
    thread_->onEnd = [writer] {
        (*writer)->end();
        writer->reset();
    };
    thread_->start();
    // The minimum passes requestPrune's steady-time check, so the first cutoff is set at once.
    nextPruneMs_ = std::numeric_limits<qint64>::min(); // due at once
    requestPrune();
    if (!pruneTimer_) {
        pruneTimer_ = new QTimer(this);
        connect(pruneTimer_, &QTimer::timeout, this, &EventLog::requestPrune);
    }
    // The timer ticks hourly; requestPrune itself limits pruning to once a day.
    pruneTimer_->start(3600 * 1000);
}

void EventLog::requestPrune() {
    // keepDays 0 keeps the history for ever, so no cutoff is ever set.
    if (options_.keepDays <= 0) return;
    // Daily on the steady clock: a wall clock set back a month must not stop the pruning.
    const qint64 steady = clock_.steadyMs();
    if (steady < nextPruneMs_) return;
    nextPruneMs_ = steady + kDayMs;
    std::lock_guard lock(mutex_);
    // Example: keepDays 90 gives a cutoff 90 × 86,400,000 ms before now; the product is qint64
    // because kDayMs is.
    pruneBefore_ = QDateTime::fromMSecsSinceEpoch(clock_.msecs() - options_.keepDays * kDayMs);
}

void EventLog::stop(int waitMs) {
    // The prune timer is stopped even when no thread is running.
    if (pruneTimer_) pruneTimer_->stop();
    if (!thread_) return;
    if (!thread_->stopAndWait(waitMs)) {
        // Stuck in the database: the writer is left to it (the process is on its way out).
        const QString line = QStringLiteral("历史记录: 数据库%1秒内无响应，%2条事件未能写入").arg(waitMs / 1000).arg(held());
        qCWarning(lcHistory).noquote() << line;
        emit logLine(line);
        // The thread is not deleted while its writer may still be running.
        thread_ = nullptr;
        return;
    }
    delete thread_;
    thread_ = nullptr;
    std::lock_guard lock(mutex_);
    // end() has already flushed, so what is still pending here is only reported.
    if (!pending_.empty()) qCWarning(lcHistory) << pending_.size() << "history event(s) could not be written before the exit";
}

// The recent list is trimmed to kRecentPerDtu entries and to the day before this event's time.
void EventLog::record(const QString& id, const QString& event, const QString& detail) {
    DtuEvent e{id, event, clock_.now(), detail};
    {
        std::deque<Recent>& mine = recent_[id];
        mine.push_back({e.at, e.event, e.detail});
        const QDateTime dayAgo = e.at.addMSecs(-kDayMs);
        while (mine.size() > kRecentPerDtu || (!mine.empty() && mine.front().at < dayAgo)) mine.pop_front();
    }
    bool firstDrop = false;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(e));
        // The bound is kept here too, e.g. maxHeld 3 with [a,b,c] plus d gives [b,c,d].
        if (pending_.size() > static_cast<std::size_t>(options_.maxHeld)) {
            pending_.pop_front();
            ++dropped_;
            // Only the first drop since the flag was cleared warns; a recovered write clears it.
            firstDrop = !dropReported_;
            dropReported_ = true;
        }
    }
    if (firstDrop) {
        const QString line = QStringLiteral("历史事件暂存已满(%1条)，最早的事件被丢弃").arg(options_.maxHeld);
        qCWarning(lcHistory).noquote() << line;
        emit logLine(line);
    }
}

// An unknown id returns an empty list; otherwise the list keeps the order of recording, oldest
// first.
std::vector<DtuEvent> EventLog::recent(const QString& id, const QDateTime& since) const {
    std::vector<DtuEvent> out;
    const auto it = recent_.constFind(id);
    if (it == recent_.constEnd()) return out;
    for (const Recent& e : *it)
        if (e.at >= since) out.push_back({id, e.event, e.at, e.detail});
    return out;
}

void EventLog::tell(const QString& line) {
    // The lambda runs on the owner's thread, where logLine is emitted.
    inbox_.post([this, line] { emit logLine(line); });
}

qint64 EventLog::dropped() const { std::lock_guard lock(mutex_); return dropped_; }
// The count includes the batch taken by the writer and not yet written or put back.
int EventLog::held() const { std::lock_guard lock(mutex_); return static_cast<int>(pending_.size()) + inFlight_; }
qint64 EventLog::written() const { std::lock_guard lock(mutex_); return written_; }

} // namespace dtu
