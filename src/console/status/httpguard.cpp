#include "console/status/httpguard.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpSocket>

#include <chrono>
#include <limits>
#include <sys/socket.h>

namespace dtu {

namespace {
qint64 steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A header field's value ("name" lower case, the header lowered), empty when absent.
QByteArray field(const QByteArray& header, const char* name) {
    const QByteArray key = '\n' + QByteArray(name) + ':';
    const qsizetype at = header.indexOf(key);
    if (at < 0) return {};
    const qsizetype eol = header.indexOf('\n', at + 1);
    return header.mid(at + key.size(), eol < 0 ? -1 : eol - at - key.size()).trimmed();
}

// What Qt's parser takes for a WebSocket upgrade: Connection names "upgrade" and Upgrade is
// "websocket". Anything else stays a plain request under the bounds.
bool isWebSocketUpgrade(const QByteArray& header) {
    if (field(header, "upgrade") != "websocket") return false;
    for (const QByteArray& token : field(header, "connection").split(','))
        if (token.trimmed() == "upgrade") return true;
    return false;
}
} // namespace

// What the guard counts, shared with the connections: a socket may be deleted after the guard.
struct HttpGuard::Book {
    int open = 0;
    QHash<QString, int> perAddress;
    int webSockets = 0;
    QHash<QString, int> webSocketsPer;
    int lingering = 0;
    QList<class GuardedConnection*> live;
    QByteArray scratch = QByteArray(64 * 1024, Qt::Uninitialized); // where refused bytes go to be dropped
};

// Follows one connection's requests: the header up to its blank line, then the body its
// Content-Length announces. The bytes are peeked: the HTTP server still reads them all. Its
// slot is given back once, when the socket is closed or deleted, whoever holds it by then
// (Qt's WebSocket server takes the socket over and drops every connection made to it).
class GuardedConnection : public QObject {
public:
    GuardedConnection(HttpGuard& guard, QTcpSocket* socket, QString address, bool counted)
        : QObject(socket), guard_(&guard), book_(guard.book_), limits_(guard.limits_), socket_(socket), address_(std::move(address)),
          counted_(counted) {
        ++book_->open;
        if (counted_) ++book_->perAddress[address_];
        book_->live << this;
        // What the server holds of a request is bounded anyway; reading further ahead than
        // that only buffers what a refusal would drop.
        socket->setReadBufferSize(limits_.maxHeaderBytes + limits_.maxBodyBytes + 64 * 1024);
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, [this] { timedOut(); });
        // Connected before the server's own handler, so this sees the bytes first.
        reading_ = connect(socket, &QTcpSocket::readyRead, this, [this] { look(); });
        connect(socket, &QAbstractSocket::disconnected, this, [this] { release(); });
        timer_.start(limits_.idleMs);
        idleSince_.start();
    }
    ~GuardedConnection() override { release(); }

    bool idleFor(qint64 ms) const { return !released_ && !done_ && !upgrading_ && !inRequest_ && idleSince_.elapsed() >= ms; }
    qint64 idleMs() const { return idleSince_.elapsed(); }
    const QString& address() const { return address_; }
    // Closed to make room for a new connection: a kept-alive one with no request in flight.
    void reclaim() {
        release();
        done_ = true;
        timer_.stop();
        socket_->disconnectFromHost();
    }

private:
    void look() {
        if (done_ || upgrading_) return;
        // The server's handler, right after this one, reads all there is: what is available
        // now is what came since.
        QByteArray data = socket_->peek(socket_->bytesAvailable());
        qsizetype i = 0;
        while (i < data.size()) {
            if (!inRequest_) {
                inRequest_ = true;
                timer_.start(limits_.requestMs);
            }
            if (bodyLeft_ > 0) {
                const qint64 take = std::min<qint64>(bodyLeft_, data.size() - i);
                bodyLeft_ -= take;
                i += take;
                if (bodyLeft_ == 0) requestDone();
                continue;
            }
            const qsizetype before = head_.size();
            head_.append(data.constData() + i, std::min<qsizetype>(data.size() - i, limits_.maxHeaderBytes + 4 - head_.size()));
            const qsizetype end = head_.indexOf("\r\n\r\n");
            if (end < 0) {
                if (head_.size() > limits_.maxHeaderBytes)
                    return refuse(431, "Request Header Fields Too Large", QStringLiteral("请求头超过%1字节").arg(limits_.maxHeaderBytes));
                return;
            }
            const QByteArray raw = head_.left(end), header = raw.toLower();
            i += end + 4 - before;
            head_.clear();
            if (end > limits_.maxHeaderBytes)
                return refuse(431, "Request Header Fields Too Large", QStringLiteral("请求头超过%1字节").arg(limits_.maxHeaderBytes));
            // A WebSocket from here on: its frames are no HTTP, and it bounds its own messages.
            if (isWebSocketUpgrade(header)) return upgrade(raw, header);
            if (header.contains("\ntransfer-encoding:"))
                return refuse(411, "Length Required", QStringLiteral("分块传输的请求体不受理"));
            qint64 length = 0;
            if (header.contains("\ncontent-length:")) {
                bool ok = false;
                length = field(header, "content-length").toLongLong(&ok);
                if (!ok || length < 0) return refuse(400, "Bad Request", QStringLiteral("Content-Length 无效"));
            }
            if (length > limits_.maxBodyBytes)
                return refuse(413, "Content Too Large", QStringLiteral("请求体%1字节，超过%2字节").arg(length).arg(limits_.maxBodyBytes));
            bodyLeft_ = length;
            if (bodyLeft_ == 0) requestDone();
        }
    }

