#include "engines/netport/netports.h"

#include "engines/netport/rtuframe.h"
#include "engines/netport/telnet.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <deque>
#include <list>
#include <optional>

namespace dtu {

QString NetKindName(NetKind kind) {
    switch (kind) {
    case NetKind::Raw: return QStringLiteral("tcp");
    case NetKind::Rfc2217: return QStringLiteral("rfc2217");
    case NetKind::Modbus: return QStringLiteral("modbus");
    }
    return {};
}

QList<NetListenerConfig> ParseNetListeners(const QMap<QString, QString>& entries, QStringList* errors) {
    QList<NetListenerConfig> out;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const QString id = it.key().trimmed();
        for (const QString& raw : it.value().split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QString item = raw.trimmed();
            const QStringList parts = item.split(QLatin1Char('/'));
            const QString head = parts.first();
            const int colon = head.indexOf(QLatin1Char(':'));
            const QString kind = head.left(colon).trimmed().toLower();
            bool ok = false;
            const int port = colon > 0 ? head.mid(colon + 1).trimmed().toInt(&ok) : 0;
            NetListenerConfig s{id, NetKind::Raw, static_cast<quint16>(port), {}};
            if (kind == QLatin1String("rfc2217")) s.kind = NetKind::Rfc2217;
            else if (kind == QLatin1String("modbus")) s.kind = NetKind::Modbus;
            else if (kind != QLatin1String("tcp")) ok = false;
            if (!ok || port < 1 || port > 65535 || (parts.size() > 1 && s.kind != NetKind::Modbus)) {
                if (errors) *errors << QStringLiteral("[NETPORTS] %1: \"%2\" 不是 tcp:端口、rfc2217:端口 或 modbus:端口[/TCP单元=RTU地址...]").arg(id, item);
                continue;
            }
            for (int i = 1; i < parts.size(); ++i) {
                const QStringList m = parts[i].split(QLatin1Char('='));
                bool a = false, b = false;
                const int from = m.value(0).trimmed().toInt(&a), to = m.value(1).trimmed().toInt(&b);
                if (m.size() != 2 || !a || !b || from < 0 || from > 255 || to < 0 || to > 247) {
                    if (errors) *errors << QStringLiteral("[NETPORTS] %1: 单元映射 \"%2\" 应为 TCP单元(0-255)=RTU地址(0-247)").arg(id, parts[i]);
                    ok = false;
                    break;
                }
                s.units.insert(from, to);
            }
            if (ok) out << s;
        }
    }
    return out;
}

QList<QPair<QHostAddress, int>> ParseAllowList(const QString& text, QStringList* errors) {
    QList<QPair<QHostAddress, int>> out;
    for (const QString& raw : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString item = raw.trimmed();
        if (item.isEmpty()) continue;
        auto net = QHostAddress::parseSubnet(item.contains(QLatin1Char('/')) ? item
                                             : item + (item.contains(QLatin1Char(':')) ? QStringLiteral("/128") : QStringLiteral("/32")));
        if (net.first.isNull()) {
            if (errors) *errors << QStringLiteral("[NET] AllowFrom: \"%1\" 不是地址或网段 (如 192.168.1.0/24)").arg(item);
            continue;
        }
        out << net;
    }
    return out;
}

