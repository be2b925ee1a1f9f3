/*
 * Runs one libmosquitto session (MqttClient) per opened DTU against a list of broker endpoints.
 * OpenDtu queues an id, and pump() starts logins once some endpoint has an address, with at most
 * cfg_.maxPending logins under way at once. Each client reports back through the Listener
 * callbacks: onConnected, onDisconnected, onMessage and onPublished update the per-DTU record and
 * emit the engine's signals. A failed login or a lost session moves the DTU to the next endpoint
 * and arms a jittered backoff retry. Packets sent between sessions, or left unacknowledged when a
 * session drops, are held in resend, bounded in count and bytes, and published again at the next
 * login. A one-second tick drives keep-alive work, login timeouts and heartbeats, and collects the
 * results of background name look-ups.
 */
#include "engines/link/mqttengine.h"

#include "core/codec.h"
#include "engines/link/mqttclient.h"

#include <QHostAddress>
#include <QHostInfo>
#include <netdb.h>
#include <sys/socket.h>
#include <thread>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <algorithm>
#ifdef __GLIBC__
#include <malloc.h>
#endif

Q_DECLARE_LOGGING_CATEGORY(lcMqtt)

namespace dtu {

namespace {
constexpr int kBaseRetryMs = 1000;
constexpr int kLookupAgainMs = 5000;      // a failed connection looks the name up again, at most this often
constexpr int kLookupRetryMs = 5000;      // a name that does not resolve: 5 s, 10 s, 20 s ...
constexpr int kLookupRetryMaxMs = 300000; // ... up to 5 minutes
constexpr int kMaxRetryMs = 60000;
constexpr int kQuickDropMs = 5000;   // a drop this soon after login looks like a takeover
constexpr int kStableMs = 30000;     // up this long: the session is ours again
// Once quickDrops reaches this count, scheduleRetry stops backing off and waits a flat
// kMaxRetryMs.
constexpr int kTakeoverDrops = 3;
// A login still pending this long after startConnect is dropped by tick(), and the DTU tries the
// next endpoint.
constexpr int kConnectTimeoutMs = 15000;
// A payload of 1 MiB or more makes onMessage schedule trimAfterLargePacket.
constexpr qsizetype kLargePayload = 1 << 20;
} // namespace

// The endpoint list is fixed from here on, so the endpoint indices kept in Dtu records and
// captured by lookUp's callbacks stay valid.
MqttLinkEngine::MqttLinkEngine(LinkConfig config, QObject* parent) : ILinkEngine(parent), cfg_(std::move(config)) {
    MqttClient::libraryInit();
    auto add = [this](const QString& host, int port) {
        endpoints_.emplace_back();
        endpoints_.back().host = host;
        endpoints_.back().port = port;
    };
    for (const BrokerEndpoint& e : BrokerEndpoints(cfg_.host, cfg_.port)) add(e.host, e.port);
    // Guarantees at least one endpoint, because AddDtu and moveOn take a value modulo
    // endpoints_.size().
    if (endpoints_.empty()) add(QStringLiteral("127.0.0.1"), cfg_.port);
    clock_.start();
    tick_.setInterval(1000);
    connect(&tick_, &QTimer::timeout, this, &MqttLinkEngine::tick);
    tick_.start();
}

// Retry timers and live clients are deleted here and now rather than by deleteLater, since no
// event loop turn may follow.
MqttLinkEngine::~MqttLinkEngine() {
    for (auto& d : dtus_) {
        delete d->retry;
        d->retry = nullptr;
        delete d->client.data();
    }
    // Sessions waiting for deleteLater leave the shared watcher before it goes.
    qDeleteAll(findChildren<MqttClient*>(QString(), Qt::FindDirectChildrenOnly));
}

// Doubles baseMs per attempt, then caps and jitters it. Example: attempt 4 with base 1000 gives
// 1000<<3 = 8000, and jitter 0 gives 6000. Attempt 7 gives 64000, capped to 60000, so the result
// falls between 45000 and 75000. The clamp of the shift to 20 keeps the 64-bit shift bounded, and
// the jitter can take the result up to 25% above capMs.
int MqttLinkEngine::backoffMs(int attempt, int baseMs, int capMs, double jitter01) {
    const int shift = std::clamp(attempt - 1, 0, 20);
    const qint64 raw = std::min<qint64>(static_cast<qint64>(baseMs) << shift, capMs);
    return static_cast<int>(raw * (0.75 + 0.5 * jitter01));
}

// Builds prefix/id/leaf. For example, prefix "dtu", id "A1" and leaf "up" give "dtu/A1/up".
QString MqttLinkEngine::topic(const QString& id, const char* leaf) const {
    return cfg_.topicPrefix + QLatin1Char('/') + id + QLatin1Char('/') + QLatin1String(leaf);
}

MqttLinkEngine::Dtu* MqttLinkEngine::find(const QString& id) {
    auto it = dtus_.find(id);
    return it == dtus_.end() ? nullptr : it->get();
}

void MqttLinkEngine::ClearDtus() {
    // A copy is needed, because RemoveDtu erases from order_ while the loop runs.
    const auto ids = order_;
    for (const QString& id : ids) RemoveDtu(id);
}

int MqttLinkEngine::AddDtu(const QString& id, const QString& password) {
    // Registering an existing id only changes its password, which the next login uses. Any current
    // session is left as it is.
    if (Dtu* d = find(id)) {
        d->password = password;
        return 0;
    }
    auto d = std::make_shared<Dtu>();
    d->id = id;
    d->password = password;
    // A cluster's nodes share the DTUs from the start; a lost node's move to the others.
    d->endpoint = static_cast<int>(order_.size() % endpoints_.size());
    // tick() uses phase to stagger each session's keep-alive work across ticks.
    d->phase = static_cast<int>(order_.size() % 997);
    dtus_.insert(id, d);
    order_.push_back(id);
    return 0;
}

int MqttLinkEngine::RemoveDtu(const QString& id) {
    // CloseDtu fails only for an unknown id, so find() below always returns a record.
    if (CloseDtu(id) != 0) return SendNotRegistered;
    Dtu* d = find(id);
    delete d->retry;
    d->retry = nullptr;
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    dtus_.remove(id);
    return 0;
}

QString MqttLinkEngine::GetDtuId(int index) {
    // Out-of-range indices yield an empty string.
    if (index < 0 || index >= GetDtuCount()) return {};
    return order_[static_cast<size_t>(index)];
}

int MqttLinkEngine::OpenDtu(const QString& id) {
    Dtu* d = find(id);
    if (!d) return SendNotRegistered;
    d->opened = true;
    // A DTU that is online, logging in, queued or waiting on its retry timer already has an
    // attempt under way, and opening it again starts nothing new.
    if (d->online || d->pendingConnect || d->queued || (d->retry && d->retry->isActive())) return 0;
    // The id becomes a topic level in topic(). A '+' or '#' would act as a wildcard, a '/' would
    // add a level, and whitespace is also refused.
    static const QRegularExpression bad(QStringLiteral("[#+/\\s]"));
    if (id.contains(bad) || id.isEmpty()) {
        emit engineLog(QStringLiteral("DTU %1 的ID含有MQTT主题不允许的字符，无法上线").arg(id));
        return -1;
    }
    // The queued flag tells pump() that this queue entry is still wanted. dropSession clears the
    // flag, so the entry goes stale.
    d->queued = true;
    connectQueue_.push_back(id);
    pump();
    return 0;
}

int MqttLinkEngine::CloseDtu(const QString& id) {
    Dtu* d = find(id);
    if (!d) return SendNotRegistered;
    d->opened = false;
    // With sessionSeen cleared, SendData refuses to hold data for this DTU until its field logs in
    // again.
    d->sessionSeen = false;
    dropSession(*d, true);
    d->resend.clear(); // closed by the operator: nothing is owed to the field any more
    d->resendBytes = 0;
    d->droppedAway = 0;
    return 0;
}

bool MqttLinkEngine::IsOnline(const QString& id) {
    const Dtu* d = find(id);
    return d && d->online;
}

// Copies the raw counters only. Text forms are built by makeTexts, and only in GetDtuInfo.
DtuInfo MqttLinkEngine::figures(const Dtu& d) {
    DtuInfo info;
    info.sent = d.sent;
    info.received = d.received;
    info.acknowledged = d.acknowledged;
    info.dropped = d.dropped;
    info.loginMs = d.loginMs;
    info.updateMs = d.updateMs;
    return info;
}

DtuInfo MqttLinkEngine::GetDtuInfo(const QString& id) {
    DtuInfo info;
    if (const Dtu* d = find(id)) {
        info = figures(*d);
        info.makeTexts();
    }
    return info;
}

std::vector<DtuState> MqttLinkEngine::GetDtuFigures(const QStringList& ids) {
    std::vector<DtuState> out;
    out.reserve(static_cast<std::size_t>(ids.size()));
    for (const QString& id : ids) {
        const Dtu* d = find(id);
        // The output stays parallel to ids: an unknown id gets a default-constructed DtuState in
        // its slot.
        out.push_back(d ? DtuState{d->online, figures(*d)} : DtuState{});
    }
    return out;
}

int MqttLinkEngine::SendData(const QString& id, const QByteArray& data) {
    Dtu* d = find(id);
    if (!d) return SendNotRegistered;
    if (!d->online || !d->client || !d->client->isConnected()) {
        // Between two sessions of an opened DTU: held for the next, in order. One closed, or
        // whose field never came, is offline for good.
        if (!d->opened || !d->sessionSeen) return SendNotOnline;
        d->resend.push_back(data);
        d->resendBytes += data.size();
        ++d->sent;
        boundHeld(*d);
        return SendHeld;
    }
    // In-flight QoS 1 packets are capped at cfg_.maxQueued, so a stalled broker makes senders see
    // SendQueueFull instead of memory growing.
    if (static_cast<int>(d->inFlight.size()) >= cfg_.maxQueued) return SendQueueFull; // the link is not draining
    const int mid = d->client->publish(topic(id, "down"), data, 1);
    if (mid < 0) {
        // A publish that fails because the session has just gone is reported as offline, not as a
        // failure.
        if (!d->client->isConnected()) return SendNotOnline;
        if (-mid != d->lastPublishError) // once per kind of failure, not once per packet
            emit engineLog(QStringLiteral("发送到DTU %1 失败 (%2 字节): %3").arg(id).arg(data.size()).arg(MqttClient::errorText(-mid)));
        d->lastPublishError = -mid;
        return SendFailed;
    }
    d->lastPublishError = 0;
    // The data is kept with its message id until onPublished sees the PUBACK, or until goOffline
    // moves it to resend.
    d->inFlight.push_back({mid, data});
    ++d->sent;
    return mid;
}

qint64 MqttLinkEngine::OwedPackets(bool inFlightOnly) {
    qint64 owed = 0;
    for (const auto& d : dtus_) {
        if (!inFlightOnly) owed += d->resend.size();
        // With inFlightOnly, only online DTUs' unacknowledged packets count, because an offline
        // DTU's in-flight list has already been moved to resend by goOffline.
        if (!inFlightOnly || d->online) owed += d->inFlight.size();
    }
    return owed;
}

QString MqttLinkEngine::GetVersion() {
    return QStringLiteral("VDTUX MQTT link engine 1.0 (MQTT 3.1.1, libmosquitto %1) %2:%3")
        .arg(MqttClient::libraryVersion(), cfg_.host)
        .arg(cfg_.port);
}

void MqttLinkEngine::trimAfterLargePacket() {
    // A packet of megabytes passes through several copies (payload, hex text, bytes);
    // once they are freed, hand the memory back, or months of rare big packets would
    // leave the heap at its high-water mark.
    if (trimScheduled_) return;
    trimScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        trimScheduled_ = false;
#ifdef __GLIBC__
        ::malloc_trim(0);
#endif
    });
}