    void upgrade(const QByteArray& raw, const QByteArray& header) {
        const QHostAddress client = guard_->proxies_.client(socket_->peerAddress(), field(header, "x-forwarded-for"));
        const QString who = LoginGuard::sourceOf(client);
        if (guard_->upgradeCheck_)
            if (const QString no = guard_->upgradeCheck_(raw, client); !no.isEmpty()) return refuse(403, "Forbidden", QStringLiteral("WebSocket: ") + no);
        const int most = limits_.maxConnections - limits_.reserve;
        if (book_->webSockets >= most)
            return refuse(503, "Service Unavailable", QStringLiteral("WebSocket 已有%1个，其余连接留给请求").arg(book_->webSockets));
        if (book_->webSocketsPer.value(who) >= limits_.webSocketsPerAddress)
            return refuse(503, "Service Unavailable", QStringLiteral("来自 %1 的 WebSocket 已有%2个").arg(who).arg(limits_.webSocketsPerAddress));
        webSocket_ = who;
        ++book_->webSockets;
        ++book_->webSocketsPer[who];
        upgrading_ = true;
        timer_.stop();
        socket_->setReadBufferSize(0); // as Qt's WebSocket reads it
        // Once the server has had the request: did its WebSocket server take the socket (and
        // drop what was connected to it), or did it stay an HTTP connection after all?
        QMetaObject::invokeMethod(this, [this] { settle(); }, Qt::QueuedConnection);
    }

    void settle() {
        upgrading_ = false;
        if (released_) return;
        if (reading_) { // still read as HTTP: bounded as before
            dropWebSocket();
            inRequest_ = false;
            bodyLeft_ = 0;
            timer_.start(limits_.idleMs);
            socket_->setReadBufferSize(limits_.maxHeaderBytes + limits_.maxBodyBytes + 64 * 1024);
            if (socket_->state() == QAbstractSocket::UnconnectedState) release();
            return;
        }
        done_ = true;
        connect(socket_, &QAbstractSocket::disconnected, this, [this] { release(); });
        if (socket_->state() == QAbstractSocket::UnconnectedState) release();
    }

    void requestDone() {
        inRequest_ = false;
        idleSince_.restart();
        timer_.start(limits_.idleMs);
    }

    void timedOut() {
        if (done_) return;
        if (inRequest_) return refuse(408, "Request Timeout", QStringLiteral("请求未在%1秒内发完").arg(limits_.requestMs / 1000));
        done_ = true;
        socket_->disconnectFromHost(); // idle: closed without a word
    }

    void refuse(int status, const char* reason, const QString& why) {
        done_ = true;
        timer_.stop();
        release(); // a refused client is counted apart while it is read out
        if (guard_) guard_->refuse(socket_, status, reason, why);
        else socket_->abort();
    }

    void dropWebSocket() {
        if (webSocket_.isEmpty()) return;
        --book_->webSockets;
        if (--book_->webSocketsPer[webSocket_] <= 0) book_->webSocketsPer.remove(webSocket_);
        webSocket_.clear();
    }

