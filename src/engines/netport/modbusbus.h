#pragma once
// One Modbus RTU bus per DTU: every master that reaches the field device behind it (the
// gateway's TCP clients, an RTU master on the DTU's pseudo-terminal) takes its turn, one
// request on the bus at a time. An answer is taken only when it is the one the request in
// flight asked for (slave, function or its exception, the length or echo the request implies);
// anything else is dropped and counted. After a timeout the bus stays quiet for a while, so a
// late answer is dropped instead of being handed to the next request.
//
//   Idle --submit--> Waiting --answer--> Idle
//                       |--timeout--> Quiet --quiet time--> Idle
//   Idle --broadcast--> Quiet (turnaround) --> Idle
#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <deque>
#include <functional>
#include <optional>

namespace dtu {

struct ModbusCounters {
    quint64 requests = 0, responses = 0, timeouts = 0, badCrc = 0, wrongUnit = 0, busy = 0, unavailable = 0;
    quint64 unmatched = 0; // whole frames (or bytes out of turn) that answered no request in flight
};

struct ModbusBusOptions {
    int timeoutMs = 3000;     // the wait for the field's answer
    int quietMs = -1;         // after a timeout, what arrives this long is dropped (-1: timeoutMs)
    int queue = 16;           // requests waiting behind the one in flight
    int fieldSilentMs = 90000; // no heartbeat or data this long: the field is taken as gone (0: never)
    int turnaroundMs = 100;   // after a broadcast, the slaves' time to act on it
    bool operator==(const ModbusBusOptions&) const = default;
};

// The byte count or echo an answer to this request must have; nullopt for a function whose
// answer's length only its CRC tells. Request and answer are address + PDU (+ CRC).
std::optional<int> RtuAnswerLength(const QByteArray& request);
// Whether a whole answer frame (CRC checked already) answers this request.
bool RtuAnswers(const QByteArray& request, const QByteArray& answer);
// How long the RTU request that starts the buffer is; nullopt while too little has come to
// tell, 0 for a function whose length only its CRC tells.
std::optional<int> RtuRequestLength(const QByteArray& buffer);

// Writes a master may send to every slave at once (unit 0); a read to unit 0 has no answer.
bool ModbusBroadcastable(quint8 function);
// What the gateway answers a master for a broadcast it sent on: the echo a slave would give.
QByteArray ModbusBroadcastAnswer(const QByteArray& pdu);

class ModbusBus : public QObject {
    Q_OBJECT
public:
    // The whole RTU answer (address, PDU, CRC); or, with an empty frame, the exception the
    // gateway answers in the slave's place (0x06 busy, 0x0A unreachable, 0x0B no answer, or 0
    // for "nothing to answer": a master on the serial side gets silence, as on a real bus).
    using Reply = std::function<void(const QByteArray& frame, quint8 exception)>;

    explicit ModbusBus(const QString& id, const ModbusBusOptions& options = {});
    ~ModbusBus() override;
    void setOptions(const ModbusBusOptions& options);

    // A request (address + PDU, no CRC) from a master, answered through reply exactly once,
    // unless the master is forgotten first.
    void submit(const void* master, const QByteArray& addressAndPdu, Reply reply);
    // A master that went: its requests are dropped, its answers never delivered.
    void forget(const void* master);

    void fromField(const QByteArray& bytes);
    void fieldAlive();  // a heartbeat: the site is there
    void sessionUp();   // the DTU's session (re)started: the site gets a fresh grace period
    // Whether the DTU's session is online now; unset: always.
    std::function<bool()> online;

    // A request the gateway answered itself (no such slave, a broadcast read).
    void countRefused() { ++n_.requests; ++n_.unavailable; }
    void countBadFrame() { ++n_.badCrc; }

    const ModbusCounters& counters() const { return n_; }
    bool busy() const { return state_ != State::Idle || !queue_.empty(); }

signals:
    void toField(const QByteArray& frame);
    void log(const QString& line);

private:
    enum class State { Idle, Waiting, Quiet };
    struct Request {
        const void* master = nullptr;
        QByteArray request; // address + PDU
        Reply reply;
    };
    void setState(State s, int timerMs = 0);
    void next();
    void finish(const QByteArray& frame, quint8 exception);
    void onTimer();
    bool fieldPresent() const;
    bool probeDue() const; // while the site seems gone, a request is tried this often
    void scan();

    QString id_;
    ModbusBusOptions options_;
    State state_ = State::Idle;
    QTimer timer_;
    std::deque<Request> queue_;
    std::optional<Request> inFlight_;
    QByteArray reply_;
    QElapsedTimer sinceSign_;  // since the field's last sign of life
    QElapsedTimer sinceProbe_; // since a request last went out while the field seemed gone
    bool absentSaid_ = false;
    bool noiseCounted_ = false; // the request in flight's noise is counted once
    ModbusCounters n_;
};

} // namespace dtu
