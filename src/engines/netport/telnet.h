#pragma once
// The server's side of a Telnet connection carrying RFC 2217 (COM Port Control): data both
// ways with IAC doubled, the option negotiation answered once per option (no loops), the
// port's settings acknowledged with what was asked (the far device's real line is the DTU's
// business) and flow control, break and purge taken as done. The modem lines stand for the
// DTU's session: DSR, CTS and CD are on while it is online.
#include <QByteArray>
#include <QSet>
#include <QString>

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

    // The DTU's session went online or offline: the notification the client is owed (nothing
    // before it took up COM port control, when nothing changed, or when its mask hides it).
    QByteArray setOnline(bool online);
    // The line the client set ("115200 8E1"), once for each change; empty when it did not change
    // since last taken (a client setting the same again is no change).
    QString takeLineChange();
    bool lineChanged() const { return lineSet_ && lineSettings() != lineTaken_; }

    quint32 baudRate() const { return baud_; }
    QString lineSettings() const;

    // Modem state bits (RFC 2217 NOTIFY-MODEMSTATE).
    static constexpr quint8 kCts = 0x10, kDsr = 0x20, kCd = 0x80;
    static constexpr quint8 kDeltaCts = 0x01, kDeltaDsr = 0x02, kDeltaCd = 0x08;

private:
    void option(quint8 verb, quint8 opt, QByteArray& reply);
    void subnegotiation(const QByteArray& sb, QByteArray& reply);
    void takeUpComPort(QByteArray& reply);
    quint8 modemState() const { return online_ ? quint8(kCts | kDsr | kCd) : quint8(0); }
    static QByteArray answer(quint8 command, const QByteArray& value);

    enum class State { Data, Iac, Verb, Sb, SbIac } state_ = State::Data;
    quint8 verb_ = 0;
    QByteArray sb_;
    QSet<int> sentDo_, sentWill_; // each option answered once: no negotiation loops
    quint32 baud_ = 9600;
    quint8 dataSize_ = 8, parity_ = 1, stopSize_ = 1, control_ = 1;
    bool lineSet_ = false; // the client set something of its line
    QString lineTaken_;
    bool online_ = true;
    bool comPort_ = false;    // the client took up COM port control (WILL, or a command) and heard the modem lines
    quint8 modemMask_ = 0xFF; // SET-MODEMSTATE-MASK; RFC 2217's default: everything
};

} // namespace dtu