    void release() {
        if (released_) return;
        released_ = true;
        --book_->open;
        if (counted_ && --book_->perAddress[address_] <= 0) book_->perAddress.remove(address_);
        dropWebSocket();
        book_->live.removeOne(this);
    }

    QPointer<HttpGuard> guard_;
    std::shared_ptr<HttpGuard::Book> book_;
    const HttpLimits limits_;
    QTcpSocket* socket_;
    const QString address_;
    const bool counted_;
    QMetaObject::Connection reading_;
    QTimer timer_;
    QElapsedTimer idleSince_;
    QByteArray head_;
    qint64 bodyLeft_ = 0;
    QString webSocket_; // the client its WebSocket is counted against
    bool inRequest_ = false;
    bool upgrading_ = false;
    bool done_ = false;
    bool released_ = false;
};

// Ends a refused connection so that the client gets the answer. Closing with the client's
// bytes still unread makes TCP send a reset, and a client that has not read the answer yet
// may drop it and report a broken connection instead. So the answer is written, our side
// half-closed, and what the client still sends is read into a scratch buffer and dropped
// until it closes too, for a bounded time: none of it is kept.
class RefusedConnection : public QObject {
public:
    RefusedConnection(QTcpSocket* socket, const HttpLimits& limits, std::shared_ptr<HttpGuard::Book> book)
        : QObject(socket), socket_(socket), book_(std::move(book)) {
        ++book_->lingering;
        // What the HTTP server had read of a request is held for it while it waits for the
        // rest; it will never come now.
        if (socket->isTransactionStarted()) socket->rollbackTransaction();
        socket->setReadBufferSize(book_->scratch.size());
        connect(socket, &QIODevice::readyRead, this, [this] { drop(); });
        // Queued: a TLS socket says bytesWritten before it has handed the encrypted record
        // to the network, and shutting down then would lose the answer.
        connect(socket, &QIODevice::bytesWritten, this, [this] { halfClose(); }, Qt::QueuedConnection);
        if (auto* ssl = qobject_cast<QSslSocket*>(socket))
            connect(ssl, &QSslSocket::encryptedBytesWritten, this, [this] { halfClose(); }, Qt::QueuedConnection);
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(limits.lingerMs, this, [this] {
            socket_->abort();
            socket_->deleteLater();
        });
        drop();
        if (socket->state() != QAbstractSocket::ConnectedState) socket->deleteLater();
        else halfClose();
    }
    ~RefusedConnection() override { --book_->lingering; }

private:
    void drop() {
        while (socket_->bytesAvailable() > 0)
            if (socket_->read(book_->scratch.data(), book_->scratch.size()) <= 0) break;
    }

    void halfClose() {
        if (halfClosed_ || socket_->bytesToWrite() > 0) return;
        if (auto* ssl = qobject_cast<QSslSocket*>(socket_); ssl && (!ssl->isEncrypted() || ssl->encryptedBytesToWrite() > 0))
            return;
        halfClosed_ = true;
        ::shutdown(int(socket_->socketDescriptor()), SHUT_WR);
    }

    QTcpSocket* socket_;
    std::shared_ptr<HttpGuard::Book> book_;
    bool halfClosed_ = false;
};

QString RepeatedLines::pass(const QString& kind, const QString& line, qint64 nowMs) {
    auto it = seen_.find(kind);
    if (it != seen_.end() && nowMs - it->saidMs < quietMs_) {
        ++it->unsaid;
        return {};
    }
    QString said = line;
    if (it != seen_.end() && it->unsaid > 0) said += QStringLiteral(" (此前%1秒内另有%2次同样情况)").arg(quietMs_ / 1000).arg(it->unsaid);
    seen_.insert(kind, Seen{nowMs, 0, line});
    return said;
}

QStringList RepeatedLines::flush(qint64 nowMs) {
    QStringList out;
    for (auto it = seen_.begin(); it != seen_.end();) {
        if (nowMs - it->saidMs < quietMs_) {
            ++it;
            continue;
        }
        if (it->unsaid > 0) out << QStringLiteral("%1 (此后%2秒内另有%3次同样情况)").arg(it->line).arg(quietMs_ / 1000).arg(it->unsaid);
        it = seen_.erase(it);
    }
    return out;
}