// Starts resolution for every endpoint. The answer is true once any endpoint has an address. Name
// look-ups are asynchronous, so the first call usually returns false, and lookUp's callback calls
// pump() again.
bool MqttLinkEngine::brokerAddressReady() {
    for (int i = 0; i < static_cast<int>(endpoints_.size()); ++i) resolve(i);
    return usableEndpoint(0) >= 0;
}

void MqttLinkEngine::resolve(int i) {
    Endpoint& e = endpoints_[static_cast<std::size_t>(i)];
    if (!e.address.isEmpty() || e.resolving) return;
    // Looked up off this thread even for TLS, whose certificate is checked against the name.
    if (!QHostAddress(e.host).isNull()) {
        e.address = e.host;
        return;
    }
    lookUp(i);
}

void MqttLinkEngine::resolveAgain(int i) {
    Endpoint& e = endpoints_[static_cast<std::size_t>(i)];
    // Only names that resolved before are looked up again, and only when no look-up is running and
    // no result is waiting.
    if (!QHostAddress(e.host).isNull() || e.resolving || e.fresh || e.address.isEmpty()) return;
    // Thousands of sessions fail together when a broker moves: one look-up serves them all.
    if (e.lastLookup.isValid() && e.lastLookup.elapsed() < kLookupAgainMs) return;
    e.lastLookup.start();
    // The thread holds its own reference to Fresh, so the shared result stays valid however long
    // getaddrinfo takes.
    e.fresh = std::make_shared<Endpoint::Fresh>();
    std::thread([fresh = e.fresh, name = e.host.toStdString()] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
        QString address, error;
        if (rc != 0) {
            error = QString::fromLocal8Bit(::gai_strerror(rc));
        } else {
            for (const addrinfo* a = found; a; a = a->ai_next) {
                const QHostAddress h(a->ai_addr);
                // Takes the first address found, then replaces it with the first IPv4 one and
                // stops. For example, a list of v6, v4a, v4b yields v4a.
                if (address.isEmpty() || h.protocol() == QAbstractSocket::IPv4Protocol) address = h.toString();
                if (h.protocol() == QAbstractSocket::IPv4Protocol) break;
            }
            ::freeaddrinfo(found);
        }
        // takeFreshAddresses reads these fields under the same mutex, and only once done is set.
        std::lock_guard lock(fresh->mutex);
        fresh->address = address;
        fresh->error = error;
        fresh->done = true;
    }).detach();
}

