#pragma once
// What a monitoring system reads of the console: Prometheus metrics, the device list as
// JSON and a health answer, served on a loopback address by Qt's HTTP server. Pages are
// made on the console's thread between events, so a request never races the relay. Every
// route checks the Host (DNS rebinding); /metrics needs [STATUS] MetricsToken when one is set
// and for any client but this machine's own; /dtus needs the token or a web console session.
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>

class QHttpServer;
class QHttpServerRequest;
class QHttpServerResponse;

namespace dtu {

class ConsoleContext;

// The pages themselves, for the server and for tests.
QByteArray MetricsText(ConsoleContext& ctx, const QString& program);
QByteArray DtusJson(ConsoleContext& ctx);

class StatusServer : public QObject {
    Q_OBJECT
public:
    StatusServer(ConsoleContext& ctx, QString program, QObject* parent = nullptr);
    ~StatusServer() override;
    // "host:port", "port" (loopback), or empty/"0" for off. False with a reason when it
    // cannot listen; the console runs on either way.
    bool listen(const QString& address, QString* why);
    quint16 port() const { return port_; }
    // TLS for the whole listener, set before listen(); false with why when the files do not do.
    bool useTls(const QString& certFile, const QString& keyFile, QString* why);
    bool tls() const { return !tlsCert_.isEmpty(); }
    QHttpServer* server() const { return http_.get(); }
    QHostAddress address() const { return address_; }
    class HttpGuard* guard() const { return guard_; }
    const QStringList& serverNames() const { return serverNames_; }
    // Whether a request comes with a live web console session (for /dtus).
    void setSessionCheck(std::function<bool(const QHttpServerRequest&)> check) { sessionCheck_ = std::move(check); }

private:
    // Host, then the bearer token (or, for /dtus, a session; for /metrics without a token,
    // this machine asking directly): 0 when the request may have the page, else its status.
    int refusal(const QHttpServerRequest& request, const char* page, bool sessionWill);
    QHttpServerResponse refused(int status) const;
    ConsoleContext& ctx_;
    QString program_;
    std::unique_ptr<QHttpServer> http_;
    class HttpGuard* guard_ = nullptr; // the listener, with the bounds the HTTP server lacks
    quint16 port_ = 0;
    QHostAddress address_;
    QByteArray tlsCert_, tlsKey_;
    QStringList serverNames_;
    std::function<bool(const QHttpServerRequest&)> sessionCheck_;
};

} // namespace dtu
