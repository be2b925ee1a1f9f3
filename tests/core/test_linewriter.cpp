#include "core/linewriter.h"

#include <QList>
#include <gtest/gtest.h>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <unistd.h>

using namespace dtu;

namespace {
QByteArray numbered(int i) { return "line " + QByteArray::number(i).rightJustified(5, '0') + ' ' + QByteArray(80, 'x') + '\n'; }
QByteArray note(std::uint64_t n) { return "dropped " + QByteArray::number(qulonglong(n)) + '\n'; }

// Reads what the pipe holds until it stays empty for a moment.
QByteArray readWhatCame(int fd) {
    QByteArray got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 300) <= 0) return got;
        char buf[65536];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return got;
        got.append(buf, n);
    }
}
} // namespace

// A reader that stops reading: posting never waits on it, what waits stays under the bound,
// and when it reads again it gets whole lines in order with one note where lines were dropped,
// then what came after.
TEST(LineWriter, AStalledReaderHoldsNoPosterAndGetsWholeLinesInOrderWithANoteOfTheGap) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    constexpr int kStalled = 2000, kAfter = 20;
    std::uint64_t dropped = 0;
    {
        LineWriter writer(fds[1], 16 * 1024, note);
        // On a thread of its own: were a post to wait on the reader, this would never end.
        auto posting = std::async(std::launch::async, [&] {
            for (int i = 0; i < kStalled; ++i) writer.post(numbered(i));
        });
        ASSERT_EQ(posting.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a post waited on the reader";
        EXPECT_FALSE(writer.flush(200)); // nothing reads
        dropped = writer.dropped();
        EXPECT_GT(dropped, 0u);
        EXPECT_LT(dropped, std::uint64_t(kStalled));

        QByteArray got = readWhatCame(fds[0]);
        for (int i = kStalled; i < kStalled + kAfter; ++i) writer.post(numbered(i));
        ASSERT_TRUE(writer.flush(5000));
        got += readWhatCame(fds[0]);

        QList<QByteArray> lines = got.split('\n');
        ASSERT_EQ(lines.takeLast(), QByteArray()); // ends with a whole line
        // Each gap in the numbers has a note right before the line after it, with its size.
        int next = 0, kept = 0;
        std::uint64_t noted = 0, notedHere = 0;
        for (const QByteArray& l : lines) {
            if (l.startsWith("dropped ")) {
                EXPECT_EQ(notedHere, 0u) << "two notes in a row";
                notedHere = l.mid(8).toULongLong();
                noted += notedHere;
                continue;
            }
            ASSERT_EQ(l.size(), numbered(0).size() - 1) << "a line cut or run together: " << l.toStdString();
            const int seq = l.mid(5, 5).toInt();
            EXPECT_GE(seq, next) << "out of order";
            EXPECT_EQ(std::uint64_t(seq - next), notedHere) << "before line " << seq;
            notedHere = 0;
            next = seq + 1;
            ++kept;
        }
        EXPECT_EQ(writer.dropped(), dropped); // nothing after the stall
        EXPECT_EQ(noted, dropped);
        EXPECT_EQ(std::uint64_t(kept) + dropped, std::uint64_t(kStalled + kAfter));
        EXPECT_EQ(next, kStalled + kAfter); // what came after the stall is all there
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

// A reader that is gone: the lines are counted as dropped, the writer goes on, and the
// process is not ended by SIGPIPE.
TEST(LineWriter, AReaderThatIsGoneEndsNothing) {
    struct sigaction was {}, dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &was);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    {
        LineWriter writer(fds[1], 1 << 20, note);
        for (int i = 0; i < 10; ++i) writer.post(numbered(i));
        EXPECT_TRUE(writer.flush(5000));
        EXPECT_EQ(writer.dropped(), 10u);
    }
    ::close(fds[1]);
    ::sigaction(SIGPIPE, &was, nullptr);
}
