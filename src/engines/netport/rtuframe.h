#pragma once
// Modbus RTU frames for the gateway: the CRC is libmodbus's own (it keeps its CRC private and
// adds it only on the way out of a context, so a context writes into a socket pair we read).
#include <QByteArray>
#include <initializer_list>
#include <optional>

namespace dtu {

// Bytes by value: Bytes({0x01, 0x83, 0x0B}).
inline QByteArray Bytes(std::initializer_list<unsigned> values) {
    QByteArray out;
    out.reserve(static_cast<qsizetype>(values.size()));
    for (unsigned v : values) out += static_cast<char>(v & 0xFF);
    return out;
}

// address + PDU -> address + PDU + CRC-16 (low byte first).
QByteArray RtuFrame(const QByteArray& addressAndPdu);
// The frame's CRC is right.
bool RtuCrcOk(const QByteArray& frame);
// How long the reply that starts the buffer is, from its function code and byte count;
// nullopt while too little has come to tell, 0 for a function whose length only its CRC
// tells (then every length is tried).
std::optional<int> RtuReplyLength(const QByteArray& buffer);

} // namespace dtu