// Polled from tick(). Unfinished look-ups are skipped, and a finished one is released so that
// resolveAgain can start another. A changed address is used only by logins started after this.
void MqttLinkEngine::takeFreshAddresses() {
    for (Endpoint& e : endpoints_) {
        if (!e.fresh) continue;
        QString address, error;
        {
            std::lock_guard lock(e.fresh->mutex);
            // The continue leaves the block, and the lock_guard releases the mutex on the way out.
            if (!e.fresh->done) continue;
            address = e.fresh->address;
            error = e.fresh->error;
        }
        e.fresh.reset();
        if (address.isEmpty()) { // the address we had is kept: the name server may be the one away
            qCInfo(lcMqtt).noquote() << "broker name" << e.host << "does not resolve again:" << error;
            continue;
        }
        if (address != e.address) {
            emit engineLog(QStringLiteral("中心地址 %1 已从 %2 变为 %3").arg(e.host, e.address, address));
            e.address = address;
        }
    }
}

void MqttLinkEngine::lookUp(int i) {
    Endpoint& e = endpoints_[static_cast<std::size_t>(i)];
    e.resolving = true;
    // The callback runs on this object's thread. It captures the endpoint index, which stays valid
    // because endpoints_ is fixed after construction.
    QHostInfo::lookupHost(e.host, this, [this, i](const QHostInfo& info) {
        Endpoint& e = endpoints_[static_cast<std::size_t>(i)];
        e.resolving = false;
        const auto addresses = info.addresses();
        if (info.error() != QHostInfo::NoError || addresses.isEmpty()) {
            ++e.lookupFailures;
            // The delay doubles per failure from 5 s. Failure 1 gives 5000 ms, failure 3 gives
            // 20000 ms, and failure 7 would give 320000 ms but is capped to 300000.
            const int delay = std::min(kLookupRetryMs << std::min(e.lookupFailures - 1, 10), kLookupRetryMaxMs);
            // A name that never resolves is told at the 1st, 2nd, 4th, 8th ... failure, not every time.
            if ((e.lookupFailures & (e.lookupFailures - 1)) == 0) {
                qCWarning(lcMqtt).noquote() << "broker name" << e.host << "does not resolve:" << info.errorString();
                emit engineLog(QStringLiteral("无法解析中心地址 %1: %2 (第%3次)，%4秒后重试")
                                   .arg(e.host, info.errorString())
                                   .arg(e.lookupFailures)
                                   .arg(delay / 1000));
            }
            QTimer::singleShot(delay, this, [this, i] {
                resolve(i);
                pump();
            });
            return;
        }
        // Prefers the first IPv4 address and otherwise falls back to the first address returned.
        QHostAddress pick = addresses.first();
        for (const QHostAddress& a : addresses)
            if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                pick = a;
                break;
            }
        e.address = pick.toString();
        if (e.lookupFailures > 0) emit engineLog(QStringLiteral("中心地址 %1 已解析为 %2").arg(e.host, e.address));
        e.lookupFailures = 0;
        qCInfo(lcMqtt).noquote() << "broker" << e.host << "is" << e.address;
        pump();
    });
}

