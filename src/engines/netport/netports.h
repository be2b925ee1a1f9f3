#pragma once
// A DTU's stream served to the network beside its pseudo-terminal: raw TCP, RFC 2217 and a
// Modbus TCP gateway (MBAP in, RTU to the field, the RTU answer back under the request's
// transaction ID). Nothing listens unless configured; listeners bind the configured address
// (loopback by default), take only allowed client addresses, a bounded number of clients
// per listener, and let idle clients go. Runs on the thread that feeds it field data.
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace dtu {

enum class NetKind { Raw, Rfc2217, Modbus };
QString NetKindName(NetKind kind); // "tcp", "rfc2217", "modbus"

struct NetListenerConfig {
    QString id;
    NetKind kind = NetKind::Raw;
    quint16 port = 0;
    QMap<int, int> units; // Modbus: TCP unit ID -> RTU slave address (others as they are)
    QString path = {};    // "KIND:unix:PATH.sock": a Unix-domain socket there instead of a TCP port
    bool tls = false;     // "/tls": TLS with [NET]'s certificate (also every TCP listener when [NET] Tls=1)
    // "/MaxClients=N", "/KickOld=0|1", "/IdleSeconds=N", "/ModbusFrameSeconds=N": this listener's
    // own; -1: [NET]'s
    int maxClients = -1, kickOld = -1, idleSeconds = -1, modbusFrameSeconds = -1;
    bool operator==(const NetListenerConfig&) const = default;
};

struct NetOptions {
    QHostAddress address = QHostAddress::LocalHost;
    QList<QPair<QHostAddress, int>> allow; // CIDR; empty: loopback only
    int maxClients = 4;
    int idleSeconds = 600;      // 0: never
    int modbusTimeoutMs = 3000; // a DTU over cellular
    int modbusQueue = 16;       // requests waiting per DTU
    int modbusQuietMs = -1;     // after a timeout, late bytes are dropped this long (-1: the timeout)
    int fieldSilentSeconds = 90; // no heartbeat or data this long: the gateway answers 0x0A at once (0: never)
    bool kickOld = false;        // a client past maxClients takes the oldest one's place
    int modbusFrameSeconds = 5;  // a Modbus client's time to send the rest of a request it began
    // TLS listeners ("/tls"; [NET] Tls=1 marks every TCP one): the PEM texts of [NET] CaFile,
    // CertFile and KeyFile (LoadNetTls), or why they cannot be used, which refuses those listeners
    bool requireClientCert = true; // only clients with a certificate from CaFile
    QByteArray tlsCa, tlsCert, tlsKey;
    QString tlsProblem;
    // Unix-domain listeners: [VPORT] Group's id (the socket 0660 with it), -1: none (0600);
    // socketGroup names it, for what is said when it is missing
    long socketGid = -1;
    QString socketGroup;
    bool operator==(const NetOptions&) const = default;
};

// "ID=tcp:4001,rfc2217:4002/tls,modbus:5020/1=17/2=18/KickOld=1,modbus:unix:/run/x/ID.sock" as
// center.ini's [NETPORTS] holds them; errors name the entry.
QList<NetListenerConfig> ParseNetListeners(const QMap<QString, QString>& entries, QStringList* errors);
// "192.168.1.0/24, 10.0.0.5" -> networks; errors name the entry.
QList<QPair<QHostAddress, int>> ParseAllowList(const QString& text, QStringList* errors);

struct NetCounters {
    QString id;
    NetKind kind = NetKind::Raw;
    quint16 port = 0;
    QString path; // a Unix-domain listener's socket
    bool tls = false;
    int clients = 0;
    quint64 connects = 0, refused = 0, bytesIn = 0, bytesOut = 0;
    quint64 droppedBytes = 0; // clients' bytes for the DTU while its session was offline (the DTU's, on its first listener)
    quint64 kicked = 0; // let go to make room for a new client
    quint64 cutOff = 0; // let go by the listener: idle, too slow to read, not Modbus, a request left unfinished
    // Modbus: the DTU's bus, shown on its first modbus listener
    quint64 requests = 0, responses = 0, timeouts = 0, badCrc = 0, wrongUnit = 0, busy = 0, unavailable = 0, unmatched = 0;
};

class NetListener;
class ModbusBus;

class NetPorts : public QObject {
    Q_OBJECT
public:
    NetPorts();
    ~NetPorts() override;
    // The listeners from now on: those unchanged keep their clients. Answers the lines of
    // what could not be done (a port that cannot be bound...).
    QStringList configure(const QList<NetListenerConfig>& listeners, const NetOptions& options);
    // Field data of a DTU (not the console's own replies).
    void fromField(const QString& id, const QByteArray& bytes);
    // A heartbeat of the field DTU, a new session of the console's: the site is there.
    void fieldBeat(const QString& id);
    void sessionUp(const QString& id);
    // The DTU's session went online or offline (a new session says online too): its RFC 2217
    // clients see it on their modem lines.
    void setOnline(const QString& id, bool online);
    // Whether the DTU has a Modbus bus (a modbus listener): then its port is one more RTU
    // master on it, and the field's bytes reach the port only as answers to its requests.
    bool hasBus(const QString& id) const { return buses_.contains(id); }
    // Bytes a local program wrote into the DTU's port (port: who it is, for its answers).
    void fromLocalMaster(const QString& id, const void* port, const QByteArray& bytes, std::function<void(const QByteArray&)> writeBack);
    // A port that went: its requests are dropped.
    void forgetLocalMaster(const void* port);
    // A network client's bytes for a DTU whose session is offline: counted, said once an outage.
    void droppedOffline(const QString& id, qsizetype bytes);
    std::vector<NetCounters> counters() const;
    // Whether a DTU can be reached now; a gateway answers at once (exception 0x0A) when not.
    std::function<bool(const QString& id)> reachable;

signals:
    void toField(const QString& id, const QByteArray& bytes);
    void log(const QString& line); // a line for the run log: connects, disconnects, refusals

private:
    struct LocalMaster;
    std::vector<std::unique_ptr<NetListener>> listeners_;
    std::map<QString, std::unique_ptr<ModbusBus>> buses_;
    std::map<std::pair<QString, const void*>, std::unique_ptr<LocalMaster>> locals_;
    struct Outage { quint64 total = 0, now = 0; }; // bytes dropped in all, and in the outage under way
    QHash<QString, Outage> dropped_;
    QHash<QString, QList<NetListener*>> byId_;
    NetOptions options_;
};

} // namespace dtu
