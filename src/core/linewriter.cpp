#include "core/linewriter.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace dtu {

namespace {
// What a waiting line costs beside its bytes (the array's header, the queue's slot).
constexpr std::size_t kLineOverhead = 64;
std::size_t cost(const QByteArray& line) { return static_cast<std::size_t>(line.size()) + kLineOverhead; }

// False when the reader is gone or the descriptor is unusable: nothing more will go there.
bool writeAll(int fd, const QByteArray& line) {
    const char* p = line.constData();
    std::size_t left = static_cast<std::size_t>(line.size());
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd w{fd, POLLOUT, 0};
            ::poll(&w, 1, -1);
        } else {
            return false;
        }
    }
    return true;
}
} // namespace

struct LineWriter::Shared {
    int fd;
    std::size_t max;
    Note note;
    std::mutex m;
    std::condition_variable work, idle;
    std::deque<QByteArray> lines;
    std::size_t waitingBytes = 0;
    std::uint64_t droppedHere = 0; // since the last note
    std::uint64_t droppedTotal = 0;
    bool writing = false, stop = false, ended = false;

    void enqueue(QByteArray line) {
        waitingBytes += cost(line);
        lines.push_back(std::move(line));
        work.notify_one();
    }
    void noteDropped() {
        if (droppedHere == 0) return;
        if (note) enqueue(note(droppedHere));
        droppedHere = 0;
    }
    bool drained() const { return lines.empty() && !writing; }
};

LineWriter::LineWriter(int fd, std::size_t maxWaitingBytes, Note droppedNote) {
    auto shared = std::make_shared<Shared>();
    shared->fd = fd;
    shared->max = maxWaitingBytes;
    shared->note = std::move(droppedNote);
    s_ = shared;
    // Detached: a thread blocked in a write nobody takes must not hold up the process's end.
    std::thread([s = std::move(shared)] { run(*s); }).detach();
}

LineWriter::~LineWriter() {
    flush(kEndWaitMs);
    std::unique_lock lock(s_->m);
    s_->stop = true;
    s_->work.notify_one();
    // A thread still blocked in a write keeps its share of the state; the process's end takes both.
    s_->idle.wait_for(lock, std::chrono::milliseconds(100), [this] { return s_->ended; });
}

void LineWriter::run(Shared& s) {
    // A reader that went away is an error for write(), not a signal for the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::unique_lock lock(s.m);
    for (;;) {
        // A line is dropped only while others wait, and the note goes in once they are
        // written: an empty queue has no drop left to tell.
        s.work.wait(lock, [&s] { return !s.lines.empty() || s.stop; });
        if (s.lines.empty()) break; // stop, and nothing left
        QByteArray line = std::move(s.lines.front());
        s.lines.pop_front();
        s.waitingBytes -= cost(line);
        s.writing = true;
        lock.unlock();
        const bool written = writeAll(s.fd, line);
        lock.lock();
        s.writing = false;
        if (!written) ++s.droppedTotal; // nobody to tell: the reader is gone
        if (s.lines.empty()) s.noteDropped();
        if (s.drained()) s.idle.notify_all();
    }
    s.ended = true;
    s.idle.notify_all();
}

void LineWriter::post(QByteArray line) {
    std::lock_guard lock(s_->m);
    if (s_->stop) return;
    // A line longer than the bound still goes when nothing waits.
    if (s_->waitingBytes > 0 && s_->waitingBytes + cost(line) > s_->max) {
        ++s_->droppedHere;
        ++s_->droppedTotal;
        return;
    }
    s_->noteDropped();
    s_->enqueue(std::move(line));
}

bool LineWriter::flush(int waitMs) {
    std::unique_lock lock(s_->m);
    return s_->idle.wait_for(lock, std::chrono::milliseconds(std::max(waitMs, 0)), [this] { return s_->drained(); });
}

std::uint64_t LineWriter::dropped() const {
    std::lock_guard lock(s_->m);
    return s_->droppedTotal;
}

} // namespace dtu
