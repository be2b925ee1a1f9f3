// What network clients and the field send the listeners: Telnet/RFC 2217 from a client, in
// pieces of any size, and RTU answers measured and checked. Escaped data always reads back as
// itself, however it is split. The field's bytes after a Modbus request, in pieces: whatever the
// bus hands back is a whole frame that answers that request.
#include "engines/netport/modbusbus.h"
#include "engines/netport/rtuframe.h"
#include "engines/netport/telnet.h"

#include <QCoreApplication>
#include <cstdlib>

using namespace dtu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int chunk = data[0] % 16 + 1;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));

    Rfc2217Session any;
    QByteArray out, reply;
    for (qsizetype i = 0; i < bytes.size(); i += chunk) {
        any.feed(bytes.mid(i, chunk), out, reply);
        reply += any.setOnline(data[0] & 0x10 ? (i / chunk) % 2 == 0 : true); // the session coming and going between reads
        (void)any.takeLineChange();
    }
    if (out.size() > bytes.size()) std::abort();
    if (!reply.isEmpty() && static_cast<quint8>(reply[0]) != 0xFF) std::abort();

    Rfc2217Session clean;
    const QByteArray escaped = Rfc2217Session::escape(bytes);
    out.clear();
    reply.clear();
    for (qsizetype i = 0; i < escaped.size(); i += chunk) clean.feed(escaped.mid(i, chunk), out, reply);
    if (out != bytes || !reply.isEmpty()) std::abort();

    if (const auto len = RtuReplyLength(bytes); len && *len != 0 && (*len < 5 || *len > 260)) std::abort();
    if (bytes.size() >= 2 && bytes.size() <= 254 && !RtuCrcOk(RtuFrame(bytes))) std::abort();
    (void)RtuCrcOk(bytes);

    static int argc = 1;
    static char name[] = "fuzz_netport";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv); // the bus's timers need a Qt thread
    if (bytes.size() >= 6) {
        const QByteArray request = bytes.left(6);
        ModbusBusOptions o;
        o.fieldSilentMs = 0;
        ModbusBus bus(QStringLiteral("F"), o);
        bool wrong = false;
        bus.submit(&bus, request, [&](const QByteArray& frame, quint8) {
            if (!frame.isEmpty() && (!RtuCrcOk(frame) || !RtuAnswers(request, frame))) wrong = true;
        });
        for (qsizetype i = 6; i < bytes.size(); i += chunk) bus.fromField(bytes.mid(i, chunk));
        if (wrong) std::abort();
    }
    (void)RtuRequestLength(bytes);
    return 0;
}