class NetListener : public QObject {
public:
    NetListener(NetPorts& owner, NetListenerConfig config, const NetOptions& options)
        : owner_(owner), config_(std::move(config)), options_(options) {
        n_.id = config_.id;
        n_.kind = config_.kind;
        n_.port = config_.port;
        timeout_.setSingleShot(true);
        timeout_.setTimerType(Qt::PreciseTimer); // a coarse timer may give up 5 % early
        connect(&timeout_, &QTimer::timeout, this, [this] { answerTimeout(); });
        connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) accept(s);
        });
    }
    ~NetListener() override {
        for (auto& c : clients_) c->socket->disconnect(this);
    }
    const NetListenerConfig& config() const { return config_; }
    QString name() const {
        return QStringLiteral("%1:%2 (DTU %3)").arg(NetKindName(config_.kind)).arg(config_.port).arg(config_.id);
    }
    bool listen(QString* why) {
        server_.setMaxPendingConnections(options_.maxClients + 4);
        if (server_.listen(options_.address, config_.port)) return true;
        *why = server_.errorString();
        return false;
    }
    void setOptions(const NetOptions& o) { options_ = o; }
    NetCounters counters() const {
        NetCounters c = n_;
        c.clients = static_cast<int>(clients_.size());
        return c;
    }

    void fromField(const QByteArray& bytes) {
        if (config_.kind == NetKind::Modbus) {
            fieldReply(bytes);
            return;
        }
        const QByteArray out = config_.kind == NetKind::Rfc2217 ? Rfc2217Session::escape(bytes) : bytes;
        for (auto& c : clients_) write(*c, out);
    }

