/*
 * Keeps the web console's lasting state in one folder: a random 32-byte secret in web-secret,
 * which HMAC-signs device cookies and the sessions file, and the web-sessions file itself. open()
 * loads the secret or creates it; when it cannot, a secret of this run alone is used and keeping_
 * stays false, which makes readSessions() and writeSessions() do nothing. Writes go to a detached
 * thread through a shared Writer: writeSessions() replaces the pending payload under the lock, the
 * thread writes the latest payload whole, and writeFailure() hands back the last error once.
 */
#include "console/web/webstate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dtu {

namespace {
constexpr int kSecretBytes = 32;
// A sessions file larger than this is not read at all.
constexpr qint64 kMaxSessionsFile = 4 * 1024 * 1024;

QByteArray b64url(const QByteArray& b) { return b.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals); }

QString errnoText() { return QString::fromLocal8Bit(strerror(errno)); }

// The whole file or nothing: a temporary beside it, synced, then renamed over it.
QString writeWhole(const QString& path, const QByteArray& bytes) {
    // The temporary is path plus .tmp in the same folder, so rename() replaces the target in one
    // step.
    const QByteArray tmp = QFile::encodeName(path + QStringLiteral(".tmp")), to = QFile::encodeName(path);
    // The temporary is created 0600 and truncated, so a temporary left by a failed write is
    // overwritten.
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errnoText();
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        // An interrupted write is retried; a zero or failed write gives up and removes the
        // temporary.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const QString why = errnoText();
            ::close(fd);
            ::unlink(tmp.constData());
            return why;
        }
        done += n;
    }
    // fsync comes before rename, so the new content is on disk before it takes the old file's
    // name.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const QString why = errnoText();
        ::unlink(tmp.constData());
        return why;
    }
    if (::rename(tmp.constData(), to.constData()) != 0) {
        const QString why = errnoText();
        ::unlink(tmp.constData());
        return why;
    }
    return {};
}
} // namespace

// The writer's thread and what it shares with the console's: the latest payload, taken under
// the lock, written outside it.
struct WebState::Writer {
    std::mutex mutex;
    std::condition_variable wake, ended;
    // Only the newest payload is held: a payload set before the thread takes the previous one
    // replaces it, so intermediate states are skipped.
    std::optional<QByteArray> pending;
    QString path, failure;
    // running means the thread has been started; done means it has left its loop.
    bool stop = false, running = false, done = false;

    static void run(std::shared_ptr<Writer> w) {
        std::unique_lock lock(w->mutex);
        for (;;) {
            // The thread wakes for new work or for stop; work still pending after stop is set is
            // written, and the loop ends only when none is left.
            w->wake.wait(lock, [&] { return w->pending || w->stop; });
            if (!w->pending) break;
            const QByteArray bytes = std::move(*w->pending);
            w->pending.reset();
            const QString path = w->path;
            // The lock is dropped for the write, so writeSessions() never waits on the disk.
            lock.unlock();
            const QString why = writeWhole(path, bytes);
            lock.lock();
            // Only the latest failure is kept, and a later success does not clear it.
            if (!why.isEmpty()) w->failure = QStringLiteral("%1: %2").arg(path, why);
        }
        w->done = true;
        w->ended.notify_all();
    }
};

WebState::WebState() : writer_(std::make_shared<Writer>()) {}

WebState::~WebState() {
    std::unique_lock lock(writer_->mutex);
    // No thread was ever started, so there is nothing to wait for.
    if (!writer_->running) return;
    writer_->stop = true;
    writer_->wake.notify_all();
    // The thread holds its own share of the state: left to finish, it touches nothing of ours.
    writer_->ended.wait_for(lock, std::chrono::milliseconds(kEndWaitMs), [&] { return writer_->done; });
}

QString WebState::defaultDir(const QString& usersFile) {
    // systemd's StateDirectory=; it may list several folders, the first is ours.
    const QString state = QString::fromLocal8Bit(qgetenv("STATE_DIRECTORY")).section(QLatin1Char(':'), 0, 0);
    // Without STATE_DIRECTORY, the users file's folder is used.
    return !state.isEmpty() ? state : QFileInfo(usersFile).absolutePath();
}

QString WebState::sessionsFile() const { return dir_ + QStringLiteral("/web-sessions"); }

