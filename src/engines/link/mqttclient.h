#pragma once
// One libmosquitto session driven by the Qt event loop: a read notifier on the
// session's socket, a write notifier armed only while libmosquitto has bytes to send,
// and the engine's timer for keep-alive work. Callbacks are collected and delivered
// as signals from the event loop, so a handler may destroy the client safely.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <vector>

struct mosquitto;
struct ssl_ctx_st;
struct mosquitto_message;
class QSocketNotifier;

namespace dtu {

struct MqttOptions {
    QString host = QStringLiteral("127.0.0.1");
    int port = 1883;
    QString clientId;
    QString username;
    QString password;
    int keepAlive = 60;
    QString willTopic;
    QByteArray willPayload;
    bool willRetain = true;
    QString caFile, certFile, keyFile;
    // With TLS and host an address: the name the broker's certificate must carry. The name
    // is looked up elsewhere, so that connecting never waits on a name server.
    QString tlsName;
    int sendMaximum = 100; // QoS 1 messages in flight before libmosquitto queues
    class SocketWatcher* watcher = nullptr; // shared by many sessions; else one notifier pair each
};

class MqttClient : public QObject {
    Q_OBJECT
public:
    explicit MqttClient(MqttOptions options, QObject* parent = nullptr);
    ~MqttClient() override;

    static void libraryInit();
    static QString libraryVersion();
    static QString errorText(int mosquittoError);

    // false when the attempt could not even start; errorString() says why.
    bool connectToBroker();
    void disconnectFromBroker();
    // Message id (>= 0) or a negative libmosquitto error code.
    int publish(const QString& topic, const QByteArray& payload, int qos, bool retain = false);
    int subscribe(const QString& topic, int qos) { return subscribe(QStringList{topic}, qos); }
    // All in one SUBSCRIBE: one packet and one acknowledgement each way.
    int subscribe(const QStringList& topics, int qos);
    void misc(); // keep-alive work, once a second
    bool isConnected() const { return connected_; }
    int socket() const { return fd_; }
    QString errorString() const { return error_; }
    // rc's text, with libmosquitto's reason when it gave one (a TLS handshake refused, say).
    QString failureText(int rc) const;
    const MqttOptions& options() const { return opts_; }

    // An owner of thousands of sessions hears of each through one pointer: the signals'
    // four connections cost about 0.7 KiB a session. Told first, before the signals.
    class Listener {
    public:
        virtual void sessionConnected(MqttClient& client, int rc) = 0;
        virtual void sessionDisconnected(MqttClient& client, int rc) = 0;
        virtual void sessionMessage(MqttClient& client, const QString& topic, const QByteArray& payload, bool retained) = 0;
        virtual void sessionPublished(MqttClient& client, int mid) = 0;

    protected:
        ~Listener() = default;
    };
    void setListener(Listener* listener) { listener_ = listener; }

signals:
    void connected(int rc); // CONNACK code, 0 = accepted
    void disconnected(int rc); // 0 = we asked for it
    void messageReceived(const QString& topic, const QByteArray& payload, bool retained);
    void published(int mid);

private:
    struct Event {
        enum Kind { Connect, Disconnect, Message, Publish } kind;
        int code = 0;
        QString topic;
        QByteArray payload;
        bool retained = false;
    };
    static void onConnect(mosquitto*, void*, int);
    static void onDisconnect(mosquitto*, void*, int);
    static void onMessage(mosquitto*, void*, const mosquitto_message*);
    static void onPublish(mosquitto*, void*, int);
    void post(Event e);
    void flush();
    void syncSocket(); // (re)create notifiers for the current socket, arm writing as needed
    void dropNotifiers();
    void handleRead();
    void handleWrite();
    int writeQueued(); // what libmosquitto queued, written now; its error code
    void lostUnsaid(int rc); // a session that ended without libmosquitto saying so
    bool handshakeDead();    // a TLS handshake on a refused or reset connection: ended, and said
    QString configureTls(ssl_ctx_st* ctx) const; // CA, own certificate, the name to check; the error or empty

    MqttOptions opts_;
    mosquitto* m_ = nullptr;
    QString libraryError_; // libmosquitto's last error line, its reason
    ssl_ctx_st* sslCtx_ = nullptr; // ours, with the name the certificate must carry
    int fd_ = -1;
    bool connected_ = false;
    bool dead_ = false;           // its socket is given up (handshakeDead), though libmosquitto still holds it
    bool disconnectSaid_ = false; // libmosquitto (or lostUnsaid) told of this session's end
    bool flushScheduled_ = false;
    bool reading_ = false; // inside handleRead, which hands events over itself
    Listener* listener_ = nullptr;
    QSocketNotifier* readN_ = nullptr;
    QSocketNotifier* writeN_ = nullptr;
    std::vector<Event> events_;
    // A session reads one or two topics: the last one's text is kept, not made per packet.
    QByteArray lastTopicRaw_;
    QString lastTopic_;
    QString error_;
};

} // namespace dtu
