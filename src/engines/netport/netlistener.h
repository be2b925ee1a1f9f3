#pragma once
// One network listener of a DTU: its clients, their limits, and the framing of its kind (raw
// bytes, Telnet/RFC 2217, Modbus TCP's MBAP header around the DTU's RTU bus). A listener is a TCP
// port, plain or TLS, or a Unix-domain socket for local software.
#include "engines/netport/netports.h"

#include <QSslConfiguration>
#include <QTimer>
#include <list>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace dtu {

class ModbusBus;
class NetConn;
class TcpAcceptor;

// [NET] CaFile, CertFile and KeyFile read into options (the PEM texts), checked as a TLS listener
// needs them; answers why they cannot be used (naming the file), empty when they can.
QString LoadNetTls(const QString& caFile, const QString& certFile, const QString& keyFile, NetOptions* options);

class NetListener : public QObject {
public:
    // bus: the DTU's Modbus bus, for a modbus listener (outlives the listener).
    NetListener(NetPorts& owner, NetListenerConfig config, const NetOptions& options, ModbusBus* bus);
    ~NetListener() override;
    const NetListenerConfig& config() const { return config_; }
    QString name() const;
    QString where() const;    // the address or the socket's path
    QString security() const; // what guards it, for the line that says it listens
    bool listen(QString* why);
    void setOptions(const NetOptions& o);
    NetCounters counters() const;
    // Field data of the DTU (a modbus listener hears its answers through the bus instead).
    void fromField(const QByteArray& bytes);
    void setOnline(bool online); // the DTU's session, on RFC 2217 clients' modem lines

    static constexpr int kClientLinesPerMinute = 10; // then one line a minute sums up the rest
    static constexpr int kHandshakeSeconds = 10;      // a TLS client's time to finish its handshake

private:
    struct Client;
    static constexpr qint64 kMaxBacklog = 1024 * 1024; // a client this far behind is let go

    bool tls() const { return config_.path.isEmpty() && config_.tls; }
    int maxClients() const { return config_.maxClients > 0 ? config_.maxClients : options_.maxClients; }
    bool kickOld() const { return config_.kickOld >= 0 ? config_.kickOld == 1 : options_.kickOld; }
    int idleSeconds() const { return config_.idleSeconds >= 0 ? config_.idleSeconds : options_.idleSeconds; }
    int frameSeconds() const { return config_.modbusFrameSeconds > 0 ? config_.modbusFrameSeconds : options_.modbusFrameSeconds; }

    void say(const QString& line);
    // A line about one client: the first few a minute are written, the rest summed up.
    void sayClient(const QString& line, bool refusal = false);
    void sumUpQuietLines();
    bool allowed(const QHostAddress& peer) const;
    bool makeTlsConfig(QString* why);
    bool listenUnix(QString* why);
    void watchAcceptErrors();
    void renewAcceptor();
    void acceptUnix();
    void incoming(int fd, const QString& peer);
    bool makeRoom();
    void ready(Client& c);
    // Lets a client go with its line (a refusal's line is summed up with the refusals).
    void drop(Client* raw, const QString& line, bool cutOff = false, bool refusal = false);
    bool has(const Client* c) const;
    void touch(Client& c);
    void write(Client& c, const QByteArray& bytes);
    void readClient(Client& c, const QByteArray& in);
    void inputEnded(Client& c);
    void modbusRequests(Client& c);
    void answer(Client* c, quint16 tid, quint8 unit, const QByteArray& pdu);

    NetPorts& owner_;
    NetListenerConfig config_;
    NetOptions options_;
    ModbusBus* bus_ = nullptr;
    std::unique_ptr<TcpAcceptor> tcp_;
    int unixFd_ = -1;
    std::unique_ptr<QSocketNotifier> unixAccept_;
    quint64 unixDev_ = 0, unixInode_ = 0; // the socket file we made, removed only if still ours
    QSslConfiguration tlsConfig_;
    std::list<std::unique_ptr<Client>> clients_; // in the order they came: the oldest first
    std::vector<std::unique_ptr<Client>> gone_;  // let go in this pass, deleted after it
    QTimer reap_;
    NetCounters n_;
    QTimer lineWindow_;
    int linesInWindow_ = 0;
    quint64 quietRefused_ = 0, quietOther_ = 0;
};

} // namespace dtu
