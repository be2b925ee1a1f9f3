/*
 * Builds and checks Modbus RTU frames by letting libmodbus append the CRC. One Framer, made on
 * first use, writes a request into one end of a socket pair and reads the finished frame back from
 * the other, under a mutex that keeps each write paired with its own read. RtuCrcOk rebuilds a
 * frame from its body and compares the two, and RtuReplyLength predicts an answer's length from
 * its function code.
 */
#include "engines/netport/rtuframe.h"

#include <modbus.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace dtu {

namespace {
// One RTU context writing into one end of a socket pair, read back at the other: what
// libmodbus sends is the frame. Small writes into a socket pair never wait.
class Framer {
public:
    Framer() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) throw std::runtime_error("socketpair failed");
        // The device is never opened, since modbus_connect is not called; the context only
        // supplies RTU framing.
        ctx_ = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
        if (!ctx_) throw std::runtime_error("modbus_new_rtu failed");
        modbus_set_socket(ctx_, fds_[0]);
    }
    ~Framer() {
        modbus_set_socket(ctx_, -1);
        modbus_free(ctx_);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    QByteArray frame(const QByteArray& raw) {
        std::lock_guard lock(mutex_);
        // At least an address and a function, and room for the two CRC bytes within the largest
        // RTU frame.
        if (raw.size() < 2 || raw.size() > MODBUS_RTU_MAX_ADU_LENGTH - 2) return {};
        const int n = modbus_send_raw_request(ctx_, reinterpret_cast<const uint8_t*>(raw.constData()), raw.size());
        if (n != raw.size() + 2) return {};
        QByteArray out(n, Qt::Uninitialized);
        return ::read(fds_[1], out.data(), static_cast<size_t>(n)) == n ? out : QByteArray();
    }

private:
    int fds_[2] = {-1, -1};
    modbus_t* ctx_ = nullptr;
    std::mutex mutex_;
};

Framer& framer() {
    static Framer f;
    return f;
}
} // namespace

QByteArray RtuFrame(const QByteArray& addressAndPdu) { return framer().frame(addressAndPdu); }

bool RtuCrcOk(const QByteArray& frame) {
    // For example, an 8-byte frame is rebuilt from its first 6 bytes, and a wrong CRC makes the
    // two differ.
    return frame.size() >= 4 && RtuFrame(frame.left(frame.size() - 2)) == frame;
}

std::optional<int> RtuReplyLength(const QByteArray& b) {
    if (b.size() < 2) return std::nullopt;
    const auto fn = static_cast<quint8>(b[1]);
    if (fn & 0x80) return 5; // exception: address, function, code, CRC
    switch (fn) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x0C: case 0x11: case 0x14: case 0x15: case 0x17:
        if (b.size() < 3) return std::nullopt;
        // For example, function 0x03 with byte count 4 gives 3 + 4 + 2 = 9 bytes.
        return 3 + static_cast<quint8>(b[2]) + 2; // byte count
    case 0x05: case 0x06: case 0x0B: case 0x0F: case 0x10:
        return 8;
    case 0x07:
        return 5;
    case 0x16:
        return 10;
    default:
        // Any other function gives 0: no length follows from the function alone.
        return 0;
    }
}

} // namespace dtu
