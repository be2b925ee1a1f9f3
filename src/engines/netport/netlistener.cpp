#include "engines/netport/netlistener.h"

#include "engines/netport/modbusbus.h"
#include "engines/netport/rtuframe.h"
#include "engines/netport/telnet.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace dtu {

namespace {
QString errnoText(int e = errno) { return QString::fromLocal8Bit(std::strerror(e)); }
QString octal(mode_t m) { return QStringLiteral("%1").arg(m & 07777, 4, 8, QLatin1Char('0')); }

QSslKey ParseKey(const QByteArray& pem) {
    for (QSsl::KeyAlgorithm a : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        QSslKey k(pem, a, QSsl::Pem, QSsl::PrivateKey);
        if (!k.isNull()) return k;
    }
    return {};
}
} // namespace

QString LoadNetTls(const QString& caFile, const QString& certFile, const QString& keyFile, NetOptions* o) {
    o->tlsCa.clear();
    o->tlsCert.clear();
    o->tlsKey.clear();
    const auto read = [](const char* key, const QString& path, QByteArray* out) -> QString {
        if (path.isEmpty()) return QStringLiteral("[NET] %1 未设置").arg(QLatin1String(key));
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("[NET] %1 %2 无法读取: %3").arg(QLatin1String(key), path, f.errorString());
        *out = f.readAll();
        return {};
    };
    QString why = read("CertFile", certFile, &o->tlsCert);
    if (why.isEmpty()) why = read("KeyFile", keyFile, &o->tlsKey);
    if (why.isEmpty() && (o->requireClientCert || !caFile.isEmpty())) {
        why = read("CaFile", caFile, &o->tlsCa);
        if (!why.isEmpty() && caFile.isEmpty()) why = QStringLiteral("[NET] RequireClientCert=1 须有 CaFile (签发客户端证书的CA)");
    }
    if (why.isEmpty() && QSslCertificate::fromData(o->tlsCert, QSsl::Pem).isEmpty())
        why = QStringLiteral("[NET] CertFile %1 里没有 PEM 证书").arg(certFile);
    if (why.isEmpty() && ParseKey(o->tlsKey).isNull())
        why = QStringLiteral("[NET] KeyFile %1 不是无口令的 PEM 私钥 (RSA、EC 或 DSA)").arg(keyFile);
    if (why.isEmpty() && !o->tlsCa.isEmpty() && QSslCertificate::fromData(o->tlsCa, QSsl::Pem).isEmpty())
        why = QStringLiteral("[NET] CaFile %1 里没有 PEM 证书").arg(caFile);
    if (!why.isEmpty()) {
        o->tlsCa.clear();
        o->tlsCert.clear();
        o->tlsKey.clear();
    }
    return why;
}

// A client's connection: bytes in, bytes out (queued while the client does not take them), and
// the end of the client's input apart from the end of the connection. The callbacks may drop
// the client; nothing is called back after abort(), and the object is deleted by its owner
// outside its own callbacks.
class NetConn : public QObject {
public:
    std::function<void(const QByteArray&)> onData;
    std::function<void()> onInputEnd;                 // the client sends no more; it may still read
    std::function<void(const QString& why)> onClosed; // gone; why is empty for an orderly close
    std::function<void()> onSent;                     // some of what waited went out
    std::function<void()> onReady;                    // TLS: the handshake is done

    virtual void send(const QByteArray& bytes) = 0;
    virtual qint64 queued() const = 0;
    virtual void closeWhenSent() = 0;
    virtual void abort() = 0;
    virtual void poll() {} // reads what has come now, so a client gone meanwhile is noticed
    virtual QString peerCertificate() const { return {}; }

protected:
    bool dead_ = false;
};

