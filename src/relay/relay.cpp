/*
 * Carries data between the link engine's DTU sessions and the virtual ports, and feeds the network
 * listeners (NetPorts) alongside them. install wires the engine's signals into the relay.
 * onCenterData either passes a reply on as is, or writes field data to its DTU's routed port
 * (unless that DTU has a Modbus bus) and hands it to the listeners. onPortReadable sends a port's
 * bytes to every DTU routed from that port, through the bus where there is one. Ports are kept by
 * integer handle in ports_, which owns them, and shutdown tears down listeners, then ports, then
 * engines.
 */
#include "relay/relay.h"

#include "engines/link/linkengine.h"
#include "engines/netport/netports.h"
#include "engines/vport/vport.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcRelay, "dtu.relay", QtInfoMsg)

namespace dtu {

Relay::Relay() = default;

Relay::~Relay() { shutdown(); }

// Takes ownership of both engines; it must run before makePort, onCenterData or onPortReadable,
// which use portEngine_ and link_ without checking them.
void Relay::install(std::unique_ptr<ILinkEngine> link, std::unique_ptr<IVPortEngine> ports) {
    portEngine_ = std::move(ports);
    link_ = std::move(link);
    ILinkEngine* e = link_.get();
    connect(e, &ILinkEngine::centerData, this, &Relay::onCenterData);
    // The engine's events leave through the relay's own signals, beside its data events.
    connect(e, &ILinkEngine::OnLoginReply, this, &Relay::loginReply);
    connect(e, &ILinkEngine::OnBeatReply, this, &Relay::beatReply);
    connect(e, &ILinkEngine::OnDisconnect, this, &Relay::disconnected);
    connect(e, &ILinkEngine::centerBeatBytes, this, &Relay::centerBeat);
    connect(e, &ILinkEngine::engineLog, this, &Relay::engineLog);
    // net_ is made only here, so every net_ check elsewhere is false before install and after
    // shutdown.
    net_ = std::make_unique<NetPorts>();
    connect(net_.get(), &NetPorts::toField, this, [this](const QString& id, const QByteArray& bytes) {
        if (sendToDtu(id, bytes) == SendNotOnline) net_->droppedOffline(id, bytes.size()); // no session to carry them, now or later
    });
    connect(net_.get(), &NetPorts::log, this, &Relay::engineLog);
    // NetPorts asks through this callback, which answers false once link_ is gone.
    net_->reachable = [this](const QString& id) { return link_ && link_->IsOnline(id); };
    connect(e, &ILinkEngine::OnDisconnect, net_.get(), [this](const QString& id) { net_->setOnline(id, false); });
    // A Modbus bus judges whether the site is there from its heartbeats and the session's start.
    connect(e, &ILinkEngine::centerBeatBytes, net_.get(), [this](const QString& id, const QByteArray&) { net_->fieldBeat(id); });
    // Only a login result of 0 starts the bus session; any other result leaves it as it was.
    connect(e, &ILinkEngine::OnLoginReply, net_.get(), [this](const QString& id, int result) {
        if (result == 0) net_->sessionUp(id);
    });
}

// Before install or after shutdown no listener is configured and the returned list is empty.
QStringList Relay::setNetListeners(const QList<NetListenerConfig>& listeners, const NetOptions& options) {
    return net_ ? net_->configure(listeners, options) : QStringList{};
}

void Relay::closed(const QString& id) {
    if (net_) net_->setOnline(id, false);
}

std::vector<NetCounters> Relay::netCounters() const { return net_ ? net_->counters() : std::vector<NetCounters>{}; }

void Relay::shutdown() {
    // Listeners and ports before their engine; the sessions' destructor writes what is still queued.
    net_.reset();
    // Route handles that pointed at these ports now resolve to null, and writePort and
    // onPortReadable ignore null.
    qDeleteAll(ports_);
    ports_.clear();
    link_.reset();
    portEngine_.reset();
}

int Relay::makePort() {
    // Handles start at 1 and only grow, so a dropped handle is never reused and a stale route to
    // it finds nothing.
    const int handle = nextHandle_++;
    IVPort* p = portEngine_->makePort().release();
    ports_.insert(handle, p);
    // The closure captures the handle, not the pointer, so a port dropped before the signal is
    // handled is looked up as null.
    connect(p, &IVPort::portReadable, this, [this, handle](int count) { onPortReadable(handle, count); });
    return handle;
}

IVPort* Relay::port(int handle) const { return ports_.value(handle); }

void Relay::dropPort(int handle) {
    IVPort* p = ports_.take(handle);
    // NetPorts forgets the port before it is deleted so it keeps no pointer to it; an unknown
    // handle gives null, and deleting null does nothing.
    if (p && net_) net_->forgetLocalMaster(p);
    delete p;
}

void Relay::setRoutes(QHash<QString, int> inbound, QHash<int, QStringList> outbound) {
    inbound_ = std::move(inbound);
    outbound_ = std::move(outbound);
}

// True as soon as any matcher accepts the bytes; with no matchers nothing counts as a reply.
bool Relay::isReply(const QByteArray& bytes) const {
    for (const ReplyMatcher& m : matchers_)
        if (m(bytes)) return true;
    return false;
}

void Relay::onCenterData(const QString& id, const QByteArray& bytes) {
    // An empty id or empty payload is dropped without any signal.
    if (id.isEmpty() || bytes.isEmpty()) return;
    if (isReply(bytes)) {
        emit centerData(id, bytes);
        return;
    }
    // A DTU with a Modbus bus: the port is one of its masters and gets only its own answers.
    const bool bus = net_ && net_->hasBus(id);
    // An unrouted DTU gives handle -1, ports_.value(-1) is null, and writePort then does nothing.
    if (!bus) writePort(ports_.value(inbound_.value(id, -1)), bytes);
    if (net_) net_->fromField(id, bytes);
    // Raised even when no port was written, as for a bus DTU or an unrouted one.
    emit dataDelivered(id, bytes);
}

void Relay::onPortReadable(int handle, int count) {
    IVPort* p = ports_.value(handle);
    // A vanished port or a count of 0 is not read.
    if (!p || count == 0) return;
    QByteArray buf;
    try {
        // A read returning 0 ends here, before the routes are consulted.
        if (p->ReadData(buf, count) == 0) return;
    } catch (const std::exception& e) {
        qCDebug(lcRelay) << "port read failed:" << e.what();
        return;
    }
    const auto it = outbound_.constFind(handle);
    if (it == outbound_.cend()) return;
    for (const QString& id : *it) {
        if (net_ && net_->hasBus(id)) {
            // The bus decides what reaches the DTU; its answer goes back to the port looked up
            // again by handle, so a port dropped before the answer arrives gets nothing.
            net_->fromLocalMaster(id, p, buf, [this, handle](const QByteArray& answer) { writePort(ports_.value(handle), answer); });
        } else {
            sendToDtu(id, buf);
        }
    }
}

void Relay::writePort(IVPort* p, const QByteArray& bytes) {
    if (!p) return;
    try {
        p->WriteData(bytes);
    } catch (const std::exception& e) {
        qCDebug(lcRelay) << "port write failed:" << e.what();
    }
}

int Relay::sendToDtu(const QString& id, const QByteArray& bytes) {
    int result = SendNotOnline;
    try {
        result = link_->SendData(id, bytes); // held while the DTU is between sessions, else counted offline
    } catch (const std::exception& e) {
        qCDebug(lcRelay) << "send from port failed for" << id << e.what();
        result = SendFailed;
    }
    // Raised for every attempt, failures included, with the engine's result or SendFailed.
    emit portDataSent(id, bytes, result);
    return result;
}

} // namespace dtu