QString MqttLinkEngine::brokerOf(const QString& id) const {
    const auto it = dtus_.constFind(id);
    // Returns an empty string for an unknown or offline DTU.
    if (it == dtus_.constEnd() || !(*it)->online) return {};
    const Endpoint& e = endpoints_[static_cast<std::size_t>((*it)->endpoint)];
    return e.host + QLatin1Char(':') + QString::number(e.port);
}

// Searches circularly from `from` for an endpoint with an address. For example, with n = 3 and
// from = 2, it checks 2, 0 and then 1, and returns -1 if none has one.
int MqttLinkEngine::usableEndpoint(int from) const {
    const int n = static_cast<int>(endpoints_.size());
    for (int k = 0; k < n; ++k) {
        const int i = (from + k) % n;
        if (!endpoints_[static_cast<std::size_t>(i)].address.isEmpty()) return i;
    }
    return -1;
}

void MqttLinkEngine::moveOn(Dtu& d) {
    // With a single endpoint there is nowhere else to go, and the index stays put.
    if (endpoints_.size() < 2) return;
    d.endpoint = (d.endpoint + 1) % static_cast<int>(endpoints_.size());
    const Endpoint& e = endpoints_[static_cast<std::size_t>(d.endpoint)];
    qCInfo(lcMqtt).noquote() << d.id << "tries the next broker," << e.host + QLatin1Char(':') + QString::number(e.port);
}

