/*
 * Builds and checks DTU frames: AA 55, a big-endian length counting itself, the command word and
 * payload, then a 16-bit byte sum over those fields. BuildCommandFrame writes that layout, and
 * SignalValue and ClockValue read it back, each checking header, command, length and sum before
 * taking the payload.
 */
#include "core/frame.h"

#include "core/codec.h"

namespace dtu {

namespace {
// The sum wraps at 16 bits: bytes totalling 0x10203 give 0x0203.
std::uint16_t sum16(const QByteArray& b, qsizetype from, qsizetype count) {
    std::uint32_t s = 0;
    for (qsizetype i = from; i < from + count; ++i) s += static_cast<std::uint8_t>(b[i]);
    return static_cast<std::uint16_t>(s & 0xFFFF);
}
std::uint8_t u8(const QByteArray& b, qsizetype i) { return static_cast<std::uint8_t>(b[i]); }
} // namespace

std::uint16_t CommandWord(const char* hex) {
    const QByteArrayView v(hex);
    return static_cast<std::uint16_t>(HexToInt(v.first(2)) * 256 + HexToInt(v.sliced(2, 2)));
}

QByteArray BuildCommandFrame(std::uint16_t command, const QByteArray& payload) {
    // Covers the length field, command word and payload: an empty payload gives 4 and an 8-byte
    // frame.
    const int len = static_cast<int>(payload.size()) + 4;
    QByteArray f;
    f.reserve(payload.size() + 8);
    f.append(char(0xAA)).append(char(0x55));
    f.append(static_cast<char>((len / 256) & 0xFF)).append(static_cast<char>(len % 256));
    f.append(WordToBytes(command));
    f.append(payload);
    // The sum starts after AA 55 and covers exactly len bytes.
    f.append(WordToBytes(sum16(f, 2, f.size() - 2)));
    return f;
}

QByteArray ClockPayload(const QDateTime& when) {
    const QDate d = when.date();
    const QTime t = when.time();
    return QString::asprintf("%.4d-%.2d-%.2d %.2d:%.2d:%.2d", d.year(), d.month(), d.day(), t.hour(), t.minute(),
                             t.second())
        .toLatin1();
}

bool LooksLikeSignalReply(const QByteArray& bytes) {
    return bytes.startsWith("\xAA\x55") && bytes.indexOf(QByteArray("\xE0\x23", 2)) == 4;
}

std::optional<int> SignalValue(const QByteArray& b) {
    if (b.size() < 6 || u8(b, 0) != 0xAA || u8(b, 1) != 0x55 || u8(b, 4) != 0xE0 || u8(b, 5) != 0x23) return {};
    const int len = u8(b, 2) * 256 + u8(b, 3);
    if (b.size() < len + 4) return {};
    const int stored = u8(b, len + 2) * 256 + u8(b, len + 3);
    if (sum16(b, 2, len) != stored) return {};
    // Only length 5 passes, so the value is the one payload byte at index 6.
    if (b.size() != 9) return {};
    return u8(b, 6);
}

std::optional<QString> ClockValue(const QByteArray& b) {
    constexpr int kFrame = 8 + 19;
    if (b.size() != kFrame || u8(b, 0) != 0xAA || u8(b, 1) != 0x55 || u8(b, 4) != 0xE0 || u8(b, 5) != 0x0E) return {};
    // 27 bytes less AA 55 and the sum gives 23.
    if (u8(b, 2) * 256 + u8(b, 3) != kFrame - 4) return {};
    if (sum16(b, 2, kFrame - 4) != u8(b, kFrame - 2) * 256 + u8(b, kFrame - 1)) return {};
    const QString text = QString::fromLatin1(b.mid(6, 19));
    if (!QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss")).isValid()) return {};
    return text;
}

} // namespace dtu
