#!/usr/bin/python3
"""At SIGTERM the capture holds everything the console sent: a program writes numbered lines into
a recorded DTU's port, the service is stopped right after the last one, and every line the field
got (mosquitto_sub on the DTU's down topic) is in the capture file too, the last one included.
    exit_capture_test.py BIN_DIR"""
import glob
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


def main():
    bindir = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="dtu-exitcap-")
    broker_port = free_port()
    with open(os.path.join(work, "mosquitto.conf"), "w") as f:
        f.write(f"listener {broker_port} 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n"
                "max_queued_messages 100000\n" + ("user root\n" if os.getuid() == 0 else ""))
    procs = []
    spawn = lambda args, **k: procs.append(subprocess.Popen(args, **k)) or procs[-1]
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    spawn(["mosquitto", "-c", os.path.join(work, "mosquitto.conf")], **quiet)
    etc = os.path.join(work, "etc")
    os.makedirs(etc)
    with open(os.path.join(etc, "center.ini"), "w") as f:
        f.write(f"[LINK]\nPort={broker_port}\n[VPORT]\nDir={work}/ports\n[LISTENER]\nPort=0\n[STATUS]\nListen=0\n"
                f"[CAPTURE]\nIds={DTU}\nDir={work}/cap\n")
    with open(os.path.join(etc, "ftdb.ini"), "w") as f:
        f.write(f"Provider=SQLite;Data Source={work}/dtu.db")
    for args in (["init"], ["add", DTU, "123456", "--port", "COM3"]):
        subprocess.run([os.path.join(bindir, "dtudb"), *args], cwd=etc, check=True, **quiet)
    os.makedirs(os.path.join(work, "cap"), mode=0o700)
    got_path = os.path.join(work, "field.txt")
    field = spawn(["mosquitto_sub", "-p", str(broker_port), "-q", "1", "-t", f"dtu/{DTU}/down"], stdout=open(got_path, "w"))
    log = open(os.path.join(work, "service.log"), "wb")
    service = spawn([os.path.join(bindir, "dtuconsoled"), "--config", etc], stderr=log)
    try:
        port = os.path.join(work, "ports", "COM3")
        assert wait_for(lambda: os.path.exists(port), 15), open(os.path.join(work, "service.log"), encoding="utf-8").read()
        assert wait_for(lambda: b"\xe5\x90\xaf\xe5\x8a\xa8\xe6\x88\x90\xe5\x8a\x9f" in open(os.path.join(work, "service.log"), "rb").read(), 15)
        time.sleep(1)  # the DTU's login
        fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
        for i in range(3000):
            os.write(fd, b"%06d\n" % i)
            if i % 10 == 0:
                time.sleep(0.001)
        service.send_signal(signal.SIGTERM)  # right after the last write
        assert service.wait(15) == 0
        os.close(fd)
        time.sleep(1)
        field.terminate()
        field.wait(5)
        captured = b""
        for path in sorted(glob.glob(os.path.join(work, "cap", "*.cap"))):
            for line in open(path, encoding="utf-8"):
                parts = line.split()
                if len(parts) >= 5 and parts[2] == ">" and parts[3] == "port":
                    captured += bytes.fromhex(parts[4])
        got = open(got_path, "rb").read()
        captured_lines = set(captured.split(b"\n"))
        field_lines = [l for l in got.split(b"\n") if l]
        assert field_lines, "the field got nothing"
        missing = [l for l in field_lines if l not in captured_lines]
        assert not missing, f"{len(missing)} of {len(field_lines)} lines the field got are not in the capture, e.g. {missing[-3:]}"
        print(f"the field got {len(field_lines)} lines, all in the capture (last {field_lines[-1].decode()})")
    finally:
        for p in reversed(procs):
            if p.poll() is None:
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
