#pragma once
// The listener in front of Qt's HTTP server, which sets no bounds of its own: it would
// buffer a body of any announced length, an endless header, and hold half-sent requests and
// connections for ever. Each connection's bytes are looked at before the server reads them;
// past a bound the client gets 413, 431, 408 or 503 and the connection is closed. A connection
// holds its slot for as long as its socket is really open, a WebSocket too; one address cannot
// take every slot, and WebSockets never take the last ones, which are kept for requests.
#include "console/web/websessions.h"

#include <QHash>
#include <QMap>
#include <QTcpServer>
#include <QTimer>
#include <functional>
#include <memory>

namespace dtu {

struct HttpLimits {
    int maxConnections = 64;
    // Connections one address may hold; a trusted proxy's are not counted so.
    int perAddress = 32;
    // Slots WebSockets never take: a request (/healthz, /metrics, a login) always finds one.
    int reserve = 16;
    // WebSockets of one client (behind a trusted proxy: the one its X-Forwarded-For names).
    int webSocketsPerAddress = 16;
    qint64 maxHeaderBytes = 16 * 1024;
    qint64 maxBodyBytes = 1024 * 1024;
    int requestMs = 10000; // from the first byte of a request to its end
    int idleMs = 60000;    // a kept-alive connection with no request
    int reclaimIdleMs = 2000; // when every slot is taken, a kept-alive one idle this long makes room
    int lingerMs = 5000;   // a refused client's leftover bytes are read and dropped this long at most
    int maxLingering = 64; // refused clients read out at once; past that they are cut off at once
};

// The first line of a kind goes to the run log; for a while after it, those like it are only
// counted, and the count is said when the while is over. A flood costs one line in 10 s.
class RepeatedLines {
public:
    explicit RepeatedLines(qint64 quietMs = 10000) : quietMs_(quietMs) {}
    // The line to say now, or empty while its kind is quiet (then it is counted).
    QString pass(const QString& kind, const QString& line, qint64 nowMs);
    // For each kind whose quiet time is over: its count as a line, when there was one.
    QStringList flush(qint64 nowMs);
    bool isEmpty() const { return seen_.isEmpty(); }

private:
    struct Seen {
        qint64 saidMs = 0;
        int unsaid = 0;
        QString line;
    };
    qint64 quietMs_;
    QHash<QString, Seen> seen_;
};

class HttpGuard : public QTcpServer {
    Q_OBJECT
public:
    explicit HttpGuard(HttpLimits limits = {}, QObject* parent = nullptr);
    ~HttpGuard() override;
    int connections() const;
    int webSockets() const;
    int lingering() const;
    // Every connection speaks TLS with this PEM certificate and key.
    void useTls(const QByteArray& certificate, const QByteArray& key);
    void setTrustedProxies(const TrustedProxies& proxies) { proxies_ = proxies; }
    // Looks at a WebSocket upgrade's request (its header as sent) before Qt's WebSocket server
    // takes the connection: empty to let it, else why not, and the client gets 403 as plain
    // HTTP (a stranger costs no WebSocket at all).
    void setUpgradeCheck(std::function<QString(const QByteArray& header, const QHostAddress& client)> check) { upgradeCheck_ = std::move(check); }
    const TrustedProxies& trustedProxies() const { return proxies_; }
    qint64 refused() const { return refused_; }
    const QMap<int, qint64>& refusedByStatus() const { return refusedBy_; }

    // A refusal's line for the run log, the first of its kind (say, one client's 503s) at once
    // and those like it in the next 10 s as a count.
    void say(const QString& kind, const QString& line);

signals:
    // The run log's lines: a refusal (the peer and why), or how many like it went unsaid.
    void refusedRequest(const QString& line);

protected:
    void incomingConnection(qintptr fd) override;

private:
    friend class GuardedConnection;
    friend class RefusedConnection;
    struct Book;
    void refuse(class QTcpSocket* socket, int status, const char* reason, const QString& why);
    // Closes the connection idle longest (of this address, when given) to make room.
    bool reclaimIdle(const QString& address);
    HttpLimits limits_;
    QByteArray tlsCert_, tlsKey_;
    TrustedProxies proxies_;
    std::function<QString(const QByteArray&, const QHostAddress&)> upgradeCheck_;
    std::shared_ptr<Book> book_; // the counts, shared with connections that may outlive the guard
    RepeatedLines lines_;
    QTimer linesTimer_;
    qint64 refused_ = 0;
    QMap<int, qint64> refusedBy_;
};

} // namespace dtu
