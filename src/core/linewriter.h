#pragma once
// Lines for a file descriptor, written by a thread of their own, so that a reader that stops
// taking them (a stalled journal, a terminal paused with Ctrl-S) holds up nobody who posts.
// What waits is bounded: past the bound a line is dropped whole and counted, and where the
// lines go on again a line made by `droppedNote` says how many were dropped there.
#include <QByteArray>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace dtu {

class LineWriter {
public:
    using Note = std::function<QByteArray(std::uint64_t dropped)>;
    LineWriter(int fd, std::size_t maxWaitingBytes, Note droppedNote);
    // Waits for the lines at most as long as flush(kEndWaitMs), then leaves the thread
    // behind (blocked in a write nobody takes) for the process's end to take.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    static constexpr int kEndWaitMs = 2000;

    void post(QByteArray line); // any thread; never waits on the reader
    // Until every line posted so far is written, at most waitMs; false if that ran out.
    bool flush(int waitMs);
    std::uint64_t dropped() const; // lines dropped since the start

private:
    struct Shared;
    static void run(Shared& s);
    std::shared_ptr<Shared> s_; // the thread holds it too, and may outlive us
};

} // namespace dtu
