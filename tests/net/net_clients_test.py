#!/usr/bin/python3
"""How real clients end, authenticate and reach a DTU, against the real dtuconsoled, mosquitto and
simulated field DTUs:
- socat with `printf 'x\\n' | socat - TCP:...` half-closes after sending and still gets the echo,
  over raw TCP, over a Unix-domain socket, and for a Modbus TCP request (then the gateway closes);
- a client that only reads keeps its connection while data flows to it, past IdleSeconds;
- openssl s_client with a client certificate from [NET] CaFile is served on a TLS listener, one
  without a certificate is refused with a run-log line;
- pymodbus's TLS client (Modbus/TCP Security: MBAP inside TLS) reads registers through a TLS
  gateway with its certificate and is refused without one;
- the Unix-domain socket gets [VPORT] Group and mode 0660.
    net_clients_test.py BIN_DIR"""
import grp
import os
import select
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import time

from pymodbus.client import ModbusTlsClient
from pymodbus.transaction import ModbusSocketFramer

ECHO, MODBUS = "0000000000000001", "0000000000000002"
HERE = os.path.dirname(os.path.abspath(__file__))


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


def mbap(tid, unit, pdu):
    return tid.to_bytes(2, "big") + b"\0\0" + (len(pdu) + 1).to_bytes(2, "big") + bytes([unit]) + pdu


def make_pki(work):
    """A throwaway CA, the service's certificate and a client's."""
    run = lambda *a: subprocess.run(["openssl", *a], cwd=work, check=True, capture_output=True)
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2"]
    leaf = ["-addext", "basicConstraints=critical,CA:FALSE", "-x509", "-CA", "ca.pem", "-CAkey", "ca.key"]
    run("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=test-ca")
    run("req", *key, *leaf, "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
        "-keyout", "server.key", "-out", "server.pem")
    run("req", *key, *leaf, "-subj", "/CN=scada1", "-keyout", "client.key", "-out", "client.pem")
    return {n: os.path.join(work, n) for n in ("ca.pem", "server.pem", "server.key", "client.pem", "client.key")}


def socat(stdin, address, linger=2):
    """socat as the issue ran it: it sends stdin, half-closes, and waits `linger` s for the rest."""
    r = subprocess.run(["socat", "-t", str(linger), "-", address], input=stdin, capture_output=True, timeout=20)
    return r.stdout