void MqttLinkEngine::pump() {
    if (connectQueue_.empty() || !brokerAddressReady()) return;
    // pending_ counts logins awaiting CONNACK, so at most cfg_.maxPending run at once. The rest
    // stay queued for the next pump() call, which leavePending's callers make.
    while (pending_ < cfg_.maxPending && !connectQueue_.empty()) {
        const QString id = connectQueue_.front();
        connectQueue_.pop_front();
        Dtu* d = find(id);
        // Skips stale entries whose DTU was removed or whose queued flag dropSession cleared. A
        // closed DTU leaves the queue without connecting.
        if (!d || !d->queued) continue;
        d->queued = false;
        if (d->opened) startConnect(*d);
    }
}

void MqttLinkEngine::startConnect(Dtu& d) {
    if (d.client) { // a stale session from an earlier attempt
        // With the listener cleared, late events from the old session cannot reach this engine.
        d.client->setListener(nullptr);
        d.client->deleteLater();
        d.client = nullptr;
    }
    const int use = usableEndpoint(d.endpoint);
    if (use < 0) { // every name failed to resolve so far: wait for a lookup
        scheduleRetry(d);
        return;
    }
    d.endpoint = use;
    const Endpoint& endpoint = endpoints_[static_cast<std::size_t>(use)];
    MqttOptions o;
    if (watcher_.isValid()) o.watcher = &watcher_;
    o.host = endpoint.address;
    o.port = endpoint.port;
    // username carries the DTU id. The session* callbacks use it to find the Dtu record.
    o.clientId = cfg_.clientPrefix + d.id;
    o.username = d.id;
    o.password = d.password;
    o.keepAlive = cfg_.keepAlive;
    o.willTopic = topic(d.id, "console");
    // The broker publishes this will on the console topic if the session ends without a clean
    // disconnect.
    o.willPayload = "offline";
    o.caFile = cfg_.caFile;
    o.certFile = cfg_.certFile;
    o.keyFile = cfg_.keyFile;
    // The session connects to the resolved address, so with TLS the certificate must still be
    // checked against the configured name. A literal IP host gets no tlsName.
    if (!o.caFile.isEmpty() && QHostAddress(endpoint.host).isNull()) o.tlsName = endpoint.host;
    auto* c = new MqttClient(o, this);
    d.client = c;
    c->setListener(this);
    if (!c->connectToBroker()) {
        qCDebug(lcMqtt).noquote() << "login of" << d.id << "could not start:" << c->errorString();
        // centerDown returns true only when it has just logged the outage itself. Otherwise a
        // start failure is logged on the DTU's first attempt only, and never while the center is
        // known to be down.
        if (!centerDown(d, c->errorString()) && d.attempt == 0 && !c->errorString().isEmpty() && !centerDown_)
            emit engineLog(QStringLiteral("DTU %1 连接中心 %2:%3 失败: %4").arg(d.id, endpoint.host).arg(endpoint.port).arg(c->errorString()));
        moveOn(d);
        scheduleRetry(d);
        return;
    }
    d.pendingConnect = true;
    d.upSince.start(); // doubles as the connect timer until login
    ++pending_;
}

// Moves every unacknowledged packet onto resend for the next session, then bounds the held data.
// The return value is true only on an online-to-offline change, which keeps online_ equal to the
// number of online DTUs.
bool MqttLinkEngine::goOffline(Dtu& d) {
    // Their acknowledgements will not come on a new session: they are sent again on it.
    for (Dtu::Unacked& u : d.inFlight) {
        d.resendBytes += u.data.size();
        d.resend.push_back(std::move(u.data));
    }
    d.inFlight.clear();
    boundHeld(d);
    // A PUBACK for the old heartbeat will not come, so beatMid is reset. Without this, tick()
    // would never send another heartbeat.
    d.beatMid = -1;
    if (!d.online) return false;
    d.online = false;
    --online_;
    return true;
}