// A plain TCP or Unix-domain connection on its descriptor. QTcpSocket ends a connection when the
// client's input ends; a client that half-closes (socat, nc -q) still waits for its answer.
class FdConn final : public NetConn {
public:
    explicit FdConn(int fd) : fd_(fd), read_(fd, QSocketNotifier::Read), write_(fd, QSocketNotifier::Write) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        write_.setEnabled(false);
        connect(&read_, &QSocketNotifier::activated, this, [this] { readable(); });
        connect(&write_, &QSocketNotifier::activated, this, [this] { flush(); });
    }
    ~FdConn() override { abort(); }

    void send(const QByteArray& bytes) override {
        if (dead_ || closing_) return;
        out_.push_back(bytes);
        queued_ += bytes.size();
        if (!write_.isEnabled()) flush();
    }
    qint64 queued() const override { return queued_; }
    void closeWhenSent() override {
        closing_ = true;
        if (!dead_ && queued_ == 0) finish();
    }
    void abort() override {
        if (dead_) return;
        dead_ = true;
        read_.setEnabled(false);
        write_.setEnabled(false);
        ::close(fd_);
        out_.clear();
        queued_ = 0;
    }
    void poll() override {
        if (!dead_ && read_.isEnabled()) readable();
    }

private:
    void readable() {
        constexpr qsizetype kChunk = 64 * 1024, kPass = 1024 * 1024; // a pass leaves the others their turn
        QByteArray got;
        bool end = false;
        int error = 0;
        while (got.size() < kPass) {
            const qsizetype had = got.size();
            got.resize(had + kChunk);
            const ssize_t n = ::recv(fd_, got.data() + had, kChunk, 0);
            got.resize(had + std::max<qsizetype>(n, 0));
            if (n > 0) continue;
            if (n == 0) end = true;
            else if (errno == EINTR) continue;
            else if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
            break;
        }
        if (!got.isEmpty() && onData) onData(got);
        if (dead_) return;
        if (error) return fail(errnoText(error));
        if (end) {
            read_.setEnabled(false);
            if (onInputEnd) onInputEnd();
        }
    }
    void flush() {
        bool moved = false;
        while (!out_.empty()) {
            const QByteArray& b = out_.front();
            const ssize_t n = ::send(fd_, b.constData() + head_, static_cast<size_t>(b.size() - head_), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return fail(errnoText());
            }
            moved = true;
            head_ += n;
            queued_ -= n;
            if (head_ == b.size()) {
                out_.pop_front();
                head_ = 0;
            }
        }
        write_.setEnabled(!out_.empty());
        if (moved && onSent) onSent();
        if (!dead_ && closing_ && out_.empty()) finish();
    }
    // Everything said and the client's input over: an orderly close.
    void finish() {
        abort();
        if (onClosed) onClosed({});
    }
    void fail(const QString& why) {
        abort();
        if (onClosed) onClosed(why);
    }

    int fd_;
    QSocketNotifier read_, write_;
    std::deque<QByteArray> out_;
    qsizetype head_ = 0; // sent of out_.front()
    qint64 queued_ = 0;
    bool closing_ = false;
};

// A TLS connection (Qt's QSslSocket on the accepted descriptor). TLS ends a connection with the
// client's close_notify: a TLS client does not half-close.
class SslConn final : public NetConn {
public:
    SslConn(int fd, const QSslConfiguration& conf) : socket_(new QSslSocket(this)) {
        socket_->setSslConfiguration(conf);
        connect(socket_, &QSslSocket::encrypted, this, [this] {
            if (!dead_ && onReady) onReady();
        });
        connect(socket_, &QSslSocket::readyRead, this, [this] {
            const QByteArray in = socket_->readAll();
            if (!dead_ && !in.isEmpty() && onData) onData(in);
        });
        connect(socket_, &QSslSocket::encryptedBytesWritten, this, [this] {
            if (!dead_ && onSent) onSent();
        });
        connect(socket_, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
            QStringList texts;
            for (const QSslError& e : errors) texts << e.errorString();
            why_ = texts.join(QStringLiteral("; "));
        });
        connect(socket_, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
            if (why_.isEmpty() && e != QAbstractSocket::RemoteHostClosedError) why_ = socket_->errorString();
        });
        connect(socket_, &QSslSocket::disconnected, this, [this] {
            if (dead_) return;
            dead_ = true;
            if (onClosed) onClosed(why_);
        });
        if (!socket_->setSocketDescriptor(fd)) {
            ::close(fd);
            why_ = socket_->errorString();
            QTimer::singleShot(0, this, [this] {
                if (dead_) return;
                dead_ = true;
                if (onClosed) onClosed(why_);
            });
            return;
        }
        socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket_->startServerEncryption();
    }
    ~SslConn() override { abort(); }

    void send(const QByteArray& bytes) override {
        if (!dead_) socket_->write(bytes);
    }
    qint64 queued() const override { return socket_->bytesToWrite() + socket_->encryptedBytesToWrite(); }
    void closeWhenSent() override {
        if (!dead_) socket_->disconnectFromHost();
    }
    void abort() override {
        if (dead_) return;
        dead_ = true;
        socket_->disconnect(this);
        socket_->abort();
    }
    QString peerCertificate() const override {
        const QSslCertificate c = socket_->peerCertificate();
        return c.isNull() ? QString() : c.subjectInfo(QSslCertificate::CommonName).join(QLatin1Char(','));
    }