HttpGuard::HttpGuard(HttpLimits limits, QObject* parent) : QTcpServer(parent), limits_(limits), book_(std::make_shared<Book>()) {
    linesTimer_.setInterval(2000);
    connect(&linesTimer_, &QTimer::timeout, this, [this] {
        for (const QString& line : lines_.flush(steadyMs())) emit refusedRequest(line);
        if (lines_.isEmpty()) linesTimer_.stop();
    });
    // What was only counted is said before the program ends, while the run log still writes.
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
            for (const QString& line : lines_.flush(std::numeric_limits<qint64>::max())) emit refusedRequest(line);
        });
}

HttpGuard::~HttpGuard() = default;

int HttpGuard::connections() const { return book_->open; }
int HttpGuard::webSockets() const { return book_->webSockets; }
int HttpGuard::lingering() const { return book_->lingering; }

void HttpGuard::useTls(const QByteArray& certificate, const QByteArray& key) {
    tlsCert_ = certificate;
    tlsKey_ = key;
}

bool HttpGuard::reclaimIdle(const QString& address) {
    GuardedConnection* oldest = nullptr;
    for (GuardedConnection* c : book_->live)
        if ((address.isEmpty() || c->address() == address) && c->idleFor(limits_.reclaimIdleMs) && (!oldest || c->idleMs() > oldest->idleMs()))
            oldest = c;
    if (!oldest) return false;
    oldest->reclaim();
    return true;
}

void HttpGuard::incomingConnection(qintptr fd) {
    QTcpSocket* socket = nullptr;
    if (!tlsCert_.isEmpty()) {
        auto* ssl = new QSslSocket(this);
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setLocalCertificateChain(QSslCertificate::fromData(tlsCert_, QSsl::Pem));
        QSslKey k(tlsKey_, QSsl::Rsa);
        if (k.isNull()) k = QSslKey(tlsKey_, QSsl::Ec);
        conf.setPrivateKey(k);
        conf.setProtocol(QSsl::TlsV1_2OrLater);
        ssl->setSslConfiguration(conf);
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
    }
    if (!socket->setSocketDescriptor(fd)) {
        delete socket;
        return;
    }
    if (auto* ssl = qobject_cast<QSslSocket*>(socket)) ssl->startServerEncryption();
    const QHostAddress peer = PlainAddress(socket->peerAddress());
    const QString address = LoginGuard::sourceOf(peer);
    // A trusted proxy carries everyone's connections: its own count would shut them all out.
    const bool counted = !proxies_.contains(peer);
    if (counted && book_->perAddress.value(address) >= limits_.perAddress && !reclaimIdle(address)) {
        refuse(socket, 503, "Service Unavailable", QStringLiteral("该地址已有%1个连接").arg(limits_.perAddress));
        return;
    }
    if (book_->open >= limits_.maxConnections && !reclaimIdle({})) {
        refuse(socket, 503, "Service Unavailable", QStringLiteral("已有%1个连接").arg(book_->open));
        return;
    }
    new GuardedConnection(*this, socket, address, counted);
    addPendingConnection(socket);
}

void HttpGuard::say(const QString& kind, const QString& line) {
    const QString said = lines_.pass(kind, line, steadyMs());
    if (!said.isEmpty()) emit refusedRequest(said);
    if (!lines_.isEmpty() && !linesTimer_.isActive()) linesTimer_.start();
}

void HttpGuard::refuse(QTcpSocket* socket, int status, const char* reason, const QString& why) {
    ++refused_;
    ++refusedBy_[status];
    // The HTTP server reads no more of this connection; what still comes is dropped.
    QObject::disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
    const QByteArray answer = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    socket->write(answer);
    const QString peer = PlainAddress(socket->peerAddress()).toString();
    say(peer + QLatin1Char('|') + QString::number(status), QStringLiteral("状态页拒绝 %1 的请求: %2 (%3)").arg(peer).arg(status).arg(why));
    if (book_->lingering >= limits_.maxLingering) {
        // So many being read out already: this one is cut off, its answer as far as it got.
        socket->flush();
        socket->abort();
        socket->deleteLater();
        return;
    }
    new RefusedConnection(socket, limits_, book_);
}

} // namespace dtu