bool MqttLinkEngine::centerDown(const Dtu& d, const QString& cause) {
    // Declares an outage only once, and only while no DTU is online. The return value tells the
    // caller whether the log line has already been written.
    if (centerDown_ || online_ > 0) return false;
    centerDown_ = true;
    downSince_.start();
    const Endpoint& e = endpoints_[static_cast<std::size_t>(d.endpoint)];
    emit engineLog(QStringLiteral("与中心 %1:%2 的连接中断，所有DTU离线: %3").arg(e.host).arg(e.port).arg(cause));
    return true;
}

void MqttLinkEngine::leavePending(Dtu& d) {
    // Safe to call repeatedly: pending_ drops only on the first call after a login starts.
    if (!d.pendingConnect) return;
    d.pendingConnect = false;
    --pending_;
}

void MqttLinkEngine::scheduleRetry(Dtu& d) {
    if (!d.opened) return;
    ++d.attempt;
    // After repeated quick drops, a flat 60 s retry avoids fighting another session that uses the
    // same id.
    const int delay = d.quickDrops >= kTakeoverDrops
                          ? kMaxRetryMs
                          : backoffMs(d.attempt, kBaseRetryMs, kMaxRetryMs, QRandomGenerator::global()->generateDouble());
    if (!d.retry) {
        d.retry = new QTimer(this);
        d.retry->setSingleShot(true);
        const QString id = d.id;
        // The lambda captures the id rather than the record, so a DTU removed meanwhile is simply
        // not found.
        connect(d.retry, &QTimer::timeout, this, [this, id] {
            Dtu* x = find(id);
            if (!x || !x->opened || x->online || x->pendingConnect || x->queued) return;
            x->queued = true;
            connectQueue_.push_back(id);
            pump();
        });
    }
    // Starting an active timer restarts it with the new delay.
    d.retry->start(delay);
}

void MqttLinkEngine::dropSession(Dtu& d, bool graceful) {
    if (d.retry) d.retry->stop();
    d.queued = false;
    leavePending(d);
    // Held and in-flight data survive the drop and are resent if the DTU is opened again. CloseDtu
    // clears them afterwards.
    goOffline(d);
    MqttClient* c = d.client.data();
    d.client = nullptr;
    if (!c) return;
    c->setListener(nullptr); // given up: none of its events reach us any more
    if (graceful && c->isConnected()) {
        // A clean disconnect fires no will: say offline ourselves first.
        c->publish(topic(d.id, "console"), "offline", 1, true);
        c->disconnectFromBroker();
        // The session is deleted when its disconnect is reported, or after 3 s at the latest if
        // the broker never answers.
        connect(c, &MqttClient::disconnected, c, &QObject::deleteLater);
        QTimer::singleShot(3000, c, &QObject::deleteLater);
    } else {
        c->deleteLater();
    }
    // Leaving a pending login may have freed a slot for a queued DTU.
    pump();
}

// A copy of the id: a handler's nested loop may delete the session under it.
void MqttLinkEngine::sessionConnected(MqttClient& c, int rc) { onConnected(QString(c.options().username), rc); }
void MqttLinkEngine::sessionDisconnected(MqttClient& c, int rc) { onDisconnected(QString(c.options().username), rc); }
void MqttLinkEngine::sessionMessage(MqttClient& c, const QString& topic, const QByteArray& payload, bool retained) {
    onMessage(QString(c.options().username), topic, payload, retained);
}
void MqttLinkEngine::sessionPublished(MqttClient& c, int mid) { onPublished(QString(c.options().username), mid); }

