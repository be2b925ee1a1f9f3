#include "engines/link/mqttclient.h"

#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include "engines/link/socketwatcher.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <fcntl.h>
#include <poll.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcMqtt, "dtu.mqtt", QtInfoMsg)

namespace dtu {

namespace {
QByteArray utf8(const QString& s) { return s.toUtf8(); }

// Set only on this thread and only while mosquitto_new runs.
thread_local bool t_refuseSocketPair = false;

using ReadFunction = ssize_t (*)(int, void*, size_t);
constinit std::atomic<ReadFunction> g_nextRead{nullptr};

ReadFunction nextRead() {
    ReadFunction f = g_nextRead.load(std::memory_order_relaxed);
    if (!f) { // libc's read, or a sanitizer's in front of it
        f = reinterpret_cast<ReadFunction>(::dlsym(RTLD_NEXT, "read"));
        g_nextRead.store(f, std::memory_order_relaxed);
    }
    return f;
}

// libmosquitto reads a packet's first byte, then its length a byte at a time, then the rest:
// three or four reads a packet. While a plain session's packets are read, its socket's bytes
// are read here in bulk and handed to libmosquitto from memory. One buffer per thread, for
// one pass of handleRead, which goes on until the buffer is empty.
struct ReadAhead {
    int fd = -1;
    qsizetype at = 0, end = 0;
    // The socket's last read gave less than was asked: it held no more then. Once what was
    // read ahead is taken, another read would only say EAGAIN (level-triggered polling
    // tells of bytes that come later).
    bool drained = false;
    char data[16 * 1024];

    bool holdsBytes() const { return at < end; }
    bool emptied() const { return drained && at == end; }
    void reset(int socket) {
        fd = socket;
        at = end = 0;
        drained = false;
    }
    ssize_t read(void* buf, size_t count) {
        if (count == 0) return 0;
        if (at == end) {
            if (count >= sizeof data) { // a large payload straight in
                const ssize_t n = nextRead()(fd, buf, count);
                drained = n >= 0 && static_cast<size_t>(n) < count;
                return n;
            }
            const ssize_t n = nextRead()(fd, data, sizeof data);
            drained = n >= 0 && static_cast<size_t>(n) < sizeof data;
            if (n <= 0) return n; // errno as the socket left it: EAGAIN ends the pass
            at = 0;
            end = n;
        }
        const qsizetype k = std::min<qsizetype>(static_cast<qsizetype>(count), end - at);
        std::memcpy(buf, data + at, static_cast<size_t>(k));
        at += k;
        return k;
    }
};
// Made on the first plain read of a thread (the relay's): not 16 KiB in every thread.
ReadAhead* threadReadAhead() {
    thread_local std::unique_ptr<ReadAhead> mine;
    if (!mine) mine = std::make_unique<ReadAhead>();
    return mine.get();
}
thread_local ReadAhead* t_reading = nullptr; // set only around mosquitto_loop_read
} // namespace

} // namespace dtu

// The definition the dynamic linker hands libmosquitto (and everyone else): reads of the
// session whose packets are being read come from its read-ahead, all others pass through.
extern "C" ssize_t read(int fd, void* buf, size_t count) {
    dtu::ReadAhead* ahead = dtu::t_reading;
    if (ahead && fd == ahead->fd) return ahead->read(buf, count);
    return dtu::nextRead()(fd, buf, count);
}

// libmosquitto opens a socket pair in mosquitto_new and, with an external loop like ours,
// writes a wake-up byte into it for every outgoing packet and never reads it back: a busy
// session pins kernel memory. It treats a failed socketpair() as "no wake-ups" and works
// on. This definition is the one the dynamic linker hands libmosquitto, so the pair is
// refused exactly for the mosquitto_new on this thread and for nobody else.
extern "C" int socketpair(int domain, int type, int protocol, int sv[2]) __THROW {
    if (dtu::t_refuseSocketPair && domain == AF_UNIX) {
        errno = EMFILE;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_socketpair, domain, type, protocol, sv));
}

