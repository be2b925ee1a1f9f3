#!/usr/bin/python3
"""A Modbus RTU slave that misbehaves on purpose, for the gateway's tests: holding register N
holds 2000 + N; a read starting at 500 is answered 1.5 s late, one at 600 after 5 bytes of
noise, one at 700 never. Writes (also broadcast ones, unit 0) are kept; a read of 900 gives
the last written value. It answers slave 1 only and says each request on stdout.
    scripted_slave.py DEVICE"""
import sys
import time

import serial


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def frame(body):
    return body + crc16(body)


def main():
    port = serial.Serial(sys.argv[1], 115200, timeout=0.02)
    last_write, buf = 0, b""
    while True:
        buf += port.read(256)
        while len(buf) >= 8:
            fn = buf[1]
            n = 9 + buf[6] if fn == 0x10 and len(buf) >= 7 else 8
            if len(buf) < n:
                break
            req, buf = buf[:n], buf[n:]
            if crc16(req[:-2]) != req[-2:]:
                buf = req[1:] + buf  # resynchronise
                continue
            unit, address, count = req[0], int.from_bytes(req[2:4], "big"), int.from_bytes(req[4:6], "big")
            print(f"request unit={unit} fn={fn} address={address} count={count}", flush=True)
            if fn in (0x06, 0x10):
                last_write = int.from_bytes(req[4:6] if fn == 0x06 else req[7:9], "big")
                if unit == 1:
                    port.write(frame(req[:6]))
                continue
            if unit != 1 or fn != 0x03:
                continue
            values = [last_write if address + i == 900 else 2000 + address + i for i in range(count)]
            answer = frame(bytes([1, 3, 2 * count]) + b"".join(v.to_bytes(2, "big") for v in values))
            if address == 700:
                continue
            if address == 500:
                time.sleep(1.5)
            if address == 600:
                answer = bytes([0x55, 0x01, 0x03, 0xFF, 0x00]) + answer
            port.write(answer)


if __name__ == "__main__":
    main()
