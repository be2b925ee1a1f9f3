#!/usr/bin/python3
"""Network ports with clients nobody here wrote, against the real dtuconsoled, mosquitto and
simulated field DTUs:
- pyserial's rfc2217:// client exchanges every byte value both ways with an echoing DTU, its
  line settings acknowledged;
- a raw TCP client and a pseudo-terminal client share one DTU: each one's bytes reach the field,
  the field's bytes reach both;
- mbpoll, a Modbus TCP master, reads 100 holding registers through the gateway from a pymodbus
  RTU slave on a pseudo-terminal behind dtusim --device, exact, 200 polls in a row; the slave
  stopped gives exception 0x0B within [NET] ModbusTimeoutMs, and the first poll after it
  recovers succeeds; the DTU's session lost gives exception 0x0A at once;
- a client past [NET] MaxClients is refused and an idle one let go, each with a run-log line; a
  broken [NETPORTS] entry is named; dtudb net set + SIGHUP moves a listener, dtudb net list says
  which are live; /metrics counts;
- pyserial reads CTS, DSR and CD on while the DTU's session is up and off once it is lost; each
  client's line settings are one run-log line per change.
    net_test.py BIN_DIR"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import serial

ECHO, MODBUS = "0000000000000001", "0000000000000002"
TIMEOUT_MS = 1000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.05)
    return False


def read_exactly(read, n, seconds=5):
    got = b""
    end = time.time() + seconds
    while len(got) < n and time.time() < end:
        got += read(n - len(got))
    return got


def main():
    bindir = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="dtu-net-")
    broker_port, status_port = free_port(), free_port()
    raw_port, telnet_port, modbus_port, moved_port = free_port(), free_port(), free_port(), free_port()
    with open(os.path.join(work, "mosquitto.conf"), "w") as f:
        f.write(f"listener {broker_port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                + ("user root\n" if os.getuid() == 0 else ""))
    procs = []
    spawn = lambda args, **k: procs.append(subprocess.Popen(args, **k)) or procs[-1]
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    broker = spawn(["mosquitto", "-c", os.path.join(work, "mosquitto.conf")], **quiet)
    etc = os.path.join(work, "etc")
    os.makedirs(etc)
    with open(os.path.join(etc, "center.ini"), "w") as f:
        f.write(f"[LINK]\nPort={broker_port}\n[VPORT]\nDir={work}/ports\n[LISTENER]\nPort=0\n"
                f"[STATUS]\nListen=127.0.0.1:{status_port}\nMetricsToken=net-test-token\n"
                f"[NET]\nMaxClients=2\nIdleSeconds=3\nModbusTimeoutMs={TIMEOUT_MS}\n"
                f"[NETPORTS]\n{ECHO}=tcp:{raw_port},rfc2217:{telnet_port}\n{MODBUS}=modbus:{modbus_port}\n"
                f"0000000000000009=udp:5\n")
    with open(os.path.join(etc, "ftdb.ini"), "w") as f:
        f.write(f"Provider=SQLite;Data Source={work}/dtu.db")
    dtudb = lambda *a: subprocess.run([os.path.join(bindir, "dtudb"), *a], cwd=etc, check=True, capture_output=True, text=True)
    dtudb("init")
    dtudb("add", ECHO, "123456", "--port", "COM3")
    dtudb("add", MODBUS, "123456", "--port", "COM4")

    # The field device: a pymodbus RTU slave on one side of a pseudo-terminal pair, dtusim
    # carrying the other side as the DTU's field device.
    slave_tty, dtu_tty = os.path.join(work, "slave-tty"), os.path.join(work, "dtu-tty")
    spawn(["socat", f"pty,raw,echo=0,link={slave_tty}", f"pty,raw,echo=0,link={dtu_tty}"], **quiet)
    assert wait_for(lambda: os.path.exists(slave_tty) and os.path.exists(dtu_tty)), "socat made no pair"
    slave = spawn(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "modbus_slave.py"), slave_tty], stdout=subprocess.DEVNULL)
    sim = lambda *a: spawn([os.path.join(bindir, "dtusim"), "--port", str(broker_port), "--password", "123456", "--beat", "0", *a], **quiet)
    sim("--ids", ECHO, "--mode", "echo")
    sim("--ids", MODBUS, "--device", dtu_tty)

    log_path = os.path.join(work, "service.log")
    log = open(log_path, "wb")
    text = lambda: open(log_path, encoding="utf-8").read()
    said = lambda s: s in text()
    service = spawn([os.path.join(bindir, "dtuconsoled"), "--config", etc], stderr=log)

    try:
        assert wait_for(lambda: said("启动成功"), 15), text()
        for port in (raw_port, telnet_port, modbus_port):
            assert wait_for(lambda: said(f":{port} (DTU ") and said("上监听"), 5), text()
        assert said('0000000000000009: "udp:5"'), "the broken entry is not named:\n" + text()
        metrics = lambda: urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{status_port}/metrics",
                                                                        headers={"Authorization": "Bearer net-test-token"}), timeout=5).read().decode()
        online = lambda: all(f'dtu_online{{id="{i}"' in m and re.search(rf'dtu_online{{id="{i}"[^}}]*}} 1', m)
                             for m in [metrics()] for i in (ECHO, MODBUS))
        assert wait_for(online, 15), "the DTUs did not come online"

        every = bytes(range(256))

        # pyserial's RFC 2217 client: settings acknowledged, every byte value there and back.
        port = serial.serial_for_url(f"rfc2217://127.0.0.1:{telnet_port}", baudrate=115200, bytesize=7, parity="E", timeout=0.2)
        assert port.baudrate == 115200
        port.write(every)
        echoed = read_exactly(port.read, 256)
        assert echoed == every, f"rfc2217 echo differs: {echoed.hex()}"
        port.baudrate = 9600  # changed while open: acknowledged, no error
        port.send_break(0.05)
        subprocess.run(["mosquitto_pub", "-p", str(broker_port), "-q", "1", "-t", f"dtu/{ECHO}/up", "-m", "FROM-FIELD"], check=True)
        assert read_exactly(port.read, 10) == b"FROM-FIELD"
        assert wait_for(lambda: said("设置 115200 7E1") and said("设置 9600 7E1"), 5), text()
        print("rfc2217: 256 byte values echoed, settings acknowledged")

        # A raw TCP client and the pseudo-terminal share the DTU.
        pty = serial.Serial(os.path.join(work, "ports", "COM3"), timeout=0.2)
        pty.reset_input_buffer()
        raw = socket.create_connection(("127.0.0.1", raw_port))
        raw.settimeout(0.2)
        def raw_read(n):
            try:
                return raw.recv(n)
            except socket.timeout:
                return b""
        port.reset_input_buffer()
        raw.sendall(b"from-tcp\x00\xff")
        assert read_exactly(raw_read, 10) == b"from-tcp\x00\xff"
        assert read_exactly(pty.read, 10) == b"from-tcp\x00\xff", "the pseudo-terminal did not see the field's answer"
        pty.write(b"from-pty\r\n")
        assert read_exactly(pty.read, 10) == b"from-pty\r\n"
        assert read_exactly(raw_read, 10) == b"from-pty\r\n", "the TCP client did not see the field's answer"
        print("raw TCP and pseudo-terminal share the DTU")

        # Past MaxClients (2): refused with a line; the others keep working.
        third = socket.create_connection(("127.0.0.1", telnet_port))
        third2 = socket.create_connection(("127.0.0.1", telnet_port))
        assert wait_for(lambda: said("([NET] MaxClients)"), 5), text()
        third.close(), third2.close()

        # An idle client is let go after IdleSeconds (3).
        raw.settimeout(6)
        assert raw.recv(1) == b"", "the idle client was not let go"
        assert wait_for(lambda: re.search(rf"tcp:{raw_port} \(DTU {ECHO}\): 127.0.0.1:\d+ 空闲3秒，已断开", text()), 3), text()
        raw.close(), port.close(), pty.close()

        # mbpoll through the gateway: 200 polls of 100 holding registers, the values exact.
        mbpoll_once = lambda count: subprocess.run(["mbpoll", "-1", "-m", "tcp", "-p", str(modbus_port), "-a", "1", "-t", "4", "-r", "1",
                                                    "-c", str(count), "-o", "5", "127.0.0.1"], capture_output=True, text=True)
        started = time.time()
        assert wait_for(lambda: slave.poll() is not None or "[1]: \t1000" in mbpoll_once(1).stdout, 20), "the slave never answered"
        assert slave.poll() is None, "the Modbus slave (modbus_slave.py, python3-pymodbus) ended at once"
        print(f"first answer after {time.time() - started:.1f} s")
        want = [f"[{i + 1}]: \t{1000 + i}" for i in range(100)]
        poller = subprocess.Popen(["mbpoll", "-m", "tcp", "-p", str(modbus_port), "-a", "1", "-t", "4", "-r", "1", "-c", "100",
                                   "-l", "10", "-o", "5", "127.0.0.1"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        polls, values, started = 0, [], time.time()
        for line in poller.stdout:
            line = line.rstrip("\n")
            if line.startswith("-- Polling"):
                if values:
                    assert values == want, f"poll {polls}: {values[:5]}..."
                    polls += 1
                values = []
                if polls == 200:
                    break
            elif line.startswith("["):
                values.append(line)
            elif "failed" in line or "error" in line.lower():
                raise AssertionError(f"poll {polls}: {line}")
        poller.kill()
        poller.wait()
        assert polls == 200, f"{polls} polls"
        print(f"mbpoll: 200 polls of 100 registers exact in {time.time() - started:.1f} s")

        # The slave stops answering: 0x0B within the timeout; answering again: the next poll works.
        slave.send_signal(signal.SIGSTOP)
        t = time.time()
        r = subprocess.run(["mbpoll", "-1", "-m", "tcp", "-p", str(modbus_port), "-a", "1", "-t", "4", "-r", "1", "-c", "10", "-o", "5",
                            "127.0.0.1"], capture_output=True, text=True)
        took = time.time() - t
        assert "Target device failed to respond" in r.stdout + r.stderr, r.stdout + r.stderr
        assert TIMEOUT_MS / 1000 <= took < TIMEOUT_MS / 1000 + 1.5, f"exception after {took:.2f} s"
        slave.send_signal(signal.SIGCONT)
        time.sleep(0.5)  # the late answer to the request it missed comes and is let pass
        r = subprocess.run(["mbpoll", "-1", "-m", "tcp", "-p", str(modbus_port), "-a", "1", "-t", "4", "-r", "1", "-c", "10", "-o", "5",
                            "127.0.0.1"], capture_output=True, text=True)
        assert "[10]: \t1009" in r.stdout, r.stdout + r.stderr
        print(f"slave stopped: 0x0B after {took:.2f} s; recovered")

        m = metrics()
        get = lambda name, port, text=None: int(float(re.search(rf'{name}{{[^}}]*port="{port}"[^}}]*}} (\S+)', text or m).group(1)))
        get_now = lambda name, port: get(name, port, metrics())
        assert get("dtu_modbus_requests_total", modbus_port) >= 202, m
        assert get("dtu_modbus_timeouts_total", modbus_port) == 1, m
        assert get("dtu_net_refused_total", telnet_port) == 1, m
        assert get("dtu_net_connections_total", telnet_port) >= 2, m

        # Moved by dtudb net set and a reload: the old port closes, the new one serves; the
        # rfc2217 listener stays. From here on clients may idle.
        dtudb("net", "set", ECHO, f"tcp:{moved_port},rfc2217:{telnet_port}")
        listed = dtudb("net", "list").stdout
        assert f"{ECHO}\ttcp:{moved_port}\tnot listening" in listed and f"{ECHO}\trfc2217:{telnet_port}\tlive" in listed, listed
        ini = os.path.join(etc, "center.ini")
        with open(ini) as f:
            kept = f.read()
        with open(ini, "w") as f:
            f.write(kept.replace("IdleSeconds=3", "IdleSeconds=0"))
        bad = subprocess.run([os.path.join(bindir, "dtudb"), "net", "set", ECHO, "tcp:99999"], cwd=etc, capture_output=True, text=True)
        assert bad.returncode != 0 and "tcp:99999" in bad.stderr and "nothing changed" in bad.stderr, bad.stderr
        service.send_signal(signal.SIGHUP)
        assert wait_for(lambda: said(f"tcp:{moved_port} (DTU {ECHO}): 在 127.0.0.1 上监听"), 10), text()
        assert said(f"tcp:{raw_port} (DTU {ECHO}): 停止监听"), text()
        assert wait_for(lambda: f"{ECHO}\ttcp:{moved_port}\tlive" in dtudb("net", "list").stdout, 5), dtudb("net", "list").stdout
        moved = socket.create_connection(("127.0.0.1", moved_port))
        moved.settimeout(0.2)
        moved.sendall(b"moved")
        got = b""
        end = time.time() + 5
        while len(got) < 5 and time.time() < end:
            try:
                got += moved.recv(5)
            except socket.timeout:
                pass
        assert got == b"moved", got
        moved.close()
        try:
            socket.create_connection(("127.0.0.1", raw_port), timeout=1).close()
            raise AssertionError("the removed listener still listens")
        except ConnectionRefusedError:
            pass
        print("moved by dtudb net set and SIGHUP")

        # pyserial's modem lines: on while the DTU's session is up. Its line set is said once.
        modem = serial.serial_for_url(f"rfc2217://127.0.0.1:{telnet_port}", baudrate=115200, parity="E", timeout=0.2)
        assert (modem.cts, modem.dsr, modem.cd) == (True, True, True)
        me = rf"rfc2217:{telnet_port} \(DTU {ECHO}\): 127\.0\.0\.1:{modem._socket.getsockname()[1]} 设置"
        assert wait_for(lambda: re.search(me, text()), 5), text()
        modem.baudrate = 115200  # the same again: no second line
        time.sleep(1)
        assert re.findall(me + r" (.*)", text()) == ["115200 8E1"], text()

        # The DTU's session lost (the center gone): the gateway says so at once (exception 0x0A),
        # not after the timeout; the modem lines go off.
        broker.terminate()
        broker.wait(10)
        assert wait_for(lambda: re.search(rf'dtu_online{{id="{MODBUS}"[^}}]*}} 0', metrics()), 15), "the DTU stayed online"
        t = time.time()
        r = mbpoll_once(10)
        assert "Gateway path unavailable" in r.stdout + r.stderr, r.stdout + r.stderr
        assert time.time() - t < TIMEOUT_MS / 1000, f"took {time.time() - t:.2f} s"
        assert get_now("dtu_modbus_unavailable_total", modbus_port) == 1
        print("DTU offline: exception 0x0A at once")
        assert wait_for(lambda: not (modem.cts or modem.dsr or modem.cd), 5), (modem.cts, modem.dsr, modem.cd)
        modem.close()
        print("rfc2217: CTS, DSR and CD on while online, off once the session is lost")
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                if p is slave:
                    p.send_signal(signal.SIGCONT)
                p.terminate()
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        log.close()
    print("ok")


if __name__ == "__main__":
    main()
