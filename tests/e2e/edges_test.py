#!/usr/bin/python3
"""Nothing a program writes into a port is lost unsaid at the edges of a session and of the program,
with real mosquittos and a real pseudo-terminal:
- fail-over: two brokers, the first frozen (SIGSTOP) while a program writes numbered lines into the
  port every 10 ms; every line reaches the field (a subscriber on each broker), those written while
  the DTU was between sessions included;
- SIGTERM with lines the broker has not acknowledged yet: the console waits for them
  ([LINK] DrainSeconds) and the field gets every line;
- SIGTERM with the broker frozen: the console ends after DrainSeconds and says how many packets
  were never acknowledged.
    edges_test.py BIN_DIR"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

DTU = "0000000000000001"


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


class Setup:
    def __init__(self, bindir, brokers, extra=""):
        self.bindir, self.work, self.procs = bindir, tempfile.mkdtemp(prefix="dtu-edges-"), []
        self.ports = [free_port() for _ in range(brokers)]
        self.brokers, self.subs = [], []
        for i, port in enumerate(self.ports):
            conf = os.path.join(self.work, f"mosquitto{i}.conf")
            with open(conf, "w") as f:
                f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n"
                        "max_queued_messages 100000\n" + ("user root\n" if os.getuid() == 0 else ""))
            self.brokers.append(self.spawn(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.3)
        for i, port in enumerate(self.ports):  # the field: one subscriber on each broker
            out = open(os.path.join(self.work, f"field{i}.txt"), "w")
            self.subs.append(self.spawn(["stdbuf", "-oL", "mosquitto_sub", "-p", str(port), "-q", "1", "-t", f"dtu/{DTU}/down"], stdout=out))
        etc = self.etc = os.path.join(self.work, "etc")
        os.makedirs(etc)
        hosts = ",".join(f"127.0.0.1:{p}" for p in self.ports)
        with open(os.path.join(etc, "center.ini"), "w") as f:
            f.write(f"[LINK]\nHost={hosts}\nKeepAlive=5\n{extra}[VPORT]\nDir={self.work}/ports\n[LISTENER]\nPort=0\n[STATUS]\nListen=0\n")
        with open(os.path.join(etc, "ftdb.ini"), "w") as f:
            f.write(f"Provider=SQLite;Data Source={self.work}/dtu.db")
        for args in (["init"], ["add", DTU, "123456", "--port", "COM3"]):
            subprocess.run([os.path.join(bindir, "dtudb"), *args], cwd=etc, check=True, capture_output=True)
        self.log_path = os.path.join(self.work, "service.log")
        self.log = open(self.log_path, "wb")
        self.service = self.spawn([os.path.join(bindir, "dtuconsoled"), "--config", etc], stderr=self.log)
        self.port = os.path.join(self.work, "ports", "COM3")
        assert wait_for(lambda: os.path.exists(self.port), 15), self.text()
        assert wait_for(lambda: "登录成功" in self.text() or "启动成功" in self.text(), 15), self.text()
        time.sleep(1)  # the DTU's login
        self.fd = os.open(self.port, os.O_RDWR | os.O_NOCTTY)

    def spawn(self, args, **k):
        self.procs.append(subprocess.Popen(args, **k))
        return self.procs[-1]

    def text(self):
        return open(self.log_path, encoding="utf-8", errors="replace").read()

    def field_lines(self):
        got = set()
        for i in range(len(self.ports)):
            got |= {l for l in open(os.path.join(self.work, f"field{i}.txt"), "rb").read().split(b"\n") if l}
        return got

    def write(self, i):
        os.write(self.fd, b"%06d\n" % i)

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGCONT)
                p.terminate()
        for p in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        self.log.close()


def main():
    bindir = os.path.abspath(sys.argv[1])

    # Fail-over: the first broker frozen while the lines flow.
    s = Setup(bindir, 2, "MaxQueued=5000\n")  # the frozen session's and the gap's lines all fit
    try:
        n = 1500  # 15 s: the frozen broker is given up after about 1.5 KeepAlive (5 s)
        for i in range(n):
            s.write(i)
            if i == 200:
                s.brokers[0].send_signal(signal.SIGSTOP)
            time.sleep(0.01)
        want = {b"%06d" % i for i in range(n)}
        wait_for(lambda: want <= s.field_lines(), 30)
        missing = sorted(want - s.field_lines())
        assert not missing, f"{len(missing)} of {n} lines never reached the field: {missing[:5]}...{missing[-3:]}\n" + s.text()
        print(f"fail-over: all {n} lines reached the field")
    finally:
        s.close()

    # SIGTERM right after the last write: the acknowledgements are waited for.
    s = Setup(bindir, 1, "DrainSeconds=5\n")
    try:
        n = 500
        for i in range(n):
            s.write(i)
        s.service.send_signal(signal.SIGTERM)
        assert s.service.wait(20) == 0
        want = {b"%06d" % i for i in range(n)}
        wait_for(lambda: want <= s.field_lines(), 5)
        missing = sorted(want - s.field_lines())
        assert not missing, f"SIGTERM: {len(missing)} of {n} lines never reached the field: {missing[:5]}\n" + s.text()
        print(f"SIGTERM: all {n} lines reached the field")
    finally:
        s.close()

    # SIGTERM with the broker frozen: ends after DrainSeconds and says what was not acknowledged.
    s = Setup(bindir, 1, "DrainSeconds=2\n")
    try:
        s.brokers[0].send_signal(signal.SIGSTOP)
        for i in range(60):
            s.write(i)
        time.sleep(0.5)
        t = time.time()
        s.service.send_signal(signal.SIGTERM)
        assert s.service.wait(20) == 0
        took = time.time() - t
        assert 1.5 < took < 9, f"ended after {took:.1f} s"
        assert "个数据包未获确认" in s.text(), s.text()
        print(f"SIGTERM, broker frozen: ended after {took:.1f} s, said what was not acknowledged")
    finally:
        s.close()
    print("ok")


if __name__ == "__main__":
    main()
