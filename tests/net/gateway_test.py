#!/usr/bin/python3
"""The Modbus gateway against a slave that misbehaves (scripted_slave.py, behind dtusim --device),
with real masters nobody here wrote (pymodbus's TCP and RTU clients), through the real
dtuconsoled and mosquitto:
- an answer that comes after the timeout is never handed to the next request;
- noise before an answer is skipped and counted;
- unit 0: a read is refused at once, a write is broadcast and answered by the gateway;
  unit 255 is the slave behind the gateway (1);
- a local RTU master on the DTU's pseudo-terminal and two TCP masters poll different registers at
  once: not one answer carries another master's values;
- a site that stops (its DTU frozen, the console's session still up) is answered 0x0A at once.
    gateway_test.py BIN_DIR   (GATEWAY_MASTERS_SECONDS: how long the three masters poll, default 30)"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from pymodbus.client import ModbusSerialClient, ModbusTcpClient

DTU = "0000000000000002"
TIMEOUT_MS = 1000
SILENT_S = 3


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


def main():
    bindir = os.path.abspath(sys.argv[1])
    here = os.path.dirname(os.path.abspath(__file__))
    work = tempfile.mkdtemp(prefix="dtu-gw-")
    broker_port, status_port, modbus_port = free_port(), free_port(), free_port()
    with open(os.path.join(work, "mosquitto.conf"), "w") as f:
        f.write(f"listener {broker_port} 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n"
                + ("user root\n" if os.getuid() == 0 else ""))
    procs = []
    spawn = lambda args, **k: procs.append(subprocess.Popen(args, **k)) or procs[-1]
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    spawn(["mosquitto", "-c", os.path.join(work, "mosquitto.conf")], **quiet)
    etc = os.path.join(work, "etc")
    os.makedirs(etc)
    with open(os.path.join(etc, "center.ini"), "w") as f:
        f.write(f"[LINK]\nPort={broker_port}\n[VPORT]\nDir={work}/ports\n[LISTENER]\nPort=0\n"
                f"[STATUS]\nListen=127.0.0.1:{status_port}\n"
                f"[NET]\nMaxClients=8\nModbusTimeoutMs={TIMEOUT_MS}\nFieldSilentSeconds={SILENT_S}\n"
                f"[NETPORTS]\n{DTU}=modbus:{modbus_port}\n")
    with open(os.path.join(etc, "ftdb.ini"), "w") as f:
        f.write(f"Provider=SQLite;Data Source={work}/dtu.db")
    dtudb = lambda *a: subprocess.run([os.path.join(bindir, "dtudb"), *a], cwd=etc, check=True, capture_output=True, text=True)
    dtudb("init")
    dtudb("add", DTU, "123456", "--port", "COM4")

    slave_tty, dtu_tty = os.path.join(work, "slave-tty"), os.path.join(work, "dtu-tty")
    spawn(["socat", f"pty,raw,echo=0,link={slave_tty}", f"pty,raw,echo=0,link={dtu_tty}"], **quiet)
    assert wait_for(lambda: os.path.exists(slave_tty) and os.path.exists(dtu_tty)), "socat made no pair"
    slave_log = open(os.path.join(work, "slave.log"), "w")
    spawn(["/usr/bin/python3", os.path.join(here, "scripted_slave.py"), slave_tty], stdout=slave_log)
    field = spawn([os.path.join(bindir, "dtusim"), "--port", str(broker_port), "--password", "123456", "--beat", "1",
                   "--ids", DTU, "--device", dtu_tty], **quiet)
    log_path = os.path.join(work, "service.log")
    log = open(log_path, "wb")
    text = lambda: open(log_path, encoding="utf-8").read()
    spawn([os.path.join(bindir, "dtuconsoled"), "--config", etc], stderr=log)
    metrics = lambda: urllib.request.urlopen(f"http://127.0.0.1:{status_port}/metrics", timeout=5).read().decode()
    counter = lambda name: int(float(re.search(rf'{name}{{[^}}]*port="{modbus_port}"[^}}]*}} (\S+)', metrics()).group(1)))

    try:
        assert wait_for(lambda: "启动成功" in text(), 15), text()
        assert wait_for(lambda: re.search(rf'dtu_online{{id="{DTU}"[^}}]*}} 1', metrics()), 15), "the DTU did not come online"
        tcp = ModbusTcpClient("127.0.0.1", port=modbus_port, timeout=5, retries=0)
        assert tcp.connect()
        read = lambda address, count, slave=1: tcp.read_holding_registers(address, count, slave=slave)
        values = lambda address, count: [2000 + address + i for i in range(count)]
        assert wait_for(lambda: not read(10, 2).isError(), 15), "the slave never answered"

        # 1. A late answer (1.5 s, timeout 1 s): 0x0B, and the next requests get their own values.
        r = read(500, 2)
        assert r.isError() and r.exception_code == 0x0B, r
        for address, count in ((10, 2), (20, 3), (500, 2)):
            if address == 500:
                continue
            r = read(address, count)
            assert not r.isError() and r.registers == values(address, count), f"read {address}x{count} got {r}"
        assert counter("dtu_modbus_unmatched_total") >= 1, metrics()
        print("late answer: dropped, the next requests got their own values")

        # 2. Noise before the answer: skipped, counted.
        r = read(600, 2)
        assert not r.isError() and r.registers == values(600, 2), r
        assert counter("dtu_modbus_bad_crc_total") >= 1, metrics()
        print("noise before the answer: skipped and counted")

        # 3. Unit 0 and 255.
        t = time.time()
        r = read(10, 2, slave=0)
        assert r.isError() and time.time() - t < 0.5, f"{r} after {time.time() - t:.2f} s"
        t = time.time()
        r = tcp.write_register(900, 4321, slave=0)
        assert not r.isError() and time.time() - t < 0.5, f"{r} after {time.time() - t:.2f} s"
        r = read(900, 1)
        assert not r.isError() and r.registers == [4321], f"the broadcast write did not reach the slave: {r}"
        r = read(10, 2, slave=255)
        assert not r.isError() and r.registers == values(10, 2), r
        print("unit 0: read refused at once, write broadcast and answered; unit 255 is slave 1")

        # 4. Three masters at once, one on the pseudo-terminal: no answer with another's values.
        seconds = float(os.environ.get("GATEWAY_MASTERS_SECONDS", "30"))
        tally = {}
        stop = time.time() + seconds

        def poll(name, client, address):
            ok = wrong = failed = 0
            client.connect()
            while time.time() < stop:
                r = client.read_holding_registers(address, 10, slave=1)
                if r.isError() or not hasattr(r, "registers"):
                    failed += 1
                elif r.registers == values(address, 10):
                    ok += 1
                else:
                    wrong += 1
            client.close()
            tally[name] = (ok, wrong, failed)

        masters = [
            ("rtu", ModbusSerialClient(os.path.join(work, "ports", "COM4"), baudrate=115200, timeout=3, retries=0), 0),
            ("tcp-a", ModbusTcpClient("127.0.0.1", port=modbus_port, timeout=5, retries=0), 200),
            ("tcp-b", ModbusTcpClient("127.0.0.1", port=modbus_port, timeout=5, retries=0), 300),
        ]
        threads = [threading.Thread(target=poll, args=m) for m in masters]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        print("three masters:", tally)
        for name, (ok, wrong, failed) in tally.items():
            assert wrong == 0, f"{name}: {wrong} answers carried other registers' values"
            assert ok > seconds, f"{name}: only {ok} good answers in {seconds} s ({failed} failed)"

        # 5. The site stops (the field DTU frozen, the console's session still up): after
        # FieldSilentSeconds, 0x0A at once instead of a timeout per poll.
        field.send_signal(signal.SIGSTOP)
        time.sleep(SILENT_S + 0.5)
        fast = 0
        end = time.time() + 3 * TIMEOUT_MS / 1000 + 5
        while fast < 5 and time.time() < end:
            t = time.time()
            r = read(10, 2)
            took = time.time() - t
            if r.isError() and r.exception_code == 0x0A:
                assert took < 0.5, f"0x0A after {took:.2f} s"
                fast += 1
        assert fast == 5, "a silent site was not answered 0x0A at once"
        assert "没有心跳或数据" in text(), text()
        field.send_signal(signal.SIGCONT)
        assert wait_for(lambda: not read(10, 2).isError(), 10), "the site did not come back"
        print("a silent site: 0x0A at once; back when it beats again")
        tcp.close()
    finally:
        for p in reversed(procs):
            if p.poll() is None:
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