def main():
    bindir = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="dtu-netclients-")
    pki = make_pki(work)
    broker_port = free_port()
    raw_port, tls_port, gateway_port, tls_gateway_port = free_port(), free_port(), free_port(), free_port()
    sock_path = os.path.join(work, "net", "echo.sock")
    group = grp.getgrgid(os.getegid()).gr_name
    with open(os.path.join(work, "mosquitto.conf"), "w") as f:
        f.write(f"listener {broker_port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                + ("user root\n" if os.getuid() == 0 else ""))
    procs = []
    spawn = lambda args, **k: procs.append(subprocess.Popen(args, **k)) or procs[-1]
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    spawn(["mosquitto", "-c", os.path.join(work, "mosquitto.conf")], **quiet)
    etc = os.path.join(work, "etc")
    os.makedirs(etc)
    with open(os.path.join(etc, "center.ini"), "w") as f:
        f.write(f"[LINK]\nPort={broker_port}\n[VPORT]\nDir={work}/ports\nGroup={group}\n[LISTENER]\nPort=0\n[STATUS]\nListen=0\n"
                f"[NET]\nIdleSeconds=3\nModbusTimeoutMs=1000\n"
                f"CaFile={pki['ca.pem']}\nCertFile={pki['server.pem']}\nKeyFile={pki['server.key']}\nRequireClientCert=1\n"
                f"[NETPORTS]\n{ECHO}=tcp:{raw_port},tcp:{tls_port}/tls,tcp:unix:{sock_path}\n"
                f"{MODBUS}=modbus:{gateway_port},modbus:{tls_gateway_port}/tls\n")
    with open(os.path.join(etc, "ftdb.ini"), "w") as f:
        f.write(f"Provider=SQLite;Data Source={work}/dtu.db")
    dtudb = lambda *a: subprocess.run([os.path.join(bindir, "dtudb"), *a], cwd=etc, check=True, capture_output=True, text=True)
    dtudb("init")
    dtudb("add", ECHO, "123456", "--port", "COM3")
    dtudb("add", MODBUS, "123456", "--port", "COM4")

    # The Modbus field device: a pymodbus RTU slave behind a pseudo-terminal pair that dtusim carries.
    slave_tty, dtu_tty = os.path.join(work, "slave-tty"), os.path.join(work, "dtu-tty")
    spawn(["socat", f"pty,raw,echo=0,link={slave_tty}", f"pty,raw,echo=0,link={dtu_tty}"], **quiet)
    assert wait_for(lambda: os.path.exists(slave_tty) and os.path.exists(dtu_tty)), "socat made no pair"
    slave = spawn(["/usr/bin/python3", os.path.join(HERE, "modbus_slave.py"), slave_tty], stdout=subprocess.DEVNULL)
    sim = lambda *a: spawn([os.path.join(bindir, "dtusim"), "--port", str(broker_port), "--password", "123456", "--beat", "0", *a], **quiet)
    sim("--ids", ECHO, "--mode", "echo")
    sim("--ids", MODBUS, "--device", dtu_tty)

    log_path = os.path.join(work, "service.log")
    log = open(log_path, "wb")
    text = lambda: open(log_path, encoding="utf-8").read()
    said = lambda s: s in text()
    spawn([os.path.join(bindir, "dtuconsoled"), "--config", etc], stderr=log)
    started = time.time()

    try:
        assert wait_for(lambda: said("启动成功"), 15), text()
        for name in (f"tcp:{raw_port} ", f"tcp:{tls_port}/tls ", f"tcp:unix:{sock_path} ", f"modbus:{tls_gateway_port}/tls "):
            assert wait_for(lambda: said(name) and said("上监听"), 5), f"{name}:\n" + text()
        assert said(f"tcp:{tls_port}/tls (DTU {ECHO}): 在 127.0.0.1 上监听 (TLS，须有 CaFile 签发的客户端证书)"), text()
        # The echo DTU online: a raw client's bytes come back.
        def echoed():
            with socket.create_connection(("127.0.0.1", raw_port)) as s:
                s.settimeout(0.5)
                s.sendall(b"?")
                try:
                    return s.recv(1) == b"?"
                except socket.timeout:
                    return False
        assert wait_for(echoed, 15), "the echo DTU did not come online:\n" + text()

        # socat half-closes after sending; the echo still comes back, over TCP and the Unix socket.
        got = socat(b"x\n", f"TCP:127.0.0.1:{raw_port}")
        assert got == b"x\n", f"socat over TCP got {got!r}"
        st = os.stat(sock_path)
        assert stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o660 and st.st_gid == os.getegid(), oct(st.st_mode)
        got = socat(b"over unix\n", f"UNIX-CONNECT:{sock_path}")
        assert got == b"over unix\n", f"socat over the Unix socket got {got!r}"
        assert wait_for(lambda: said(f"tcp:unix:{sock_path} (DTU {ECHO}): 本机 uid {os.getuid()} "), 3), text()
        print("socat half-close: echoed over TCP and the Unix socket")

        # A client that only reads keeps its connection past IdleSeconds (3) while data flows to it.
        logger = socket.create_connection(("127.0.0.1", raw_port))
        logger.settimeout(0.1)
        sender = socket.create_connection(("127.0.0.1", raw_port))
        got, end = b"", time.time() + 5
        while time.time() < end:
            sender.sendall(b"tick;")
            try:
                got += sender.recv(100)
            except socket.timeout:
                pass
            time.sleep(0.4)
            try:
                chunk = logger.recv(1000)
                assert chunk, f"the reading client was let go after {len(got)} bytes:\n" + text()
                got += chunk
            except socket.timeout:
                pass
        assert got.count(b"tick;") >= 10, got
        logger.close(), sender.close()
        print("a reading client kept past IdleSeconds")

        # openssl s_client with the client certificate: served; without one: refused, with a line.
        def s_client(*extra):
            p = subprocess.Popen(["openssl", "s_client", "-connect", f"127.0.0.1:{tls_port}", "-CAfile", pki["ca.pem"],
                                  "-verify_return_error", "-verify_hostname", "localhost", "-quiet", *extra],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            p.stdin.write(b"tls-ping\n")
            p.stdin.flush()
            out, end = b"", time.time() + 8
            while b"tls-ping" not in out and time.time() < end and p.poll() is None:
                if select.select([p.stdout], [], [], 0.2)[0]:
                    out += os.read(p.stdout.fileno(), 1000)
            p.kill()
            err = p.communicate()[1]
            return out, err
        out, err = s_client("-cert", pki["client.pem"], "-key", pki["client.key"])
        assert b"tls-ping" in out, f"s_client with its certificate got {out!r}: {err!r}"
        assert wait_for(lambda: said("已连接 (TLS，证书 scada1)"), 3), text()
        out, err = s_client()
        assert b"tls-ping" not in out, "a client without a certificate was served"
        assert wait_for(lambda: said(f"tcp:{tls_port}/tls (DTU {ECHO}): 拒绝 127.0.0.1:") and said("TLS 握手失败"), 5), text()
        print("openssl s_client: served with its certificate, refused without")

        # A Modbus request from socat, which half-closes: answered, then the gateway closes.
        request = mbap(0x4242, 1, bytes([0x03, 0x00, 0x00, 0x00, 0x02]))
        want = mbap(0x4242, 1, bytes([0x03, 4, 0x03, 0xE8, 0x03, 0xE9]))
        assert wait_for(lambda: slave.poll() is not None or socat(request, f"TCP:127.0.0.1:{gateway_port}", 3) == want, 20), \
            "no Modbus answer through socat:\n" + text()
        t = time.time()
        got = socat(request, f"TCP:127.0.0.1:{gateway_port}", 10)
        assert got == want and time.time() - t < 5, f"{got.hex()} after {time.time() - t:.1f} s (the gateway should close at once)"
        print("socat half-close: Modbus request answered, then closed")

        # Modbus/TCP Security: pymodbus's TLS client, MBAP inside TLS (its default TLS framer sends
        # bare PDUs, which the Modbus/TCP Security protocol does not). TLS 1.2: Debian 12's
        # pymodbus (3.0.0) reads its synchronous TLS socket after a select(), which TLS 1.3's
        # session tickets, sent after the handshake, turn into SSLWantReadError.
        def tls_read(with_cert):
            ctx = ssl.create_default_context(cafile=pki["ca.pem"])
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            if with_cert:
                ctx.load_cert_chain(pki["client.pem"], pki["client.key"])
            client = ModbusTlsClient("127.0.0.1", port=tls_gateway_port, framer=ModbusSocketFramer, sslctx=ctx,
                                     server_hostname="localhost", timeout=3, retries=0)
            try:
                if not client.connect():
                    return "no connection"
                r = client.read_holding_registers(0, 10, slave=1)
                return str(r) if r.isError() else list(r.registers)
            except Exception as e:  # refused: the connection ends during or right after the handshake
                return repr(e)
            finally:
                client.close()
        # Debian 12's pymodbus selects on the raw socket before each read, so an answer that OpenSSL
        # already took off the socket in one record waits for its timeout now and then: a second
        # try tells that quirk from a gateway that does not answer.
        tries = [tls_read(True) for _ in range(1)]
        while tries[-1] != [1000 + i for i in range(10)] and len(tries) < 3:
            tries.append(tls_read(True))
        regs = tries[-1]
        assert regs == [1000 + i for i in range(10)], tries
        refused = tls_read(False)
        assert not isinstance(refused, list), refused
        assert wait_for(lambda: said(f"modbus:{tls_gateway_port}/tls (DTU {MODBUS}): 拒绝"), 5), text()
        print("pymodbus TLS client: 10 registers with its certificate, refused without")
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
    assert not os.path.exists(sock_path), "the Unix socket outlived the service"
    print(f"ok in {time.time() - started:.1f} s")


if __name__ == "__main__":
    main()