private:
    QSslSocket* socket_;
    QString why_;
};

// Accepted TCP connections as descriptors: plain ones get their own connection class, TLS ones
// a QSslSocket.
class TcpAcceptor final : public QTcpServer {
public:
    std::function<void(qintptr)> onSocket;

protected:
    void incomingConnection(qintptr fd) override { onSocket(fd); }
};

struct NetListener::Client {
    std::unique_ptr<NetConn> conn;
    QString peer;
    QTimer idle;
    QDeadlineTimer lastActive; // idle time left since the last traffic either way
    QTimer deadline;           // the TLS handshake, then a Modbus request begun and not finished
    Rfc2217Session telnet;
    QByteArray pending;     // a Modbus request not yet whole
    qint64 largestHeld = 0; // the largest packet written since the connection last had nothing to send
    bool ready = false;      // connected (a TLS client: its handshake done)
    bool inputEnded = false; // the client sends no more, and waits for what is owed to it
    int outstanding = 0;     // Modbus requests not yet answered
};

NetListener::NetListener(NetPorts& owner, NetListenerConfig config, const NetOptions& options, ModbusBus* bus)
    : owner_(owner), config_(std::move(config)), options_(options), bus_(bus) {
    n_.id = config_.id;
    n_.kind = config_.kind;
    n_.port = config_.port;
    n_.path = config_.path;
    n_.tls = tls();
    lineWindow_.setSingleShot(true);
    connect(&lineWindow_, &QTimer::timeout, this, [this] { sumUpQuietLines(); });
    reap_.setSingleShot(true);
    connect(&reap_, &QTimer::timeout, this, [this] { gone_.clear(); });
}

NetListener::~NetListener() {
    for (auto& c : clients_) {
        c->conn->abort();
        if (bus_) bus_->forget(c.get());
    }
    clients_.clear();
    gone_.clear();
    sumUpQuietLines();
    if (unixFd_ >= 0) {
        unixAccept_.reset();
        ::close(unixFd_);
        struct stat st {};
        const QByteArray path = QFile::encodeName(config_.path);
        if (::lstat(path.constData(), &st) == 0 && st.st_dev == unixDev_ && st.st_ino == unixInode_) ::unlink(path.constData());
    }
}

QString NetListener::name() const {
    const QString target = config_.path.isEmpty() ? QString::number(config_.port) + (tls() ? QStringLiteral("/tls") : QString())
                                                  : QStringLiteral("unix:") + config_.path;
    return QStringLiteral("%1:%2 (DTU %3)").arg(NetKindName(config_.kind), target, config_.id);
}

QString NetListener::where() const { return config_.path.isEmpty() ? options_.address.toString() : config_.path; }

QString NetListener::security() const {
    if (!config_.path.isEmpty())
        return options_.socketGid >= 0 ? QStringLiteral(" (套接字 0660，组 %1 的成员可连)").arg(options_.socketGroup)
                                       : QStringLiteral(" (套接字 0600，仅本服务的用户可连)");
    if (tls()) return options_.requireClientCert ? QStringLiteral(" (TLS，须有 CaFile 签发的客户端证书)") : QStringLiteral(" (TLS，不验证客户端)");
    if (options_.allow.isEmpty()) return QStringLiteral(" (明文无认证，本机任何用户都可连)");
    return QStringLiteral(" (明文无认证)");
}