// Both outcomes free the DTU's login slot, and pump() at the end fills it.
void MqttLinkEngine::onConnected(const QString& id, int rc) {
    Dtu* d = find(id);
    if (!d) return;
    leavePending(*d);
    if (rc == 0) {
        if (centerDown_) {
            centerDown_ = false;
            const Endpoint& e = endpoints_[static_cast<std::size_t>(d->endpoint)];
            emit engineLog(QStringLiteral("与中心 %1:%2 的连接已恢复 (中断%3秒)，DTU陆续重新登录")
                               .arg(e.host)
                               .arg(e.port)
                               .arg(downSince_.elapsed() / 1000));
        }
        if (!d->online) ++online_;
        d->online = true;
        d->loginMs = QDateTime::currentMSecsSinceEpoch();
        d->upSince.start();
        d->sessionSeen = true;
        // A later failure's backoff starts again from kBaseRetryMs.
        d->attempt = 0;
        d->nextBeatMs = clock_.elapsed() + cfg_.beatInterval * 1000LL;
        // Subscribes to both topics in one SUBSCRIBE. The retained "online" then replaces the
        // will's "offline" on the console topic.
        d->client->subscribe({topic(id, "up"), topic(id, "beat")}, 1);
        d->client->publish(topic(id, "console"), "online", 1, true);
        resendUnacknowledged(*d);
        qCDebug(lcMqtt).noquote() << id << "logged in";
        emit OnLoginReply(id, 0);
    } else {
        qCWarning(lcMqtt).noquote() << id << "login refused, CONNACK" << rc;
        // A refusal repeats on every retry, so it is logged on early attempts only. Codes 4 and 5
        // are the MQTT 3.1.1 CONNACK codes for bad credentials and not authorized.
        if (d->attempt <= 1)
            emit engineLog(QStringLiteral("DTU %1 登录被拒绝 (代码 %2%3)")
                               .arg(id)
                               .arg(rc)
                               .arg(rc == 4 ? QStringLiteral(": 用户名或密码错误") : rc == 5 ? QStringLiteral(": 未授权") : QString()));
        emit OnLoginReply(id, -rc);
    }
    pump();
}

void MqttLinkEngine::onDisconnected(const QString& id, int rc) {
    Dtu* d = find(id);
    if (!d) return;
    leavePending(*d);
    const bool wasOnline = goOffline(*d);
    if (wasOnline) {
        // A drop within kQuickDropMs of login counts toward the takeover threshold. A longer-lived
        // session resets the count.
        if (d->upSince.elapsed() < kQuickDropMs) ++d->quickDrops;
        else d->quickDrops = 0;
        qCDebug(lcMqtt).noquote() << id << "connection lost, code" << rc;
        emit OnDisconnect(id);
    }
    // rc 0 means this side asked for the disconnect, so the DTU neither changes endpoint nor
    // triggers a new look-up.
    if (rc != 0) {
        // A session lost is no verdict (another console may have taken it over); an attempt
        // that fails while none is online is.
        if (!wasOnline) centerDown(*d, d->client ? d->client->failureText(rc) : MqttClient::errorText(rc));
        resolveAgain(d->endpoint); // the name may point elsewhere by now
        moveOn(*d);                // lost, refused or never reached: the next broker of the list
    }
    // Reported once per takeover episode. tick() clears takeoverReported after kStableMs of
    // uptime.
    if (d->quickDrops >= kTakeoverDrops && !d->takeoverReported) {
        d->takeoverReported = true;
        emit engineLog(QStringLiteral("DTU %1 登录后反复被断开: 可能另一控制台正使用同一ID，改为每%2秒重试")
                           .arg(id)
                           .arg(kMaxRetryMs / 1000));
    }
    if (d->opened) scheduleRetry(*d);
    pump();
}

void MqttLinkEngine::onMessage(const QString& id, const QString& t, const QByteArray& payload, bool retained) {
    Dtu* d = find(id);
    if (!d) return;
    // retainedReported is set here and cleared nowhere in this file, so the log line appears once
    // per DTU record.
    if (retained) {
        // The broker's memory of an old packet, replayed at every login: not the field speaking.
        if (!d->retainedReported)
            emit engineLog(QStringLiteral("DTU %1 的主题 %2 上有保留消息 (%3 字节)，不是现场数据，不转发").arg(id, t).arg(payload.size()));
        d->retainedReported = true;
        return;
    }
    d->updateMs = QDateTime::currentMSecsSinceEpoch(); // turned into text only when asked
    if (payload.size() >= kLargePayload) trimAfterLargePacket();
    if (t.endsWith(QLatin1String("/up"))) {
        ++d->received;
        emit centerData(id, payload);
        static const QMetaMethod textForm = QMetaMethod::fromSignal(&ILinkEngine::centerDataHex);
        // Building the hex text costs a copy of twice the payload size, so it happens only when
        // something listens for it.
        if (isSignalConnected(textForm)) emit centerDataHex(id, static_cast<int>(payload.size()), HexText(payload));
    } else if (t.endsWith(QLatin1String("/beat"))) {
        raiseHeartbeat(id, payload);
    }
}

