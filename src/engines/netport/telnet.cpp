#include "engines/netport/telnet.h"

#include "engines/netport/rtuframe.h"

namespace dtu {

namespace {
constexpr quint8 SE = 240, SB = 250, WILL = 251, WONT = 252, DO = 253, DONT = 254, IAC = 255;
constexpr quint8 BINARY = 0, SGA = 3, COM_PORT = 44;
constexpr quint8 kServerOffset = 100; // a server's answer to command N is N + 100
constexpr quint8 NOTIFY_MODEMSTATE = 7, SET_MODEMSTATE_MASK = 11;

QByteArray cmd(quint8 verb, quint8 opt) { return Bytes({unsigned(IAC), unsigned(verb), unsigned(opt)}); }
bool supported(quint8 opt) { return opt == BINARY || opt == SGA || opt == COM_PORT; }
} // namespace

QByteArray Rfc2217Session::greeting() {
    QByteArray out;
    for (quint8 opt : {BINARY, SGA}) {
        out += cmd(WILL, opt);
        sentWill_.insert(opt);
    }
    for (quint8 opt : {BINARY, SGA, COM_PORT}) {
        out += cmd(DO, opt);
        sentDo_.insert(opt);
    }
    return out;
}

QByteArray Rfc2217Session::escape(const QByteArray& data) {
    if (!data.contains(char(IAC))) return data;
    QByteArray out;
    out.reserve(data.size() + 8);
    for (char c : data) {
        out += c;
        if (static_cast<quint8>(c) == IAC) out += c;
    }
    return out;
}

void Rfc2217Session::feed(const QByteArray& in, QByteArray& data, QByteArray& reply) {
    for (char ch : in) {
        const auto c = static_cast<quint8>(ch);
        switch (state_) {
        case State::Data:
            if (c == IAC) state_ = State::Iac;
            else data += ch;
            break;
        case State::Iac:
            if (c == IAC) {
                data += ch; // a doubled IAC is the byte 0xFF
                state_ = State::Data;
            } else if (c == WILL || c == WONT || c == DO || c == DONT) {
                verb_ = c;
                state_ = State::Verb;
            } else if (c == SB) {
                sb_.clear();
                state_ = State::Sb;
            } else {
                state_ = State::Data; // NOP, break, AYT...: nothing to do on a virtual line
            }
            break;
        case State::Verb:
            option(verb_, c, reply);
            state_ = State::Data;
            break;
        case State::Sb:
            if (c == IAC) state_ = State::SbIac;
            else if (sb_.size() < 64) sb_ += ch; // a subnegotiation is a few bytes; more is garbage
            break;
        case State::SbIac:
            if (c == SE) {
                subnegotiation(sb_, reply);
                state_ = State::Data;
            } else {
                if (c == IAC && sb_.size() < 64) sb_ += ch;
                state_ = State::Sb;
            }
            break;
        }
    }
}

void Rfc2217Session::option(quint8 verb, quint8 opt, QByteArray& reply) {
    if (verb == WILL) { // the client will: we agree once (our own DO earlier was the question)
        if (!sentDo_.contains(opt)) {
            sentDo_.insert(opt);
            reply += cmd(supported(opt) ? DO : DONT, opt);
        }
        if (opt == COM_PORT) takeUpComPort(reply);
    } else if (verb == WONT) {
        if (opt == COM_PORT) comPort_ = false;
    } else if (verb == DO) {
        if (sentWill_.contains(opt)) return;
        sentWill_.insert(opt);
        reply += cmd(supported(opt) && opt != COM_PORT ? WILL : WONT, opt);
    }
    // WONT and DONT need no answer once refused; nothing we offered is essential to data.
}

void Rfc2217Session::subnegotiation(const QByteArray& sb, QByteArray& reply) {
    if (sb.size() < 2 || static_cast<quint8>(sb[0]) != COM_PORT) return;
    auto command = static_cast<quint8>(sb[1]);
    const QByteArray value = sb.mid(2);
    const auto first = [&value] { return value.isEmpty() ? 0 : static_cast<quint8>(value[0]); };
    QByteArray back;
    switch (command) {
    case 0: // SIGNATURE
        back = value.isEmpty() ? QByteArray("dtuconsole") : QByteArray();
        break;
    case 1: // SET-BAUDRATE: 4 bytes, network order; 0 asks
        if (value.size() == 4) {
            const quint32 asked = (quint32(quint8(value[0])) << 24) | (quint32(quint8(value[1])) << 16) | (quint32(quint8(value[2])) << 8) |
                                  quint8(value[3]);
            if (asked) {
                baud_ = asked;
                lineSet_ = true;
            }
        }
        back = Bytes({unsigned(baud_ >> 24), unsigned(baud_ >> 16), unsigned(baud_ >> 8), unsigned(baud_)});
        break;
    case 2: // SET-DATASIZE; 0 asks
        if (first() >= 5 && first() <= 8) {
            dataSize_ = first();
            lineSet_ = true;
        }
        back = QByteArray(1, char(dataSize_));
        break;
    case 3: // SET-PARITY
        if (first() >= 1 && first() <= 5) {
            parity_ = first();
            lineSet_ = true;
        }
        back = QByteArray(1, char(parity_));
        break;
    case 4: // SET-STOPSIZE
        if (first() >= 1 && first() <= 3) {
            stopSize_ = first();
            lineSet_ = true;
        }
        back = QByteArray(1, char(stopSize_));
        break;
    case 5: // SET-CONTROL: flow control, break, DTR, RTS: taken as set, changing nothing
        if (!value.isEmpty() && quint8(value[0]) != 0 && quint8(value[0]) != 4 && quint8(value[0]) != 7 && quint8(value[0]) != 10 &&
            quint8(value[0]) != 13)
            control_ = quint8(value[0]);
        back = QByteArray(1, value.isEmpty() || quint8(value[0]) == 0 ? char(control_) : value[0]);
        break;
    case 6: // NOTIFY-LINESTATE: the server's to send; nothing happens on a virtual line
        return;
    case NOTIFY_MODEMSTATE: // a client polling the modem lines: as they are now
        back = QByteArray(1, char(modemState()));
        break;
    case 8: case 9: // FLOWCONTROL-SUSPEND, -RESUME: nothing to hold back on a virtual line
        back = QByteArray();
        break;
    case SET_MODEMSTATE_MASK: // acknowledged, then the lines it lets through
        if (!value.isEmpty()) modemMask_ = first();
        reply += answer(command, QByteArray(1, char(modemMask_)));
        command = NOTIFY_MODEMSTATE;
        back = QByteArray(1, char(modemState() & modemMask_));
        break;
    case 10: case 12: // SET-LINESTATE-MASK, PURGE-DATA
        back = value.left(1);
        break;
    default:
        return;
    }
    reply += answer(command, back);
    // A client giving COM port commands has taken it up, whether or not it said WILL: pyserial
    // does not when our DO reaches it before it asks.
    if (command == NOTIFY_MODEMSTATE) comPort_ = true; // it has just heard the lines
    else takeUpComPort(reply);
}

// Clients read the modem lines from the last notification and ask for none: the first goes as
// soon as the client takes up COM port control.
void Rfc2217Session::takeUpComPort(QByteArray& reply) {
    if (comPort_) return;
    comPort_ = true;
    reply += answer(NOTIFY_MODEMSTATE, QByteArray(1, char(modemState() & modemMask_)));
}

QByteArray Rfc2217Session::answer(quint8 command, const QByteArray& value) {
    return Bytes({unsigned(IAC), unsigned(SB), unsigned(COM_PORT), unsigned(command + kServerOffset)}) + escape(value) +
           Bytes({unsigned(IAC), unsigned(SE)});
}

QByteArray Rfc2217Session::setOnline(bool online) {
    if (online == online_) return {};
    const quint8 before = modemState();
    online_ = online;
    if (!comPort_) return {};
    const quint8 now = modemState(), changed = before ^ now;
    quint8 value = now;
    if (changed & kCts) value |= kDeltaCts;
    if (changed & kDsr) value |= kDeltaDsr;
    if (changed & kCd) value |= kDeltaCd;
    value &= modemMask_; // RFC 2217: the state ANDed with the mask, sent when not zero
    return value ? answer(NOTIFY_MODEMSTATE, QByteArray(1, char(value))) : QByteArray();
}

QString Rfc2217Session::lineSettings() const {
    static const char parity[] = "?NOEMS";
    const QString stop = stopSize_ == 3 ? QStringLiteral("1.5") : QString::number(stopSize_);
    return QStringLiteral("%1 %2%3%4").arg(baud_).arg(int(dataSize_)).arg(QLatin1Char(parity[parity_ <= 5 ? parity_ : 0])).arg(stop);
}

QString Rfc2217Session::takeLineChange() {
    if (!lineSet_) return {};
    const QString now = lineSettings();
    if (now == lineTaken_) return {};
    lineTaken_ = now;
    return now;
}

} // namespace dtu