private:
    struct Client {
        QTcpSocket* socket = nullptr;
        QString peer;
        QTimer idle;
        Rfc2217Session telnet;
        QByteArray pending; // a Modbus request not yet whole
        qint64 largestHeld = 0; // the largest packet written since the socket last had nothing to send
    };
    struct Request {
        QPointer<QTcpSocket> socket;
        quint16 tid = 0;
        quint8 unit = 0, address = 0, function = 0;
        QByteArray frame;
    };
    static constexpr qint64 kMaxBacklog = 1024 * 1024; // a client this far behind is let go

    void say(const QString& line) { emit owner_.log(QStringLiteral("网络端口 %1: %2").arg(name(), line)); }

    bool allowed(const QHostAddress& peer) const {
        if (peer.isLoopback()) return true;
        for (const auto& net : options_.allow)
            if (peer.isInSubnet(net)) return true;
        return false;
    }

    void accept(QTcpSocket* s) {
        const QHostAddress addr = s->peerAddress();
        const QString peer = QStringLiteral("%1:%2").arg(addr.toString()).arg(s->peerPort());
        if (!allowed(addr)) {
            ++n_.refused;
            say(QStringLiteral("拒绝 %1: 不在 [NET] AllowFrom 中").arg(peer));
            s->abort();
            s->deleteLater();
            return;
        }
        if (static_cast<int>(clients_.size()) >= options_.maxClients) {
            ++n_.refused;
            say(QStringLiteral("拒绝 %1: 已有%2个客户端 ([NET] MaxClients)").arg(peer).arg(clients_.size()));
            s->abort();
            s->deleteLater();
            return;
        }
        ++n_.connects;
        s->setParent(this);
        s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        auto c = std::make_unique<Client>();
        Client* raw = c.get();
        raw->socket = s;
        raw->peer = peer;
        raw->idle.setSingleShot(true);
        connect(&raw->idle, &QTimer::timeout, this, [this, raw] {
            say(QStringLiteral("%1 空闲%2秒，已断开").arg(raw->peer).arg(options_.idleSeconds));
            raw->socket->abort();
        });
        connect(s, &QTcpSocket::readyRead, this, [this, raw] { readClient(*raw); });
        connect(s, &QTcpSocket::disconnected, this, [this, raw] { drop(raw); }, Qt::QueuedConnection);
        clients_.push_back(std::move(c));
        say(QStringLiteral("%1 已连接").arg(peer));
        touch(*raw);
        if (config_.kind == NetKind::Rfc2217) write(*raw, raw->telnet.greeting());
    }

    void drop(Client* raw) {
        for (auto it = clients_.begin(); it != clients_.end(); ++it) {
            if (it->get() != raw) continue;
            say(QStringLiteral("%1 已断开").arg(raw->peer));
            QTcpSocket* s = raw->socket;
            std::erase_if(queue_, [s](const Request& r) { return r.socket == s; });
            clients_.erase(it);
            s->deleteLater();
            return;
        }
    }

    void touch(Client& c) {
        if (options_.idleSeconds > 0) c.idle.start(options_.idleSeconds * 1000);
    }

    void write(Client& c, const QByteArray& bytes) {
        if (bytes.isEmpty() || c.socket->state() != QAbstractSocket::ConnectedState) return;
        // One large packet is not a client falling behind: it does not count against the bound.
        if (c.socket->bytesToWrite() == 0) c.largestHeld = 0;
        else if (c.socket->bytesToWrite() > kMaxBacklog + c.largestHeld) {
            say(QStringLiteral("%1 跟不上数据 (积压超过1 MiB)，已断开").arg(c.peer));
            c.socket->abort();
            return;
        }
        c.largestHeld = std::max(c.largestHeld, static_cast<qint64>(bytes.size()));
        n_.bytesOut += static_cast<quint64>(bytes.size());
        c.socket->write(bytes);
    }

    void readClient(Client& c) {
        const QByteArray in = c.socket->readAll();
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
            if (!data.isEmpty()) emit owner_.toField(config_.id, data);
            break;
        }
        case NetKind::Modbus:
            c.pending += in;
            modbusRequests(c);
            break;
        }
    }

    // MBAP: transaction ID, protocol 0, length (unit + PDU), unit, PDU.
    void modbusRequests(Client& c) {
        while (c.pending.size() >= 7) {
            const auto u16 = [&](int i) { return static_cast<quint16>((quint8(c.pending[i]) << 8) | quint8(c.pending[i + 1])); };
            const quint16 tid = u16(0), protocol = u16(2), length = u16(4);
            if (protocol != 0 || length < 2 || length > 254) {
                say(QStringLiteral("%1 发来的不是 Modbus TCP 请求，已断开").arg(c.peer));
                c.socket->abort();
                return;
            }
            if (c.pending.size() < 6 + length) return;
            Request r;
            r.socket = c.socket;
            r.tid = tid;
            r.unit = quint8(c.pending[6]);
            r.address = static_cast<quint8>(config_.units.value(r.unit, r.unit));
            r.function = quint8(c.pending[7]);
            r.frame = RtuFrame(QByteArray(1, char(r.address)) + c.pending.mid(7, length - 1));
            c.pending.remove(0, 6 + length);
            ++n_.requests;
            if (static_cast<int>(queue_.size()) >= options_.modbusQueue) {
                ++n_.busy;
                answer(r, Bytes({r.function | 0x80u, 0x06})); // server device busy
                continue;
            }
            queue_.push_back(std::move(r));
            next(); // the first goes out at once: the bound counts those waiting behind it
        }
    }

    void next() {
        if (inFlight_ || queue_.empty()) return;
        inFlight_ = std::move(queue_.front());
        queue_.pop_front();
        reply_.clear();
        if (owner_.reachable && !owner_.reachable(config_.id)) { // the DTU is offline: waiting for it helps nobody
            ++n_.unavailable;
            answer(*inFlight_, Bytes({inFlight_->function | 0x80u, 0x0A})); // gateway path unavailable
            inFlight_.reset();
            QTimer::singleShot(0, this, [this] { next(); });
            return;
        }
        if (inFlight_->address == 0) { // a broadcast: no slave answers it, so neither does a gateway
            const QByteArray frame = inFlight_->frame;
            inFlight_.reset();
            emit owner_.toField(config_.id, frame);
            QTimer::singleShot(0, this, [this] { next(); });
            return;
        }
        timeout_.start(options_.modbusTimeoutMs);
        emit owner_.toField(config_.id, inFlight_->frame);
    }

    void answer(const Request& r, const QByteArray& pdu) {
        if (!r.socket) return; // its client has gone
        for (auto& c : clients_) {
            if (c->socket != r.socket) continue;
            const quint16 len = static_cast<quint16>(pdu.size() + 1);
            write(*c, Bytes({unsigned(r.tid >> 8), unsigned(r.tid), 0u, 0u, unsigned(len >> 8), unsigned(len), unsigned(r.unit)}) + pdu);
            return;
        }
    }

    void answerTimeout() {
        if (!inFlight_) return;
        ++n_.timeouts;
        answer(*inFlight_, Bytes({inFlight_->function | 0x80u, 0x0B})); // gateway target failed to respond
        inFlight_.reset();
        next();
    }

    void fieldReply(const QByteArray& bytes) {
        if (!inFlight_) return; // unasked: it still reaches the port and the other listeners
        reply_ += bytes;
        while (!reply_.isEmpty()) {
            const std::optional<int> len = RtuReplyLength(reply_);
            if (!len) return;
            QByteArray frame;
            if (*len > 0) {
                if (reply_.size() < *len) return;
                frame = reply_.left(*len);
            } else if (RtuCrcOk(reply_)) {
                frame = reply_;
            } else {
                if (reply_.size() > 256) { // no frame is this long
                    ++n_.badCrc;
                    reply_.clear();
                }
                return;
            }
            if (!RtuCrcOk(frame)) {
                ++n_.badCrc;
                reply_.clear();
                return;
            }
            reply_.remove(0, frame.size());
            if (quint8(frame[0]) != inFlight_->address || (quint8(frame[1]) & 0x7F) != inFlight_->function) {
                ++n_.wrongUnit;
                continue;
            }
            ++n_.responses;
            timeout_.stop();
            answer(*inFlight_, frame.mid(1, frame.size() - 3));
            inFlight_.reset();
            reply_.clear();
            next();
            return;
        }
    }

    NetPorts& owner_;
    NetListenerConfig config_;
    NetOptions options_;
    QTcpServer server_;
    std::list<std::unique_ptr<Client>> clients_;
    NetCounters n_;
    std::deque<Request> queue_;
    std::optional<Request> inFlight_;
    QByteArray reply_;
    QTimer timeout_;
};