void MqttLinkEngine::onPublished(const QString& id, int mid) {
    Dtu* d = find(id);
    if (!d) return;
    // The heartbeat's PUBACK answers OnBeatReply and is not counted as data acknowledged.
    if (mid == d->beatMid) {
        d->beatMid = -1;
        emit OnBeatReply(id, 100);
        return;
    }
    // Acknowledgements come in the order sent: the front, nearly always.
    const auto it = std::find_if(d->inFlight.begin(), d->inFlight.end(), [mid](const Dtu::Unacked& u) { return u.mid == mid; });
    // Message ids not found here are ignored. Examples are the console "online" publish and ids
    // from an earlier session.
    if (it == d->inFlight.end()) return;
    d->inFlight.erase(it);
    ++d->acknowledged;
}

void MqttLinkEngine::boundHeld(Dtu& d) {
    qint64 over = 0;
    // Drops the oldest held packets until both limits hold. Example: with maxQueued 100 and 101
    // packets held, the front one goes and over becomes 1.
    while (!d.resend.isEmpty() && (d.resend.size() > cfg_.maxQueued || d.resendBytes > cfg_.maxQueuedBytes)) {
        d.resendBytes -= d.resend.front().size();
        d.resend.pop_front();
        ++over;
    }
    if (over == 0) return;
    d.dropped += over;
    if (d.droppedAway == 0) // once an outage; the count when the DTU is back
        emit engineLog(QStringLiteral("DTU %1 离线期间等待发送的数据超过%2个或%3 KiB，最早的被丢弃")
                           .arg(d.id)
                           .arg(cfg_.maxQueued)
                           .arg(cfg_.maxQueuedBytes / 1024));
    // droppedAway accumulates over the outage and is reported and cleared by resendUnacknowledged
    // at the next login.
    d.droppedAway += over;
}

void MqttLinkEngine::resendUnacknowledged(Dtu& d) {
    if (d.droppedAway > 0) {
        emit engineLog(QStringLiteral("DTU %1 已重新上线，离线期间共丢弃%2个等待发送的数据包").arg(d.id).arg(d.droppedAway));
        d.droppedAway = 0;
    }
    if (d.resend.empty()) return;
    const std::size_t owed = d.resend.size();
    while (!d.resend.empty()) {
        const int mid = d.client->publish(topic(d.id, "down"), d.resend.front(), 1);
        // A publish failure stops the loop. The failed packet and everything behind it stay in
        // order for the next session.
        if (mid < 0) break; // kept for the next session
        d.resendBytes -= d.resend.front().size();
        d.inFlight.push_back({mid, std::move(d.resend.front())});
        d.resend.pop_front();
    }
    // A broker going away may leave thousands of DTUs owing: no line each, /metrics counts.
    qCDebug(lcMqtt).noquote() << d.id << "sent again" << owed - d.resend.size() << "unacknowledged packet(s)";
}

void MqttLinkEngine::tick() {
    const qint64 now = clock_.elapsed();
    ++ticks_;
    takeFreshAddresses();
    // libmosquitto's keep-alive work needs a look a few times per keep-alive period, not
    // every second for every session: a quarter of the period, the sessions spread over it.
    const int every = std::max(1, cfg_.keepAlive / 4);
    const auto dtus = dtus_.values(); // a handler may add or remove DTUs meanwhile
    for (const std::shared_ptr<Dtu>& p : dtus) {
        Dtu* d = p.get();
        if (!d->client) continue;
        if (d->pendingConnect || (ticks_ + d->phase) % every == 0) {
            d->client->misc();
            // A handler reached through misc() may have dropped the session and cleared client.
            if (!d->client) continue;
        }
        if (d->pendingConnect && d->upSince.elapsed() > kConnectTimeoutMs) {
            // As in startConnect, the timeout is logged per DTU only when no center-down line
            // covers it.
            if (!centerDown(*d, QStringLiteral("%1秒内没有应答").arg(kConnectTimeoutMs / 1000)) && !centerDown_)
                qCWarning(lcMqtt).noquote() << d->id << "login timed out";
            dropSession(*d, false);
            moveOn(*d);
            scheduleRetry(*d);
            continue;
        }
        if (d->online) {
            // kStableMs of uptime ends a takeover episode. Backoff then resumes, and a new episode
            // can be reported again.
            if ((d->quickDrops || d->takeoverReported) && d->upSince.elapsed() > kStableMs) {
                d->quickDrops = 0;
                d->takeoverReported = false;
            }
            if (now >= d->nextBeatMs) {
                // The next beat time advances even if no beat is sent. A beat whose PUBACK is
                // still outstanding blocks a new one until the PUBACK arrives or the session ends.
                d->nextBeatMs = now + cfg_.beatInterval * 1000LL;
                if (d->beatMid < 0) d->beatMid = d->client->publish(topic(d->id, "vbeat"), QByteArray(), 1);
            }
        }
    }
}

} // namespace dtu