bool NetListener::makeTlsConfig(QString* why) {
    if (!options_.tlsProblem.isEmpty()) {
        *why = options_.tlsProblem;
        return false;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromData(options_.tlsCert, QSsl::Pem);
    const QSslKey key = ParseKey(options_.tlsKey);
    const QList<QSslCertificate> ca = QSslCertificate::fromData(options_.tlsCa, QSsl::Pem);
    if (chain.isEmpty() || key.isNull()) {
        *why = QStringLiteral("没有 TLS 证书或私钥 ([NET] CertFile、KeyFile)");
        return false;
    }
    if (options_.requireClientCert && ca.isEmpty()) {
        *why = QStringLiteral("[NET] RequireClientCert=1 须有 CaFile (签发客户端证书的CA)");
        return false;
    }
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificateChain(chain);
    conf.setPrivateKey(key);
    conf.setProtocol(QSsl::TlsV1_2OrLater);
    conf.setCaCertificates(ca); // only CaFile vouches for a client, not the system's CAs
    conf.setPeerVerifyMode(options_.requireClientCert ? QSslSocket::VerifyPeer : QSslSocket::VerifyNone);
    tlsConfig_ = conf;
    return true;
}

bool NetListener::listen(QString* why) {
    if (!config_.path.isEmpty()) return listenUnix(why);
    if (tls()) {
        if (!QSslSocket::supportsSsl()) {
            *why = QStringLiteral("Qt 没有可用的 TLS 后端 (OpenSSL)");
            return false;
        }
        if (!makeTlsConfig(why)) return false;
    }
    tcp_ = std::make_unique<TcpAcceptor>();
    tcp_->onSocket = [this](qintptr fd) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        QHostAddress addr;
        quint16 port = 0;
        if (::getpeername(int(fd), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
            addr = QHostAddress(reinterpret_cast<const sockaddr*>(&ss));
            port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&ss)->sin_port
                                                 : reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
        }
        bool v4 = false;
        if (const quint32 a = addr.toIPv4Address(&v4); v4) addr = QHostAddress(a); // ::ffff:a.b.c.d is a.b.c.d
        const QString peer = QStringLiteral("%1:%2").arg(addr.toString()).arg(port);
        if (!allowed(addr)) {
            ++n_.refused;
            sayClient(QStringLiteral("拒绝 %1: 不在 [NET] AllowFrom 中%2")
                          .arg(peer, addr.isLoopback() ? QStringLiteral(" (AllowFrom 设了网段时，本机地址也须列出)") : QString()),
                      true);
            ::close(int(fd));
            return;
        }
        const int one = 1;
        ::setsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        incoming(int(fd), peer);
    };
    watchAcceptErrors();
    if (tcp_->listen(options_.address, config_.port)) return true;
    *why = tcp_->errorString();
    return false;
}

// Qt stops accepting on any error but a temporary one, out of descriptors included, and its
// socket engine keeps that error, so that each later "no more connections" stops it again. Out of
// descriptors is over once clients go: the listening socket is handed to a fresh acceptor (the
// connections waiting in its backlog stay) and accepting goes on.
void NetListener::watchAcceptErrors() {
    connect(tcp_.get(), &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        sayClient(QStringLiteral("无法接受连接: %1，1秒后再试").arg(tcp_->errorString()), true);
        QTimer::singleShot(1000, this, [this] { renewAcceptor(); });
    });
}