namespace dtu {

void MqttClient::libraryInit() {
    static const bool once = [] {
        mosquitto_lib_init();
        return true;
    }();
    (void)once;
}

QString MqttClient::libraryVersion() {
    int major = 0, minor = 0, rev = 0;
    mosquitto_lib_version(&major, &minor, &rev);
    return QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(rev);
}

QString MqttClient::configureTls(ssl_ctx_st* ctx) const {
    const auto failed = [](const QString& what) {
        const unsigned long e = ERR_get_error();
        const char* why = e ? ERR_reason_error_string(e) : nullptr;
        ERR_clear_error();
        return QStringLiteral("TLS: %1%2").arg(what, why ? QStringLiteral(": ") + QString::fromLatin1(why) : QString());
    };
    if (SSL_CTX_load_verify_locations(ctx, utf8(opts_.caFile).constData(), nullptr) != 1)
        return failed(QStringLiteral("cannot load the CA file %1").arg(opts_.caFile));
    if (!opts_.certFile.isEmpty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx, utf8(opts_.certFile).constData()) != 1)
            return failed(QStringLiteral("cannot load the certificate %1").arg(opts_.certFile));
        const QString key = opts_.keyFile.isEmpty() ? opts_.certFile : opts_.keyFile;
        if (SSL_CTX_use_PrivateKey_file(ctx, utf8(key).constData(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1)
            return failed(QStringLiteral("cannot use the key %1").arg(key));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    if (X509_VERIFY_PARAM_set1_host(param, utf8(opts_.tlsName).constData(), 0) != 1)
        return failed(QStringLiteral("cannot check the certificate against %1").arg(opts_.tlsName));
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return {};
}

QString MqttClient::errorText(int rc) {
    return rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(std::strerror(errno)) : QString::fromUtf8(mosquitto_strerror(rc));
}

QString MqttClient::failureText(int rc) const {
    const QString text = errorText(rc);
    return libraryError_.isEmpty() ? text : QStringLiteral("%1 (%2)").arg(text, libraryError_);
}

MqttClient::MqttClient(MqttOptions options, QObject* parent) : QObject(parent), opts_(std::move(options)) {
    libraryInit();
    t_refuseSocketPair = true;
    // An empty id is refused, and libmosquitto then closes descriptor 0 on its way out:
    // no id lets the broker pick one.
    const QByteArray clientId = utf8(opts_.clientId);
    m_ = mosquitto_new(clientId.isEmpty() ? nullptr : clientId.constData(), true, this);
    t_refuseSocketPair = false;
    if (!m_) {
        error_ = QStringLiteral("mosquitto_new: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }

    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1); // else Nagle meets delayed ACK: ~88 ms per QoS 1 round trip
    mosquitto_int_option(m_, MOSQ_OPT_SEND_MAXIMUM, opts_.sendMaximum);
    // Left to itself, libmosquitto writes a packet's acknowledgement before handing the packet
    // over, and the loopback send (the broker's side of it included) then delays every packet
    // on its way to the port. Told that it runs in "threaded" mode, it only queues what it
    // sends, and this client writes out the queue itself (writeQueued), after the hand-over.
    mosquitto_threaded_set(m_, true);
    if (!opts_.username.isEmpty())
        mosquitto_username_pw_set(m_, utf8(opts_.username).constData(),
                                  opts_.password.isEmpty() ? nullptr : utf8(opts_.password).constData());
    if (!opts_.willTopic.isEmpty())
        mosquitto_will_set(m_, utf8(opts_.willTopic).constData(), static_cast<int>(opts_.willPayload.size()),
                           opts_.willPayload.constData(), 1, opts_.willRetain);
    if (!opts_.caFile.isEmpty() && !opts_.tlsName.isEmpty()) {
        // libmosquitto checks the certificate against what it connects to, an address here.
        // The context is made whole here instead, the name checked by OpenSSL from the
        // handshake's first step (which may already run inside mosquitto_connect_async).
        // libmosquitto is not asked to add its defaults: its own check of the certificate
        // wants state it sets up only for contexts it makes itself, and fails the handshake
        // when the first TLS session of the process brings its own.
        sslCtx_ = SSL_CTX_new(TLS_client_method());
        error_ = sslCtx_ ? configureTls(sslCtx_) : QStringLiteral("TLS: %1").arg(QString::fromLatin1(ERR_reason_error_string(ERR_get_error())));
        if (error_.isEmpty()) {
            mosquitto_void_option(m_, MOSQ_OPT_SSL_CTX, sslCtx_);
            mosquitto_int_option(m_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
        }
    } else if (!opts_.caFile.isEmpty()) {
        const QByteArray ca = utf8(opts_.caFile), cert = utf8(opts_.certFile), key = utf8(opts_.keyFile);
        const int rc = mosquitto_tls_set(m_, ca.constData(), nullptr, cert.isEmpty() ? nullptr : cert.constData(),
                                         key.isEmpty() ? nullptr : key.constData(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            error_ = QStringLiteral("TLS: %1").arg(QString::fromUtf8(mosquitto_strerror(rc)));
    }
    // Only TLS failures say nothing through a return code; and once a log callback is set,
    // libmosquitto formats a line for every packet: kept for TLS until the login only.
    if (!opts_.caFile.isEmpty()) mosquitto_log_callback_set(m_, [](mosquitto*, void* self, int level, const char* text) {
        if (!(level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING))) return;
        qCDebug(lcMqtt) << "libmosquitto:" << text;
        // OpenSSL's reason is the words after its last colon ("certificate verify failed").
        const QString line = QString::fromUtf8(text);
        if (level & MOSQ_LOG_ERR) static_cast<MqttClient*>(self)->libraryError_ = line.mid(line.lastIndexOf(QLatin1Char(':')) + 1).trimmed();
    });
    mosquitto_connect_callback_set(m_, &MqttClient::onConnect);
    mosquitto_disconnect_callback_set(m_, &MqttClient::onDisconnect);
    mosquitto_message_callback_set(m_, &MqttClient::onMessage);
    mosquitto_publish_callback_set(m_, &MqttClient::onPublish);
}

MqttClient::~MqttClient() {
    delete readN_;
    delete writeN_;
    readN_ = writeN_ = nullptr;
    if (opts_.watcher && fd_ >= 0) opts_.watcher->unwatch(fd_, this);
    if (m_) mosquitto_destroy(m_);
    if (sslCtx_) SSL_CTX_free(sslCtx_); // libmosquitto does not free a context it was given
}

bool MqttClient::connectToBroker() {
    if (!m_) return false;
    if (!error_.isEmpty() && error_.startsWith(QLatin1String("TLS"))) return false;
    const int rc = mosquitto_connect_async(m_, utf8(opts_.host).constData(), opts_.port, opts_.keepAlive);
    if (rc != MOSQ_ERR_SUCCESS) {
        error_ = failureText(rc);
        syncSocket();
        return false;
    }
    error_.clear();
    disconnectSaid_ = false;
    syncSocket();
    return true;
}

void MqttClient::disconnectFromBroker() {
    if (!m_) return;
    mosquitto_disconnect(m_);
    writeQueued();
    syncSocket();
}

int MqttClient::publish(const QString& topic, const QByteArray& payload, int qos, bool retain) {
    if (!m_) return -MOSQ_ERR_INVAL;
    int mid = 0;
    int rc = mosquitto_publish(m_, &mid, utf8(topic).constData(), static_cast<int>(payload.size()),
                               payload.constData(), qos, retain);
    if (rc == MOSQ_ERR_SUCCESS) rc = writeQueued();
    syncSocket();
    return rc == MOSQ_ERR_SUCCESS ? mid : -rc;
}

int MqttClient::subscribe(const QStringList& topics, int qos) {
    if (!m_ || topics.isEmpty()) return -MOSQ_ERR_INVAL;
    std::vector<QByteArray> bytes;
    std::vector<char*> names;
    bytes.reserve(static_cast<std::size_t>(topics.size()));
    for (const QString& t : topics) names.push_back(bytes.emplace_back(utf8(t)).data());
    int mid = 0;
    int rc = mosquitto_subscribe_multiple(m_, &mid, static_cast<int>(names.size()), names.data(), qos, 0, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = writeQueued();
    syncSocket();
    return rc == MOSQ_ERR_SUCCESS ? mid : -rc;
}

void MqttClient::misc() {
    if (!m_ || fd_ < 0) return;
    mosquitto_loop_misc(m_);
    writeQueued();
    syncSocket();
}

bool MqttClient::handshakeDead() {
    // A TLS handshake on a connection that was refused or reset is tried again and again,
    // each try reported as fine: the socket stays readable and the thread would spin until
    // the connect timeout. A handshake has brought no packet yet, so nothing is lost here.
    if (connected_ || fd_ < 0 || opts_.caFile.isEmpty()) return false;
    SSL* ssl = static_cast<SSL*>(mosquitto_ssl_get(m_));
    pollfd p{fd_, 0, 0};
    if (!ssl || !SSL_in_init(ssl) || ::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLHUP | POLLERR))) return false;
    libraryError_ = QStringLiteral("TLS handshake: connection refused or reset");
    dead_ = true;
    syncSocket(); // no longer watched; libmosquitto closes it with the client
    onDisconnect(m_, this, MOSQ_ERR_CONN_LOST);
    return true;
}

void MqttClient::handleRead() {
    if (handshakeDead()) return;
    // libmosquitto reads about one packet per call; go on while the socket has bytes.
    const bool tls = !opts_.caFile.isEmpty();
    QPointer<MqttClient> self(this);
    // Each QoS 1 packet read is acknowledged at once, and on loopback each send also delivers
    // the segment to the broker, in this thread. A burst (a third acknowledgement in one
    // pass) corks the socket so the rest leave together when the pass ends. A QoS 0 burst
    // has nothing to send: corking it would only cost two system calls a pass.
    int corked = -1;
    int writes = 0;
    ReadAhead* ahead = tls ? nullptr : threadReadAhead();
    if (ahead) ahead->reset(fd_);
    auto uncork = [&corked, this] {
        if (corked < 0) return;
        if (m_ && mosquitto_socket(m_) == corked) {
            const int off = 0;
            ::setsockopt(corked, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        }
        corked = -1;
    };
    // Bytes already read ahead are not seen by the socket's notifier: they are all taken.
    for (int i = 0; fd_ >= 0 && (i < 256 || (ahead && ahead->holdsBytes())); ++i) {
        errno = 0;
        reading_ = true;
        t_reading = ahead;
        const int rc = mosquitto_loop_read(m_, 1);
        t_reading = nullptr;
        const int readErrno = errno;
        reading_ = false;
        // Outside libmosquitto now: hand each packet over at once, before asking the socket
        // for more, so a packet is not held for the read that finds the socket empty.
        if (!events_.empty()) {
            flush();
            if (!self) return; // a handler destroyed us
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            uncork();
            lostUnsaid(rc);
            flush();
            if (!self) return;
            break;
        }
        if (fd_ < 0) break;
        if (mosquitto_want_write(m_)) { // the acknowledgement, now that the packet is handed over
            if (++writes == 3 && corked < 0) {
                const int on = 1;
                if (::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0) corked = fd_;
            }
            writeQueued();
        }
        // libmosquitto stops at EAGAIN and leaves errno so: the socket is drained, and the
        // kernel need not be asked once more per packet. TLS may hold bytes of its own.
        if (readErrno == EAGAIN || readErrno == EWOULDBLOCK) {
            SSL* ssl = tls ? static_cast<SSL*>(mosquitto_ssl_get(m_)) : nullptr;
            if (!ssl || SSL_has_pending(ssl) != 1) break;
        }
        // A pass of a packet or two is a DTU's exchange: the short read took all there was.
        // In a flood more has come while these were handled, and reading on finds it.
        if (ahead && ahead->emptied() && i < 2) break;
        if (mosquitto_socket(m_) != fd_) break;
    }
    uncork();
    syncSocket();
}

int MqttClient::writeQueued() {
    // Not without a socket: libmosquitto would report that as a lost connection. A socket
    // that takes no more leaves the rest to the write notifier (syncSocket).
    if (!m_ || mosquitto_socket(m_) < 0 || !mosquitto_want_write(m_)) return MOSQ_ERR_SUCCESS;
    return mosquitto_loop_write(m_, 1);
}

void MqttClient::handleWrite() {
    if (handshakeDead()) return;
    const int rc = mosquitto_loop_write(m_, 1);
    if (rc != MOSQ_ERR_SUCCESS) lostUnsaid(rc);
    syncSocket();
}

void MqttClient::syncSocket() {
    const int s = m_ && !dead_ ? mosquitto_socket(m_) : -1;
    if (opts_.watcher) {
        const bool wantWrite = s >= 0 && mosquitto_want_write(m_);
        if (s != fd_) {
            if (fd_ >= 0) opts_.watcher->unwatch(fd_, this);
            fd_ = s;
            // A connect in progress wants writing at once: said with the add, not after it.
            if (fd_ >= 0) opts_.watcher->watch(fd_, this, [this] { handleRead(); }, [this] { handleWrite(); }, wantWrite);
        } else if (fd_ >= 0) {
            opts_.watcher->setWriteWanted(fd_, this, wantWrite);
        }
        return;
    }
    if (s != fd_) {
        dropNotifiers();
        fd_ = s;
        if (fd_ >= 0) {
            readN_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
            connect(readN_, &QSocketNotifier::activated, this, &MqttClient::handleRead);
            writeN_ = new QSocketNotifier(fd_, QSocketNotifier::Write, this);
            connect(writeN_, &QSocketNotifier::activated, this, &MqttClient::handleWrite);
        }
    }
    if (writeN_) writeN_->setEnabled(mosquitto_want_write(m_));
}

void MqttClient::dropNotifiers() {
    // May run inside a notifier's own signal: disable now, delete from the event loop.
    for (QSocketNotifier* n : {readN_, writeN_}) {
        if (!n) continue;
        n->setEnabled(false);
        n->deleteLater();
    }
    readN_ = writeN_ = nullptr;
}

void MqttClient::post(Event e) {
    events_.push_back(std::move(e));
    if (!flushScheduled_ && !reading_) {
        flushScheduled_ = true;
        QMetaObject::invokeMethod(this, &MqttClient::flush, Qt::QueuedConnection);
    }
}

void MqttClient::flush() {
    flushScheduled_ = false;
    std::vector<Event> batch;
    batch.swap(events_);
    QPointer<MqttClient> self(this);
    for (Event& e : batch) {
        if (!self) return; // a handler destroyed us
        switch (e.kind) {
        case Event::Connect:
            if (listener_) listener_->sessionConnected(*this, e.code);
            if (self) emit connected(e.code);
            break;
        case Event::Disconnect:
            if (listener_) listener_->sessionDisconnected(*this, e.code);
            if (self) emit disconnected(e.code);
            break;
        case Event::Message:
            if (listener_) listener_->sessionMessage(*this, e.topic, e.payload, e.retained);
            if (self) emit messageReceived(e.topic, e.payload, e.retained);
            break;
        case Event::Publish:
            if (listener_) listener_->sessionPublished(*this, e.code);
            if (self) emit published(e.code);
            break;
        }
    }
    if (!self) return;
    batch.clear(); // its room serves the next packets: no allocation per packet
    if (events_.empty()) events_.swap(batch);
}

void MqttClient::onConnect(mosquitto* m, void* self, int rc) {
    auto* c = static_cast<MqttClient*>(self);
    c->connected_ = rc == 0;
    if (c->connected_) mosquitto_log_callback_set(m, nullptr);
    c->post({Event::Connect, rc, {}, {}});
}

void MqttClient::lostUnsaid(int rc) {
    // A handshake that fails closes the socket without a word from libmosquitto: say it, or
    // the session would wait for its connect timeout and be reported as not answering.
    if (mosquitto_socket(m_) >= 0 || disconnectSaid_) return;
    onDisconnect(m_, this, rc);
}

void MqttClient::onDisconnect(mosquitto*, void* self, int rc) {
    auto* c = static_cast<MqttClient*>(self);
    c->connected_ = false;
    c->disconnectSaid_ = true;
    c->post({Event::Disconnect, rc, {}, {}});
}

void MqttClient::onMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* c = static_cast<MqttClient*>(self);
    const char* topic = m->topic ? m->topic : "";
    if (c->lastTopicRaw_.isNull() || c->lastTopicRaw_ != topic) {
        c->lastTopicRaw_ = QByteArray(topic);
        c->lastTopic_ = QString::fromUtf8(c->lastTopicRaw_);
    }
    c->post({Event::Message, m->mid, c->lastTopic_, QByteArray(static_cast<const char*>(m->payload), m->payloadlen), m->retain});
}

void MqttClient::onPublish(mosquitto*, void* self, int mid) {
    static_cast<MqttClient*>(self)->post({Event::Publish, mid, {}, {}});
}

} // namespace dtu
