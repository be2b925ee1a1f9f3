#include "engines/netport/netlistener.h"

#include "engines/netport/modbusbus.h"
#include "engines/netport/rtuframe.h"
#include "engines/netport/telnet.h"

#include <QPointer>
#include <QTcpSocket>

namespace dtu {

struct NetListener::Client {
    QTcpSocket* socket = nullptr;
    QString peer;
    QTimer idle;
    Rfc2217Session telnet;
    QByteArray pending;     // a Modbus request not yet whole
    qint64 largestHeld = 0; // the largest packet written since the socket last had nothing to send
};

NetListener::NetListener(NetPorts& owner, NetListenerConfig config, const NetOptions& options, ModbusBus* bus)
    : owner_(owner), config_(std::move(config)), options_(options), bus_(bus) {
    n_.id = config_.id;
    n_.kind = config_.kind;
    n_.port = config_.port;
    connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket* s = server_.nextPendingConnection()) accept(s);
    });
}

NetListener::~NetListener() {
    for (auto& c : clients_) {
        c->socket->disconnect(this);
        if (bus_) bus_->forget(c.get());
    }
}

QString NetListener::name() const {
    return QStringLiteral("%1:%2 (DTU %3)").arg(NetKindName(config_.kind)).arg(config_.port).arg(config_.id);
}

bool NetListener::listen(QString* why) {
    server_.setMaxPendingConnections(options_.maxClients + 4);
    if (server_.listen(options_.address, config_.port)) return true;
    *why = server_.errorString();
    return false;
}

NetCounters NetListener::counters() const {
    NetCounters c = n_;
    c.clients = static_cast<int>(clients_.size());
    return c;
}

void NetListener::fromField(const QByteArray& bytes) {
    if (config_.kind == NetKind::Modbus) return;
    const QByteArray out = config_.kind == NetKind::Rfc2217 ? Rfc2217Session::escape(bytes) : bytes;
    for (auto& c : clients_) write(*c, out);
}

void NetListener::setOnline(bool online) {
    if (config_.kind != NetKind::Rfc2217) return;
    for (auto& c : clients_) write(*c, c->telnet.setOnline(online));
}

void NetListener::say(const QString& line) { emit owner_.log(QStringLiteral("网络端口 %1: %2").arg(name(), line)); }

bool NetListener::allowed(const QHostAddress& peer) const {
    if (peer.isLoopback()) return true;
    for (const auto& net : options_.allow)
        if (peer.isInSubnet(net)) return true;
    return false;
}

void NetListener::accept(QTcpSocket* s) {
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
    raw->telnet.setOnline(!owner_.reachable || owner_.reachable(config_.id));
    if (config_.kind == NetKind::Rfc2217) write(*raw, raw->telnet.greeting());
}

void NetListener::drop(Client* raw) {
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (it->get() != raw) continue;
        say(QStringLiteral("%1 已断开").arg(raw->peer));
        if (bus_) bus_->forget(raw);
        QTcpSocket* s = raw->socket;
        clients_.erase(it);
        s->deleteLater();
        return;
    }
}

void NetListener::touch(Client& c) {
    if (options_.idleSeconds > 0) c.idle.start(options_.idleSeconds * 1000);
}

void NetListener::write(Client& c, const QByteArray& bytes) {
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

void NetListener::readClient(Client& c) {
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
        // A client sets its line in a few commands in a row: said once, when they are all in.
        if (c.telnet.lineChanged())
            QTimer::singleShot(200, this, [this, raw = &c] {
                for (auto& k : clients_)
                    if (k.get() == raw)
                        if (const QString line = raw->telnet.takeLineChange(); !line.isEmpty()) say(QStringLiteral("%1 设置 %2").arg(raw->peer, line));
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

// MBAP: transaction ID, protocol 0, length (unit + PDU), unit, PDU.
void NetListener::modbusRequests(Client& c) {
    while (c.pending.size() >= 7) {
        const auto u16 = [&](int i) { return static_cast<quint16>((quint8(c.pending[i]) << 8) | quint8(c.pending[i + 1])); };
        const quint16 tid = u16(0), protocol = u16(2), length = u16(4);
        if (protocol != 0 || length < 2 || length > 254) {
            say(QStringLiteral("%1 发来的不是 Modbus TCP 请求，已断开").arg(c.peer));
            c.socket->abort();
            return;
        }
        if (c.pending.size() < 6 + length) return;
        const auto unit = static_cast<quint8>(c.pending[6]);
        const QByteArray pdu = c.pending.mid(7, length - 1);
        c.pending.remove(0, 6 + length);
        const auto function = static_cast<quint8>(pdu[0]);
        const int address = config_.units.value(unit, unit == 255 ? 1 : unit); // 255: "the device behind the gateway"
        if (address > 247) { // no RTU slave has such an address
            bus_->countRefused();
            answer(&c, tid, unit, Bytes({function | 0x80u, 0x0A}));
            continue;
        }
        const bool broadcast = address == 0;
        if (broadcast && !ModbusBroadcastable(function)) {
            // A broadcast read has no answer on a serial bus; the master hears that at once.
            bus_->countRefused();
            answer(&c, tid, unit, Bytes({function | 0x80u, 0x0B}));
            continue;
        }
        QPointer<NetListener> self(this);
        Client* who = &c;
        bus_->submit(who, QByteArray(1, char(address)) + pdu, [self, who, tid, unit, pdu, function](const QByteArray& frame, quint8 exception) {
            if (!self) return;
            if (!frame.isEmpty()) self->answer(who, tid, unit, frame.mid(1, frame.size() - 3));
            else if (exception) self->answer(who, tid, unit, Bytes({function | 0x80u, exception}));
            else self->answer(who, tid, unit, ModbusBroadcastAnswer(pdu)); // a broadcast sent: the gateway answers it
        });
    }
}

void NetListener::answer(Client* c, quint16 tid, quint8 unit, const QByteArray& pdu) {
    for (auto& k : clients_) {
        if (k.get() != c) continue;
        const auto len = static_cast<quint16>(pdu.size() + 1);
        write(*c, Bytes({unsigned(tid >> 8), unsigned(tid), 0u, 0u, unsigned(len >> 8), unsigned(len), unsigned(unit)}) + pdu);
        return;
    }
}

} // namespace dtu
