/*
 * Records each DTU's traffic as formatted lines in per-ID, per-day .cap files. add runs on the
 * caller's thread: it stamps and formats a record, then queues it under mutex_ up to a byte cap. A
 * timer on the capture thread calls flush every 200 ms. flush holds writeMutex_ while it swaps the
 * queue out and appends each line to that ID's current file, moving to a new part when the size
 * limit is reached or the day changes. files_ keeps each ID's current day, part, path and size and
 * is shared with readers under mutex_. sweepFiles deletes the oldest files by age or total size.
 * Write trouble is reported once when it starts and once when it clears.
 */
#include "console/capture/capturelog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <utility>

// The category logs from info level up unless logging rules change that.
Q_LOGGING_CATEGORY(lcCapture, "dtu.capture", QtInfoMsg)

namespace dtu {

CaptureLog::CaptureLog(QObject* parent) : QObject(parent) {}

// The thread is stopped first, so no timer-driven flush can follow this last one, which writes
// lines queued after the final tick.
CaptureLog::~CaptureLog() {
    thread_.stopAndWait();
    flush();
}

// A maxFileBytes of 0 or less keeps the previous limit. Negative keepDays and maxTotalBytes become
// 0, and write treats 0 as turning that sweep criterion off.
void CaptureLog::configure(const QString& dir, qint64 maxFileBytes, int keepDays, qint64 maxTotalBytes) {
    std::lock_guard writing(writeMutex_); // the writer thread reads these while it writes
    dir_ = dir;
    if (maxFileBytes > 0) maxFileBytes_ = maxFileBytes;
    keepDays_ = std::max(0, keepDays);
    maxTotalBytes_ = std::max<qint64>(0, maxTotalBytes);
}

// An empty ID, or one already recording, changes nothing and emits no signal. The capture thread
// and its flush timer are set up only on the first start.
void CaptureLog::start(const QString& id) {
    if (id.isEmpty() || ids_.contains(id)) return;
    ids_.insert(id);
    if (!thread_.isRunning()) {
        thread_.setObjectName(QStringLiteral("capture"));
        // The timer is made and ends on the writer thread.
        auto timer = std::make_shared<std::unique_ptr<QTimer>>();
        thread_.onStart = [this, timer] {
            *timer = std::make_unique<QTimer>();
            connect(timer->get(), &QTimer::timeout, [this] { flush(); });
            (*timer)->start(200);
        };
        thread_.onEnd = [timer] { timer->reset(); };
        thread_.start();
    }
    emit recordingChanged(id, true);
}

// Only an ID that was recording emits the change. Its lines that are already queued are still
// written.
void CaptureLog::stop(const QString& id) {
    if (!ids_.remove(id)) return;
    emit recordingChanged(id, false);
}

// Records for IDs not being recorded are dropped here, before any formatting. The time zone offset
// is the local offset at the record's own second.
void CaptureLog::add(const QString& id, bool toField, const char* source, const QByteArray& bytes) {
    if (!ids_.contains(id)) return;
    CaptureRecord r;
    r.usecs = NowMicroseconds();
    r.offsetSeconds = QDateTime::fromSecsSinceEpoch(r.usecs / 1000000).offsetFromUtc();
    r.id = id;
    r.toField = toField;
    r.source = source;
    r.bytes = bytes;
    QByteArray line = FormatCaptureLine(r);
    std::lock_guard lock(mutex_);
    // The queue holds at most kMaxQueuedBytes of formatted lines. A record over the cap is
    // dropped, and dropped_ grows by its raw byte count, not by the line length.
    if (queuedBytes_ + line.size() > kMaxQueuedBytes) {
        dropped_ += bytes.size();
        return;
    }
    queuedBytes_ += line.size();
    queue_.push_back({id, r.usecs, std::move(line)});
}

// The emission goes through inbox_ instead of being made directly from the writer thread.
void CaptureLog::tell(const QString& line) {
    inbox_.post([this, line] { emit logLine(line); });
}

qint64 CaptureLog::droppedBytes() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

qint64 CaptureLog::failedRecords() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

// Returns an empty path for an ID that has had nothing written yet.
QString CaptureLog::fileFor(const QString& id) const {
    std::lock_guard lock(mutex_);
    return files_.value(id).path;
}

// Shares writeMutex_ with configure and sweep, so settings cannot change in the middle of a batch.
void CaptureLog::flush() {
    std::lock_guard writing(writeMutex_);
    write();
}

namespace {
QString errnoText(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

// A file name from an ID as it is: no placeholder in it is filled, and a slash cannot
// lead out of the folder.
QString capName(const QString& id, const QString& day, int part) {
    QString safe = id;
    safe.replace(QLatin1Char('/'), QLatin1Char('_'));
    return safe + QLatin1Char('-') + day + (part == 0 ? QString() : QLatin1Char('.') + QString::number(part)) +
           QStringLiteral(".cap");
}

// All of it or nothing: a short write is cut off again, so no torn line is left.
bool writeWhole(int fd, const QByteArray& line, qint64 sizeBefore, int* err) {
    const char* p = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *err = n < 0 ? errno : ENOSPC;
            if (left != line.size()) (void)!::ftruncate(fd, sizeBefore);
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

// A move-only owner of a descriptor. Move assignment swaps, so the descriptor it held before is
// closed when the moved-from object is destroyed. release hands the descriptor over without
// closing it.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};
} // namespace

// Returns a directory descriptor, or -1 with problem set. O_NOFOLLOW makes a folder that is a
// symlink fail with ELOOP. The folder must belong to the effective user and must not be writable
// by group or others.
int CaptureLog::openFolder(QString* problem) {
    if (!QDir().mkpath(dir_)) {
        *problem = QStringLiteral("无法创建记录文件夹 %1").arg(dir_);
        return -1;
    }
    const int fd = ::open(QFile::encodeName(dir_).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        *problem = e == ELOOP || e == ENOTDIR ? QStringLiteral("记录文件夹 %1 是链接或文件，不是目录").arg(dir_)
                                              : QStringLiteral("无法打开记录文件夹 %1: %2").arg(dir_, errnoText(e));
        return -1;
    }
    // Others must not be able to plant a link or a file of theirs for us to append to.
    struct stat st {};
    // A failed fstat also lands here, reported with the zeroed uid.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        *problem = QStringLiteral("记录文件夹 %1 属于另一用户 (uid %2)，请改为本程序的用户所有").arg(dir_).arg(st.st_uid);
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        *problem = QStringLiteral("记录文件夹 %1 组或其他用户可写 (权限 %2)，请 chmod go-w").arg(dir_).arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

// The queue is swapped out under mutex_, so add never waits on disk I/O. The sweep runs at most
// once an hour, only when a limit is set, and even when the batch is empty.
void CaptureLog::write() {
    std::vector<Pending> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
        queuedBytes_ = 0;
    }
    QString problem;
    if ((!sinceSweep_.isValid() || sinceSweep_.hasExpired(3600 * 1000)) && (keepDays_ > 0 || maxTotalBytes_ > 0)) {
        sinceSweep_.start();
        sweepFiles();
    }
    if (batch.empty()) return;
    qint64 lost = 0;
    // The folder is opened anew for each batch. If that fails, every line in the batch is counted
    // as lost.
    Fd folder(openFolder(&problem));
    std::map<QString, Fd> open; // this batch's files, closed (and the close checked) at its end
    for (Pending& p : batch) {
        if (folder.fd < 0) {
            ++lost;
            continue;
        }
        const QString day = QDateTime::fromSecsSinceEpoch(p.usecs / 1000000).toString(QStringLiteral("yyyyMMdd"));
        // A copy is taken under mutex_ because fileFor reads files_ from other threads.
        Open o;
        {
            std::lock_guard lock(mutex_);
            o = files_.value(p.id);
        }
        // An ID with no entry yet has an empty day, so its first line searches the parts on disk
        // from part 0. The search stops at the first part the line fits in, or at an empty one.
        // For example, with a 100-byte limit, a 30-byte line and 80 bytes already in part 0, part
        // 1 is checked next. An empty part takes even a line longer than the limit, so the loop
        // always ends.
        if (o.day != day || o.size + p.line.size() > maxFileBytes_) {
            open.erase(p.id);
            if (o.day != day) o = Open{day, 0, QString(), 0};
            // The next part whose file is not full yet: a restart appends to today's last part.
            for (;; ++o.part) {
                o.path = QDir(dir_).filePath(capName(p.id, day, o.part));
                struct stat st {};
                // The lookup is relative to the folder descriptor and does not follow links. A
                // missing file counts as size 0.
                o.size = ::fstatat(folder.fd, QFile::encodeName(capName(p.id, day, o.part)).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_size : 0;
                if (o.size + p.line.size() <= maxFileBytes_ || o.size == 0) break;
            }
        }
        // On its first use in this batch an ID gets a closed Fd. Later lines for that ID reuse the
        // same descriptor.
        Fd& f = open[p.id];
        if (f.fd < 0) {
            const QByteArray name = QFile::encodeName(QFileInfo(o.path).fileName());
            // O_NOFOLLOW refuses a planted symlink. O_APPEND keeps each line at the end of the
            // file.
            f = Fd(::openat(folder.fd, name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
            struct stat st {};
            if (f.fd < 0) {
                const int e = errno;
                problem = e == ELOOP ? QStringLiteral("记录文件 %1 是链接，不写入").arg(o.path)
                                     : QStringLiteral("无法写入记录文件 %1: %2").arg(o.path, errnoText(e));
            } else if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
                problem = QStringLiteral("记录文件 %1 不是本用户的普通文件，不写入").arg(o.path);
                f = Fd();
            } else {
                // The real size replaces the one remembered in files_, so a short write truncates
                // to the right length.
                o.size = st.st_size;
            }
        }
        int err = 0;
        // A failed line is lost and files_ is left unchanged. Its descriptor is dropped, so the
        // ID's next line reopens the file.
        if (f.fd < 0 || !writeWhole(f.fd, p.line, o.size, &err)) {
            if (f.fd >= 0) problem = QStringLiteral("写入记录文件 %1 失败: %2").arg(o.path, errnoText(err));
            ++lost;
            open.erase(p.id);
            continue;
        }
        o.size += p.line.size();
        std::lock_guard lock(mutex_);
        files_[p.id] = o;
    }
    // Each descriptor is closed once, at the end of the batch, and the result of close is checked.
    for (auto& [id, f] : open) {
        if (::close(f.release()) != 0) {
            const int e = errno; // a delayed write error (NFS, a full disk) shows only here
            std::lock_guard lock(mutex_);
            problem = QStringLiteral("写入记录文件 %1 失败: %2").arg(files_.value(id).path, errnoText(e));
        }
    }
    if (lost > 0) {
        std::lock_guard lock(mutex_);
        failed_ += lost;
    }
    // A warning goes out only when write trouble starts, and a recovery notice only at the first
    // clean batch after it. An empty batch returns earlier and leaves failing_ unchanged.
    if (!problem.isEmpty() && !failing_) {
        failing_ = true;
        qCWarning(lcCapture).noquote() << problem;
        tell(problem + QStringLiteral("，记录暂停，数据转发不受影响"));
    } else if (problem.isEmpty() && failing_) {
        failing_ = false;
        tell(QStringLiteral("记录文件恢复写入"));
    }
}

// The public entry point. It is serialized with flush through writeMutex_.
int CaptureLog::sweep() {
    std::lock_guard writing(writeMutex_);
    return sweepFiles();
}

// Plain .cap files, without symlinks, are visited oldest modification first. Deletion stops at the
// first file that is neither too old nor needed to bring the total under the limit. Files that
// some ID is currently writing are skipped. For example, with a 100 MB limit and 130 MB in total,
// two oldest files of 20 MB each are removed, and then 90 MB is under the limit. A file that fails
// to be removed stays counted in the total.
int CaptureLog::sweepFiles() {
    QDir dir(dir_);
    if (!dir.exists()) return 0;
    QFileInfoList files = dir.entryInfoList({QStringLiteral("*.cap")}, QDir::Files | QDir::NoSymLinks, QDir::Time | QDir::Reversed);
    QSet<QString> writing;
    {
        std::lock_guard lock(mutex_);
        for (const Open& o : std::as_const(files_)) writing.insert(o.path);
    }
    const QDateTime oldest = QDateTime::currentDateTime().addDays(-keepDays_);
    qint64 total = 0;
    for (const QFileInfo& f : files) total += f.size();
    int removed = 0;
    for (const QFileInfo& f : files) { // oldest first
        const bool tooOld = keepDays_ > 0 && f.lastModified() < oldest;
        const bool tooMuch = maxTotalBytes_ > 0 && total > maxTotalBytes_;
        if (!tooOld && !tooMuch) break;
        if (writing.contains(f.filePath())) continue;
        if (QFile::remove(f.filePath())) {
            total -= f.size();
            ++removed;
        }
    }
    // The total limit is shown in whole MB.
    if (removed > 0)
        tell(QStringLiteral("记录文件清理: 删除%1个旧文件 ([CAPTURE] KeepDays=%2, MaxTotalMB=%3)")
                 .arg(removed)
                 .arg(keepDays_)
                 .arg(maxTotalBytes_ / (1024 * 1024)));
    return removed;
}

} // namespace dtu
