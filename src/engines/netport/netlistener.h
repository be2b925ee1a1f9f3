#pragma once
// One network listener of a DTU: its clients, their limits, and the framing of its kind (raw
// bytes, Telnet/RFC 2217, Modbus TCP's MBAP header around the DTU's RTU bus).
#include "engines/netport/netports.h"

#include <QTcpServer>
#include <QTimer>
#include <list>
#include <memory>

class QTcpSocket;

namespace dtu {

class ModbusBus;

class NetListener : public QObject {
public:
    // bus: the DTU's Modbus bus, for a modbus listener (outlives the listener).
    NetListener(NetPorts& owner, NetListenerConfig config, const NetOptions& options, ModbusBus* bus);
    ~NetListener() override;
    const NetListenerConfig& config() const { return config_; }
    QString name() const;
    bool listen(QString* why);
    void setOptions(const NetOptions& o) { options_ = o; }
    NetCounters counters() const;
    // Field data of the DTU (a modbus listener hears its answers through the bus instead).
    void fromField(const QByteArray& bytes);
    void setOnline(bool online); // the DTU's session, on RFC 2217 clients' modem lines

private:
    struct Client;
    static constexpr qint64 kMaxBacklog = 1024 * 1024; // a client this far behind is let go

    void say(const QString& line);
    bool allowed(const QHostAddress& peer) const;
    void accept(QTcpSocket* s);
    void drop(Client* raw);
    void touch(Client& c);
    void write(Client& c, const QByteArray& bytes);
    void readClient(Client& c);
    void modbusRequests(Client& c);
    void answer(Client* c, quint16 tid, quint8 unit, const QByteArray& pdu);

    NetPorts& owner_;
    NetListenerConfig config_;
    NetOptions options_;
    ModbusBus* bus_ = nullptr;
    QTcpServer server_;
    std::list<std::unique_ptr<Client>> clients_;
    NetCounters n_;
};

} // namespace dtu