NetPorts::NetPorts() = default;
NetPorts::~NetPorts() = default;

QStringList NetPorts::configure(const QList<NetListenerConfig>& wanted, const NetOptions& options) {
    QStringList problems;
    const bool sameAddress = options.address == options_.address;
    options_ = options;
    std::vector<std::unique_ptr<NetListener>> kept;
    for (auto& l : listeners_) {
        if (sameAddress && wanted.contains(l->config())) {
            l->setOptions(options);
            kept.push_back(std::move(l));
        } else {
            emit log(QStringLiteral("网络端口 %1: 停止监听").arg(l->name()));
        }
    }
    listeners_ = std::move(kept);
    for (const NetListenerConfig& s : wanted) {
        if (std::any_of(listeners_.begin(), listeners_.end(), [&](const auto& l) { return l->config() == s; })) continue;
        auto l = std::make_unique<NetListener>(*this, s, options);
        QString why;
        if (!l->listen(&why)) {
            const QString line = QStringLiteral("网络端口 %1: 无法在 %2 上监听: %3").arg(l->name(), options.address.toString(), why);
            problems << line;
            emit log(line);
            continue;
        }
        emit log(QStringLiteral("网络端口 %1: 在 %2 上监听").arg(l->name(), options.address.toString()));
        listeners_.push_back(std::move(l));
    }
    byId_.clear();
    for (auto& l : listeners_) byId_[l->config().id] << l.get();
    return problems;
}

void NetPorts::fromField(const QString& id, const QByteArray& bytes) {
    const auto it = byId_.constFind(id);
    if (it == byId_.cend()) return;
    for (NetListener* l : *it) l->fromField(bytes);
}

std::vector<NetCounters> NetPorts::counters() const {
    std::vector<NetCounters> out;
    for (const auto& l : listeners_) out.push_back(l->counters());
    return out;
}

} // namespace dtu