void NetListener::renewAcceptor() {
    if (!tcp_) return;
    const int fd = ::fcntl(int(tcp_->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    auto fresh = std::make_unique<TcpAcceptor>();
    fresh->onSocket = tcp_->onSocket;
    if (fd < 0 || !fresh->setSocketDescriptor(fd)) { // still none free
        if (fd >= 0) ::close(fd);
        QTimer::singleShot(1000, this, [this] { renewAcceptor(); });
        return;
    }
    tcp_ = std::move(fresh); // the old one closes its descriptor; the socket lives on in the new one's
    watchAcceptErrors();
}

bool NetListener::listenUnix(QString* why) {
    const QByteArray path = QFile::encodeName(config_.path);
    const QFileInfo info(config_.path);
    const QString folderName = info.absolutePath();
    const QByteArray folder = QFile::encodeName(folderName);
    const QByteArray temp = QFile::encodeName(QStringLiteral("%1/.%2.%3.new").arg(folderName, info.fileName()).arg(::getpid()));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (std::max(path.size(), temp.size()) >= qsizetype(sizeof sa.sun_path)) {
        *why = QStringLiteral("套接字路径太长 (至多约%1字节)").arg(sizeof sa.sun_path - 20);
        return false;
    }
    const long gid = options_.socketGid;
    if (!options_.socketGroup.isEmpty() && gid < 0) {
        *why = QStringLiteral("[VPORT] Group 指定的组 %1 不存在").arg(options_.socketGroup);
        return false;
    }
    struct stat st {};
    if (::stat(folder.constData(), &st) != 0) {
        // The folder is made for the sockets: the group (if any) may enter it, nobody else.
        if (errno != ENOENT || ::mkdir(folder.constData(), 0700) != 0) {
            *why = QStringLiteral("目录 %1: %2").arg(folderName, errnoText());
            return false;
        }
        if (gid >= 0 && ::chown(folder.constData(), static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0) {
            *why = QStringLiteral("无法把目录 %1 交给组 %2: %3 (本用户须是该组成员)").arg(folderName, options_.socketGroup, errnoText());
            return false;
        }
        ::chmod(folder.constData(), gid >= 0 ? 0750 : 0700);
        ::stat(folder.constData(), &st);
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = QStringLiteral("%1 不是目录").arg(folderName);
        return false;
    }
    if (st.st_mode & S_IWOTH) { // another user could put their own socket in its place
        *why = QStringLiteral("目录 %1 其他用户可写 (权限 %2)，不在其中建套接字").arg(folderName, octal(st.st_mode));
        return false;
    }
    // A socket left by an earlier run is replaced; one somebody listens on, or anything else, is not.
    if (::lstat(path.constData(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *why = QStringLiteral("%1 已存在且不是套接字").arg(config_.path);
            return false;
        }
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        std::memcpy(sa.sun_path, path.constData(), size_t(path.size()));
        const bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || errno != ECONNREFUSED;
        ::close(probe);
        if (live) {
            *why = QStringLiteral("已有程序在 %1 上监听").arg(config_.path);
            return false;
        }
        ::unlink(path.constData());
    }
    // Bound under a temporary name and given its group and mode before it takes its own: there
    // is no moment at which it is open wider.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    std::memset(sa.sun_path, 0, sizeof sa.sun_path);
    std::memcpy(sa.sun_path, temp.constData(), size_t(temp.size()));
    ::unlink(temp.constData());
    QString failed;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) failed = errnoText();
    else if (gid >= 0 && ::chown(temp.constData(), static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0)
        failed = QStringLiteral("无法交给组 %1: %2 (本用户须是该组成员)").arg(options_.socketGroup, errnoText());
    else if (::chmod(temp.constData(), gid >= 0 ? 0660 : 0600) != 0 || ::listen(fd, 64) != 0 || ::rename(temp.constData(), path.constData()) != 0)
        failed = errnoText();
    else if (::lstat(path.constData(), &st) != 0)
        failed = errnoText();
    if (!failed.isEmpty()) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.constData());
        *why = failed;
        return false;
    }
    unixFd_ = fd;
    unixDev_ = st.st_dev;
    unixInode_ = st.st_ino;
    unixAccept_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(unixAccept_.get(), &QSocketNotifier::activated, this, [this] { acceptUnix(); });
    return true;
}

void NetListener::acceptUnix() {
    for (int i = 0; i < 64; ++i) {
        const int fd = ::accept4(unixFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: pause, rather than be woken for the same connection again at once.
                sayClient(QStringLiteral("无法接受连接: %1，1秒后再试").arg(errnoText()), true);
                unixAccept_->setEnabled(false);
                QTimer::singleShot(1000, this, [this] {
                    if (unixAccept_) unixAccept_->setEnabled(true);
                });
            }
            return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        const QString peer = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0
                                 ? QStringLiteral("本机 uid %1 (pid %2)").arg(cred.uid).arg(cred.pid)
                                 : QStringLiteral("本机程序");
        incoming(fd, peer);
    }
}

void NetListener::setOptions(const NetOptions& o) {
    const NetOptions before = options_;
    options_ = o;
    if (!tls() || (o.tlsCa == before.tlsCa && o.tlsCert == before.tlsCert && o.tlsKey == before.tlsKey &&
                   o.requireClientCert == before.requireClientCert && o.tlsProblem == before.tlsProblem))
        return;
    QString why;
    if (makeTlsConfig(&why)) {
        say(QStringLiteral("TLS 证书已更新，新连接使用"));
        return;
    }
    // The certificate in use stays: a broken file on a reload does not shut the clients out.
    options_.tlsCa = before.tlsCa;
    options_.tlsCert = before.tlsCert;
    options_.tlsKey = before.tlsKey;
    options_.requireClientCert = before.requireClientCert;
    say(QStringLiteral("%1，继续使用原有证书").arg(why));
}

NetCounters NetListener::counters() const {
    NetCounters c = n_;
    c.clients = static_cast<int>(clients_.size());
    return c;
}

void NetListener::fromField(const QByteArray& bytes) {
    if (config_.kind == NetKind::Modbus) return;
    const QByteArray out = config_.kind == NetKind::Rfc2217 ? Rfc2217Session::escape(bytes) : bytes;
    for (auto it = clients_.begin(); it != clients_.end();) {
        Client& c = **it++; // a write may let this client go, never another
        write(c, out);
    }
}

void NetListener::setOnline(bool online) {
    if (config_.kind != NetKind::Rfc2217) return;
    for (auto it = clients_.begin(); it != clients_.end();) {
        Client& c = **it++; // a write may let this client go, never another
        write(c, c.telnet.setOnline(online));
    }
}

void NetListener::say(const QString& line) { emit owner_.log(QStringLiteral("网络端口 %1: %2").arg(name(), line)); }

void NetListener::sayClient(const QString& line, bool refusal) {
    if (!lineWindow_.isActive()) {
        linesInWindow_ = 0;
        lineWindow_.start(60 * 1000);
    }
    if (linesInWindow_ < kClientLinesPerMinute) {
        ++linesInWindow_;
        say(line);
        return;
    }
    ++(refusal ? quietRefused_ : quietOther_);
}

void NetListener::sumUpQuietLines() {
    if (!quietRefused_ && !quietOther_) return;
    QStringList parts;
    if (quietRefused_) parts << QStringLiteral("另有%1次连接被拒绝").arg(quietRefused_);
    if (quietOther_) parts << QStringLiteral("另有%1条连接、断开记录未逐条写出").arg(quietOther_);
    say(QStringLiteral("1分钟内%1 (计数照记)").arg(parts.join(QStringLiteral("，"))));
    quietRefused_ = quietOther_ = 0;
}

bool NetListener::allowed(const QHostAddress& peer) const {
    // Empty: this machine only. Once networks are named, loopback is one more to name: a local
    // user is no more trusted than the network.
    if (options_.allow.isEmpty()) return peer.isLoopback();
    for (const auto& net : options_.allow)
        if (peer.isInSubnet(net)) return true;
    return false;
}

void NetListener::incoming(int fd, const QString& peer) {
    if (static_cast<int>(clients_.size()) >= maxClients() && !makeRoom()) {
        ++n_.refused;
        sayClient(QStringLiteral("拒绝 %1: 已有%2个客户端 (%3)")
                      .arg(peer)
                      .arg(clients_.size())
                      .arg(config_.maxClients > 0 ? QStringLiteral("MaxClients=%1").arg(config_.maxClients) : QStringLiteral("[NET] MaxClients")),
                  true);
        ::close(fd);
        return;
    }
    auto c = std::make_unique<Client>();
    Client* raw = c.get();
    raw->peer = peer;
    if (tls()) raw->conn = std::make_unique<SslConn>(fd, tlsConfig_);
    else raw->conn = std::make_unique<FdConn>(fd);
    NetConn& conn = *raw->conn;
    conn.onData = [this, raw](const QByteArray& in) { readClient(*raw, in); };
    conn.onInputEnd = [this, raw] { inputEnded(*raw); };
    conn.onSent = [this, raw] { touch(*raw); };
    conn.onReady = [this, raw] { ready(*raw); };
    conn.onClosed = [this, raw](const QString& why) {
        if (raw->ready) {
            drop(raw, QStringLiteral("%1 已断开").arg(raw->peer) + (why.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(why)));
            return;
        }
        ++n_.refused;
        drop(raw, QStringLiteral("拒绝 %1: TLS 握手失败 (%2)").arg(raw->peer, why.isEmpty() ? QStringLiteral("对方断开") : why), false, true);
    };
    raw->idle.setSingleShot(true);
    connect(&raw->idle, &QTimer::timeout, this, [this, raw] {
        if (!raw->lastActive.hasExpired()) { // traffic came since the timer was set
            raw->idle.start(std::max<qint64>(raw->lastActive.remainingTime(), 1));
            return;
        }
        drop(raw, QStringLiteral("%1 空闲%2秒，已断开").arg(raw->peer).arg(idleSeconds()), true);
    });
    raw->deadline.setSingleShot(true);
    connect(&raw->deadline, &QTimer::timeout, this, [this, raw] {
        if (!raw->ready) {
            ++n_.refused;
            drop(raw, QStringLiteral("拒绝 %1: TLS 握手未在%2秒内完成").arg(raw->peer).arg(kHandshakeSeconds), false, true);
        } else {
            drop(raw, QStringLiteral("%1 在%2秒内没有发完一个 Modbus TCP 请求，已断开").arg(raw->peer).arg(frameSeconds()), true);
        }
    });
    clients_.push_back(std::move(c));
    if (tls()) raw->deadline.start(kHandshakeSeconds * 1000);
    else ready(*raw);
}

// A new client and no place: clients gone meanwhile are noticed first; then one whose input
// ended (it has said all it will) gives way; then, with KickOld, the oldest.
bool NetListener::makeRoom() {
    for (auto it = clients_.begin(); it != clients_.end();) {
        Client& c = **it++;
        c.conn->poll();
    }
    if (static_cast<int>(clients_.size()) < maxClients()) return true;
    for (auto& c : clients_) {
        if (c->inputEnded) {
            ++n_.kicked;
            drop(c.get(), QStringLiteral("%1 已不再发送，让位给新客户端").arg(c->peer));
            return true;
        }
    }
    if (!kickOld() || clients_.empty()) return false;
    ++n_.kicked;
    drop(clients_.front().get(), QStringLiteral("%1 是最早的客户端，让位给新客户端 (KickOld)").arg(clients_.front()->peer));
    return true;
}

void NetListener::ready(Client& c) {
    c.ready = true;
    c.deadline.stop();
    ++n_.connects;
    const QString who = c.conn->peerCertificate();
    sayClient(QStringLiteral("%1 已连接").arg(c.peer) + (tls() ? QStringLiteral(" (TLS%1)").arg(who.isEmpty() ? QString() : QStringLiteral("，证书 ") + who) : QString()));
    touch(c);
    c.telnet.setOnline(!owner_.reachable || owner_.reachable(config_.id));
    if (config_.kind == NetKind::Rfc2217) write(c, c.telnet.greeting());
}

bool NetListener::has(const Client* c) const {
    return std::any_of(clients_.begin(), clients_.end(), [c](const auto& k) { return k.get() == c; });
}

// The place is free at once; the client's memory waits for the end of this pass, since a
// callback of its own connection may be what let it go.
void NetListener::drop(Client* raw, const QString& line, bool cutOff, bool refusal) {
    const auto it = std::find_if(clients_.begin(), clients_.end(), [raw](const auto& k) { return k.get() == raw; });
    if (it == clients_.end()) return;
    if (cutOff) ++n_.cutOff;
    if (!line.isEmpty()) sayClient(line, refusal);
    raw->idle.stop();
    raw->deadline.stop();
    raw->conn->abort();
    if (bus_) bus_->forget(raw);
    gone_.push_back(std::move(*it));
    clients_.erase(it);
    if (!reap_.isActive()) reap_.start(0);
}

void NetListener::touch(Client& c) {
    const int idle = idleSeconds();
    if (idle <= 0) return;
    c.lastActive.setRemainingTime(qint64(idle) * 1000);
    if (!c.idle.isActive()) c.idle.start(idle * 1000);
}

void NetListener::write(Client& c, const QByteArray& bytes) {
    if (bytes.isEmpty() || !c.ready) return;
    // One large packet is not a client falling behind: it does not count against the bound.
    const qint64 queued = c.conn->queued();
    if (queued == 0) c.largestHeld = 0;
    else if (queued > kMaxBacklog + c.largestHeld) {
        drop(&c, QStringLiteral("%1 跟不上数据 (积压超过1 MiB)，已断开").arg(c.peer), true);
        return;
    }
    c.largestHeld = std::max(c.largestHeld, static_cast<qint64>(bytes.size()));
    n_.bytesOut += static_cast<quint64>(bytes.size());
    c.conn->send(bytes);
}

void NetListener::readClient(Client& c, const QByteArray& in) {
    if (in.isEmpty()) return;
    n_.bytesIn += static_cast<quint64>(in.size());
    touch(c);
    switch (config_.kind) {
    case NetKind::Raw:
        emit owner_.toField(config_.id, in);
        break;
    case NetKind::Rfc2217: {
        QByteArray data, reply;
        c.telnet.feed(in, data, reply);
        write(c, reply);
        // A client sets its line in a few commands in a row: said once, when they are all in.
        if (c.telnet.lineChanged())
            QTimer::singleShot(200, this, [this, raw = &c] {
                if (!has(raw)) return;
                if (const QString line = raw->telnet.takeLineChange(); !line.isEmpty()) sayClient(QStringLiteral("%1 设置 %2").arg(raw->peer, line));
            });
        if (!data.isEmpty()) emit owner_.toField(config_.id, data);
        break;
    }
    case NetKind::Modbus:
        c.pending += in;
        modbusRequests(c);
        break;
    }
}

// The end of a client's input is not the end of its connection: what is owed to it is still
// sent. A Modbus client is owed its answers; a raw or RFC 2217 one the field's data, until it
// closes, idles out or gives its place to a new client.
void NetListener::inputEnded(Client& c) {
    c.inputEnded = true;
    c.deadline.stop(); // a request left half-sent will not be finished
    if (config_.kind == NetKind::Modbus && c.outstanding == 0) c.conn->closeWhenSent();
}

// MBAP: transaction ID, protocol 0, length (unit + PDU), unit, PDU.
void NetListener::modbusRequests(Client& c) {
    while (c.pending.size() >= 7) {
        const auto u16 = [&](int i) { return static_cast<quint16>((quint8(c.pending[i]) << 8) | quint8(c.pending[i + 1])); };
        const quint16 tid = u16(0), protocol = u16(2), length = u16(4);
        if (protocol != 0 || length < 2 || length > 254) {
            drop(&c, QStringLiteral("%1 发来的不是 Modbus TCP 请求，已断开").arg(c.peer), true);
            return;
        }
        if (c.pending.size() < 6 + length) break;
        c.deadline.stop(); // a whole request: the next one gets its own time
        const auto unit = static_cast<quint8>(c.pending[6]);
        const QByteArray pdu = c.pending.mid(7, length - 1);
        c.pending.remove(0, 6 + length);
        const auto function = static_cast<quint8>(pdu[0]);
        const int address = config_.units.value(unit, unit == 255 ? 1 : unit); // 255: "the device behind the gateway"
        if (address > 247) { // no RTU slave has such an address
            bus_->countRefused();
            answer(&c, tid, unit, Bytes({function | 0x80u, 0x0A}));
            if (!has(&c)) return;
            continue;
        }
        const bool broadcast = address == 0;
        if (broadcast && !ModbusBroadcastable(function)) {
            // A broadcast read has no answer on a serial bus; the master hears that at once.
            bus_->countRefused();
            answer(&c, tid, unit, Bytes({function | 0x80u, 0x0B}));
            if (!has(&c)) return;
            continue;
        }
        QPointer<NetListener> self(this);
        Client* who = &c;
        ++c.outstanding;
        bus_->submit(who, QByteArray(1, char(address)) + pdu, [self, who, tid, unit, pdu, function](const QByteArray& frame, quint8 exception) {
            if (!self || !self->has(who)) return;
            --who->outstanding;
            if (!frame.isEmpty()) self->answer(who, tid, unit, frame.mid(1, frame.size() - 3));
            else if (exception) self->answer(who, tid, unit, Bytes({function | 0x80u, exception}));
            else self->answer(who, tid, unit, ModbusBroadcastAnswer(pdu)); // a broadcast sent: the gateway answers it
            if (self->has(who) && who->inputEnded && who->outstanding == 0) who->conn->closeWhenSent();
        });
        if (!has(&c)) return;
    }
    // A request begun must be finished soon: a half-sent header must not hold a place for long.
    if (c.pending.isEmpty()) c.deadline.stop();
    else if (!c.deadline.isActive() && !c.inputEnded) c.deadline.start(frameSeconds() * 1000);
}

void NetListener::answer(Client* c, quint16 tid, quint8 unit, const QByteArray& pdu) {
    if (!has(c)) return;
    const auto len = static_cast<quint16>(pdu.size() + 1);
    write(*c, Bytes({unsigned(tid >> 8), unsigned(tid), 0u, 0u, unsigned(len >> 8), unsigned(len), unsigned(unit)}) + pdu);
}

} // namespace dtu
