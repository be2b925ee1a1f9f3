#pragma once
// The server's side of a Telnet connection carrying RFC 2217 (COM Port Control): data both
// ways with IAC doubled, the option negotiation answered once per option (no loops), the
// port's settings acknowledged with what was asked (the far device's real line is the DTU's
// business) and flow control, break and purge taken as done.
#include <QByteArray>
#include <QSet>

namespace dtu {

class Rfc2217Session {
public:
    // What the server says on connecting: it will do binary and the COM port option.
    QByteArray greeting();
    // Bytes from the client: the data among them (for the field) into data, answers to the
    // client into reply. Commands split across reads are kept until their end.
    void feed(const QByteArray& in, QByteArray& data, QByteArray& reply);
    // Field bytes for the client.
    static QByteArray escape(const QByteArray& data);

    quint32 baudRate() const { return baud_; }

private:
    void option(quint8 verb, quint8 opt, QByteArray& reply);
    void subnegotiation(const QByteArray& sb, QByteArray& reply);

    enum class State { Data, Iac, Verb, Sb, SbIac } state_ = State::Data;
    quint8 verb_ = 0;
    QByteArray sb_;
    QSet<int> sentDo_, sentWill_; // each option answered once: no negotiation loops
    quint32 baud_ = 9600;
    quint8 dataSize_ = 8, parity_ = 1, stopSize_ = 1, control_ = 1;
};

} // namespace dtu