bool WebState::open(const QString& dir, QString* why) {
    dir_ = dir;
    keeping_ = false;
    secret_ = QByteArray(kSecretBytes, '\0');
    // A secret of this run in any case: device cookies and the file are signed with something.
    RAND_bytes(reinterpret_cast<unsigned char*>(secret_.data()), kSecretBytes);
    if (!QDir().mkpath(dir)) {
        *why = QStringLiteral("状态目录 %1 无法建立").arg(dir);
        return false;
    }
    const QString path = dir + QStringLiteral("/web-secret");
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW refuses a symbolic link at the secret's path.
    int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        // O_EXCL makes creation fail if the file appeared in the meantime, and that case ends in
        // the read error below.
        fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            const QByteArray text = secret_.toBase64() + '\n';
            const bool ok = ::write(fd, text.constData(), static_cast<size_t>(text.size())) == text.size() && ::fsync(fd) == 0;
            ::close(fd);
            if (!ok) {
                ::unlink(name.constData());
                *why = QStringLiteral("%1 无法写入: %2").arg(path, errnoText());
                return false;
            }
            // The secret generated above becomes the kept one.
            keeping_ = true;
            return true;
        }
    }
    if (fd < 0) {
        *why = QStringLiteral("%1 无法读取: %2").arg(path, errnoText());
        return false;
    }
    struct stat st {};
    char buf[256];
    // The file is read once, at most 256 bytes; an fstat failure leaves n at -1, which gives an
    // empty secret that is refused below.
    const ssize_t n = ::fstat(fd, &st) == 0 ? ::read(fd, buf, sizeof buf) : -1;
    ::close(fd);
    // The mode checked is that of the descriptor that was read, and any group or other bit is
    // refused.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        *why = QStringLiteral("%1 的权限 %2 允许其他人读取，请改为 0600 (chmod 600)").arg(path).arg(st.st_mode & 0777, 4, 8, QLatin1Char('0'));
        return false;
    }
    const QByteArray secret = n > 0 ? QByteArray::fromBase64(QByteArray(buf, static_cast<qsizetype>(n)).trimmed()) : QByteArray();
    // Anything that does not decode to exactly 32 bytes is refused, and the file is left as it is.
    if (secret.size() != kSecretBytes) {
        *why = QStringLiteral("%1 不是本程序写的密钥 (删除它，下次启动时重建；所有人需重新登录)").arg(path);
        return false;
    }
    secret_ = secret;
    keeping_ = true;
    return true;
}

// HMAC-SHA-256 with the secret, returned as 43 unpadded base64url characters.
QByteArray WebState::sign(const QByteArray& data) const {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret_.constData(), static_cast<int>(secret_.size()), reinterpret_cast<const unsigned char*>(data.constData()),
         static_cast<size_t>(data.size()), mac, &length);
    return b64url(QByteArray(reinterpret_cast<const char*>(mac), static_cast<qsizetype>(length)));
}

bool WebState::signatureMatches(const QByteArray& data, const QByteArray& signature) const {
    // Recomputes the signature and compares it in constant time after a size check.
    const QByteArray want = sign(data);
    return signature.size() == want.size() && CRYPTO_memcmp(signature.constData(), want.constData(), static_cast<size_t>(want.size())) == 0;
}

QByteArray WebState::readSessions(QString* why) const {
    // Returns empty with why untouched when nothing is kept or no file exists; returns empty with
    // why set when the file is oversized, unreadable or badly signed.
    if (!keeping_) return {};
    QFile f(sessionsFile());
    if (!f.exists()) return {};
    if (f.size() > kMaxSessionsFile || !f.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("%1 无法读取").arg(f.fileName());
        return {};
    }
    const QByteArray text = f.readAll().trimmed();
    const qsizetype cut = text.lastIndexOf('\n');
    // The signature is the last line and everything before it is the payload. The "sessions|"
    // prefix keeps a device cookie's signature, made over "device|", from passing as a sessions
    // one, and the reverse.
    if (cut < 0 || !signatureMatches("sessions|" + text.left(cut), text.mid(cut + 1))) {
        *why = QStringLiteral("%1 的签名不符，其中的会话不予采用").arg(f.fileName());
        return {};
    }
    return text.left(cut);
}

void WebState::writeSessions(const QByteArray& payload) {
    if (!keeping_) return;
    // The payload is followed by its signature line, which is the layout readSessions() expects.
    const QByteArray text = payload + '\n' + sign("sessions|" + payload) + '\n';
    std::lock_guard lock(writer_->mutex);
    writer_->path = sessionsFile();
    writer_->pending = text;
    if (!writer_->running) {
        writer_->running = true;
        // The thread is started on the first write and lives until the destructor stops it.
        std::thread(&Writer::run, writer_).detach();
    }
    writer_->wake.notify_one();
}

QString WebState::writeFailure() {
    std::lock_guard lock(writer_->mutex);
    QString f;
    // The failure is swapped out, so each one is reported once.
    std::swap(f, writer_->failure);
    return f;
}

QByteArray WebState::deviceCookie(const QString& user) const {
    QByteArray id(12, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), static_cast<int>(id.size()));
    // The cookie is a random id, the user name and a signature over both, each base64url and
    // joined by dots.
    const QByteArray payload = b64url(id) + '.' + b64url(user.toUtf8());
    return payload + '.' + sign("device|" + payload);
}

QByteArray WebState::deviceOf(const QByteArray& cookie, const QString& user) const {
    const QList<QByteArray> parts = cookie.split('.');
    if (parts.size() != 3) return {};
    const QByteArray payload = parts[0] + '.' + parts[1];
    if (!signatureMatches("device|" + payload, parts[2])) return {};
    // The cookie must name this user; its random id part is returned as the device key.
    if (QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding) != user.toUtf8()) return {};
    return parts[0];
}

} // namespace dtu
