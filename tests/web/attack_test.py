#!/usr/bin/python3
"""The web console under attack, from outside, against the real dtuconsoled with mosquitto:
WebSockets opened and closed by the hundred give their slots back; one session, one address or
all of them together cannot take the listener from /healthz, /metrics and the login; guessed
passwords are slowed per user and per address without locking the real user out of the browser
they use, and another site's page cannot log in; every route checks the Host, /dtus and /metrics
want a session or the token (and a real Prometheus scrapes with it); a session left open in a
tab expires and its page is closed; a gigabyte of header or body costs no memory; sessions
survive a restart, each user sees theirs and ends the others.
Clients bind to other loopback addresses (127.0.0.2, ...) to stand for other machines.
    attack_test.py BIN_DIR"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

import websocket

DTU = "0000000000000001"
PASSWORDS = {"admin": "admin password", "viewer": "viewer password", "op": "operator password"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.1)
    return False


class Service:
    """dtuconsoled with one DTU, three users (admin, op, viewer) and the web console."""

    def __init__(self, bindir, broker_port, work, extra="", listen="127.0.0.1"):
        self.bindir, self.work = bindir, work
        self.port = free_port()
        self.etc = os.path.join(work, "etc")
        self.state = os.path.join(work, "state")
        self.log_path = os.path.join(work, "service.log")
        self.scheme = "https" if "CertFile" in extra else "http"
        os.makedirs(self.etc, exist_ok=True)
        with open(os.path.join(self.etc, "center.ini"), "w") as f:
            f.write(f"[LINK]\nPort={broker_port}\n[VPORT]\nDir={work}/ports\n[LISTENER]\nPort=0\n"
                    f"[STATUS]\nListen={listen}:{self.port}\n{extra}")
        with open(os.path.join(self.etc, "ftdb.ini"), "w") as f:
            f.write(f"Provider=SQLite;Data Source={work}/dtu.db")
        if not os.path.exists(os.path.join(work, "dtu.db")):
            self.dtudb("init")
            self.dtudb("add", DTU, "123456", "--port", "COM3")
            for user, password in PASSWORDS.items():
                self.dtudb("web-user", "add", user, "--role", user if user != "op" else "operator", "--users",
                           os.path.join(self.etc, "web-users"), input=password + "\n")
        self.process = None

    def dtudb(self, *args, input=None):
        subprocess.run([os.path.join(self.bindir, "dtudb"), *args], cwd=self.etc, check=True, stdout=subprocess.DEVNULL,
                       input=input.encode() if input else None)

    def start(self):
        self.log = open(self.log_path, "ab")
        started = self.text().count("启动成功") if os.path.exists(self.log_path) else 0
        self.process = subprocess.Popen([os.path.join(self.bindir, "dtuconsoled"), "--config", self.etc], stderr=self.log,
                                        env=dict(os.environ, STATE_DIRECTORY=self.state))
        assert wait_for(lambda: self.text().count("启动成功") > started), self.text()
        return self

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(15)
        self.log.close()
        # An orderly end (and under a sanitizer: nothing it found).
        assert self.process.returncode == 0, (self.process.returncode, self.text()[-3000:])

    def text(self):
        return open(self.log_path, encoding="utf-8", errors="replace").read()

    def said(self, text):
        return text in self.text()

    def rss_mib(self):
        for line in open(f"/proc/{self.process.pid}/status"):
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024

    def fds(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def connect(self, source="127.0.0.1"):
        """A TCP (or TLS) connection from one of the loopback addresses."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10, source_address=(source, 0))
        if self.scheme == "https":
            ctx = ssl.create_default_context()
            ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
            s = ctx.wrap_socket(s)
        return s

    def request(self, method, path, body=None, headers=None, source="127.0.0.1", host=None):
        """(status, headers, body) of one request on a fresh connection."""
        headers = dict(headers or {})
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
        c.sock = self.connect(source)
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            headers.setdefault("Content-Type", "application/json")
        c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        if host is not False:
            c.putheader("Host", host if host is not None else f"127.0.0.1:{self.port}")
        for k, v in headers.items():
            c.putheader(k, v)
        data = body.encode() if isinstance(body, str) else body
        if data is not None:
            c.putheader("Content-Length", str(len(data)))
        c.endheaders(data)
        r = c.getresponse()
        out = (r.status, r.getheaders(), r.read())
        c.close()
        return out

    def login(self, user, source="127.0.0.1", device=None):
        """The session's cookie, its CSRF token, and the device cookie the login set."""
        status, headers, body = self.request("POST", "/api/login", {"user": user, "password": PASSWORDS[user]}, source=source,
                                             headers={"Cookie": device} if device else None)
        assert status == 200, (status, body)
        cookies = [v.split(";")[0] for k, v in headers if k.lower() == "set-cookie"]
        session = next(c for c in cookies if c.startswith("dtu_session="))
        device = next((c for c in cookies if c.startswith("dtu_device_")), device)
        return session, json.loads(body)["csrf"], device

    def socket(self, cookie, source="127.0.0.1"):
        """A WebSocket as the page opens it (this origin, the session's cookie)."""
        return websocket.create_connection(f"ws://127.0.0.1:{self.port}/ws", timeout=10, socket=self.connect(source),
                                           origin=f"http://127.0.0.1:{self.port}", cookie=cookie)

    def metric(self, name):
        status, _, body = self.request("GET", "/metrics")
        assert status == 200, status
        m = re.search(rf"^{name} (\d+)$", body.decode(), re.M)
        return int(m.group(1)) if m else None


def refused_with(fn):
    """The HTTP status a WebSocket opening was refused with, or None when it opened."""
    try:
        fn().close()
        return None
    except websocket.WebSocketBadStatusException as e:
        return e.status_code


def close_code(ws):
    """The close code the server ended a WebSocket with (snapshots read past)."""
    while True:
        opcode, data = ws.recv_data(control_frame=True)
        if opcode == websocket.ABNF.OPCODE_CLOSE:
            return int.from_bytes(data[:2], "big") if len(data) >= 2 else None


def slots_come_back(svc):
    """Every WebSocket opened and closed gives its slot back: 500 without a session (refused
    before they are WebSockets), 500 with one, then /healthz, and the descriptors as before."""
    viewer, _, _ = svc.login("viewer")
    base_fds = svc.fds()
    for i in range(500):
        assert refused_with(lambda: svc.socket(None)) == 403, i
    for i in range(500):
        ws = svc.socket(viewer)
        assert json.loads(ws.recv())["type"] == "snapshot"
        ws.close()
    assert svc.request("GET", "/healthz")[0] == 200
    assert wait_for(lambda: svc.metric("dtuconsole_status_websockets") == 0), "WebSockets still counted"
    assert wait_for(lambda: svc.metric("dtuconsole_status_connections") <= 2), svc.metric("dtuconsole_status_connections")
    assert wait_for(lambda: svc.fds() <= base_fds + 2), (svc.fds(), base_fds)
    # A refusal is one line, and the rest a count: not 500 lines.
    assert svc.text().count("WebSocket: 未登录") <= 2, svc.text().count("WebSocket: 未登录")
    return f"1,000 WebSocket opens (500 without a session) left {svc.fds()} descriptors ({base_fds} before)"


def nobody_takes_the_listener(svc):
    """One session gets 8 pages, one address 16 WebSockets, everyone together 48 of the 64 slots;
    /healthz, /metrics and the admin's login answer all along."""
    viewer, _, _ = svc.login("viewer")
    held, closed = [], 0
    t0 = time.time()
    opened = [svc.socket(viewer) for _ in range(61)]
    spent = time.time() - t0
    for ws in opened:
        first = ws.recv_data(control_frame=True)
        if first[0] == websocket.ABNF.OPCODE_CLOSE:
            assert first[1] == (1008).to_bytes(2, "big") + b"too many pages open", first
            closed += 1
            ws.close()
        else:
            held.append(ws)
    assert len(held) == 8 and closed == 53, (len(held), closed)
    assert svc.request("GET", "/healthz")[0] == 200
    assert svc.request("GET", "/metrics")[0] == 200
    svc.login("admin", source="127.0.0.9")
    # One address: more sessions, but no more than 16 WebSockets from it.
    for _ in range(2):
        other, _, _ = svc.login("viewer")
        for _ in range(8):
            try:
                held.append(svc.socket(other))
            except websocket.WebSocketBadStatusException as e:
                assert e.status_code == 503, e
    from_here = len(held)
    assert from_here == 16, from_here
    # Other machines fill the rest of what WebSockets may have: 48 in all.
    for source in ("127.0.0.2", "127.0.0.3", "127.0.0.4"):
        for _ in range(2):
            other, _, _ = svc.login("viewer", source=source)
            for _ in range(8):
                try:
                    held.append(svc.socket(other, source=source))
                except websocket.WebSocketBadStatusException as e:
                    assert e.status_code == 503, e
    assert len(held) == 48, len(held)
    assert refused_with(lambda: svc.socket(svc.login("viewer", source="127.0.0.5")[0], source="127.0.0.5")) == 503
    # Every WebSocket slot taken: monitoring and the admin still get in.
    for _ in range(5):
        assert svc.request("GET", "/healthz", source="127.0.0.6")[0] == 200
        assert svc.request("GET", "/metrics")[0] == 200
    svc.login("admin", source="127.0.0.9")
    assert svc.metric("dtuconsole_status_websockets") == 48
    for ws in held:
        ws.close()
    assert wait_for(lambda: svc.metric("dtuconsole_status_websockets") == 0)
    assert wait_for(lambda: svc.said("的会话已开8个页面"), 5)
    return (f"61 WebSockets of one session in {spent:.2f} s: 8 kept, 53 closed (1008 \"too many pages open\"); 16 per address, "
            "48 in all; /healthz, /metrics, admin login answered")


def guessing_is_slowed(svc):
    """4 wrong admin passwords and a right viewer login, again and again, no longer guess on for
    ever; the waits count per user and address, not reset by another's success; another
    address cannot lock the admin out of the browser they logged in with before."""
    _, _, admin_device = svc.login("admin")  # the admin's own browser, earlier
    answers = []
    for _ in range(4):
        for _ in range(4):
            answers.append(svc.request("POST", "/api/login", {"user": "admin", "password": "guess"}, source="127.0.0.2")[0])
        svc.login("viewer", source="127.0.0.2")
    # The fifth wrong one starts a wait (a slow machine's logins may see one more through).
    assert answers.count(401) <= 6 and answers.count(429) >= 10, answers
    checked = answers.count(401)
    # From anywhere else too; each failure after a wait doubles the next.
    while True:
        status, headers, _ = svc.request("POST", "/api/login", {"user": "admin", "password": "guess"}, source="127.0.0.3")
        if status == 429 and int(dict(headers)["Retry-After"]) >= 4:
            break
        if status == 429:
            time.sleep(int(dict(headers)["Retry-After"]))
    # The right password from a browser the admin never used waits too; from theirs it works.
    assert svc.request("POST", "/api/login", {"user": "admin", "password": PASSWORDS["admin"]}, source="127.0.0.4")[0] == 429
    svc.login("admin", source="127.0.0.1", device=admin_device)
    # The wait was said once, however many tries it turned away.
    assert wait_for(lambda: svc.said("网页登录暂缓: 用户 admin"), 5)
    assert svc.text().count("网页登录暂缓: 用户 admin") <= 4, svc.text().count("网页登录暂缓: 用户 admin")
    # Guessing other names from one address: its own count; X-Forwarded-For from a client
    # that is no trusted proxy changes nothing.
    answers = [svc.request("POST", "/api/login", {"user": f"nobody{i}", "password": "guess"}, source="127.0.0.5",
                           headers={"X-Forwarded-For": f"10.9.0.{i}"})[0] for i in range(12)]
    assert answers[:10] == [401] * 10 and answers[10:] == [429, 429], answers
    # Through the trusted proxy, each client counts for itself.
    answers = [svc.request("POST", "/api/login", {"user": f"other{i}", "password": "guess"}, source="127.0.0.7",
                           headers={"X-Forwarded-For": f"10.9.1.{i}"})[0] for i in range(12)]
    assert answers == [401] * 12, answers
    assert wait_for(lambda: svc.said("来自 10.9.1.11"), 5)
    return (f"of 16 guesses between viewer logins {checked} had their password checked, the rest 429 with Retry-After; "
            "the admin's own browser still logged in; XFF only from the trusted proxy")


def no_login_from_elsewhere(svc):
    """Another site's page cannot log the browser in (login CSRF) or spend the user's tries."""
    right = {"user": "op", "password": PASSWORDS["op"]}
    cases = [
        ({"Origin": "http://evil.example", "Content-Type": "text/plain"}, 403),
        ({"Origin": "http://evil.example", "Content-Type": "application/json"}, 403),
        ({"Origin": "null", "Content-Type": "application/json"}, 403),
        ({"Referer": "http://evil.example/page", "Content-Type": "application/json"}, 403),
        ({"Content-Type": "text/plain"}, 415),
        ({"Content-Type": "application/x-www-form-urlencoded"}, 415),
    ]
    for headers, want in cases:
        status, got, _ = svc.request("POST", "/api/login", json.dumps(right), headers=headers)
        assert status == want and not any(k.lower() == "set-cookie" for k, _ in got), (headers, status)
    for _ in range(8):  # foreign tries count for nothing: the right password still works at once
        svc.request("POST", "/api/login", json.dumps({"user": "op", "password": "x"}),
                    headers={"Origin": "http://evil.example", "Content-Type": "text/plain"})
    status, _, _ = svc.request("POST", "/api/login", right, headers={"Origin": f"http://127.0.0.1:{svc.port}"})
    assert status == 200
    assert wait_for(lambda: svc.said("不是本控制台的页面发出的"), 5)
    return "foreign Origin/Referer/null and non-JSON logins refused without a cookie; they spent no tries"


def every_route_checks_the_host(svc, token):
    """DNS rebinding reads nothing; /dtus wants a session or the token; /metrics the token."""
    for path in ("/", "/healthz", "/metrics", "/dtus", "/api/session"):
        for host in ("evil.example", "", False):
            status = svc.request("GET", path, host=host, headers={"Authorization": f"Bearer {token}"})[0]
            assert status == 403, (path, host, status)
    viewer, _, _ = svc.login("viewer")
    status, _, body = svc.request("GET", "/dtus", headers={"Cookie": viewer})
    assert status == 200 and json.loads(body)[0]["id"] == DTU, (status, body)
    status, _, body = svc.request("GET", "/dtus", headers={"Authorization": f"Bearer {token}"})
    assert status == 200 and json.loads(body)[0]["id"] == DTU
    for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": f"Bearer {token}x"}, {"Cookie": "dtu_session=forged"}):
        status, got, _ = svc.request("GET", "/dtus", headers=headers)
        assert status == 401 and dict(got).get("WWW-Authenticate", "").startswith("Bearer"), (headers, status)
        assert svc.request("GET", "/metrics", headers=headers)[0] == 401, headers
    assert svc.request("GET", "/metrics", headers={"Authorization": f"Bearer {token}"})[0] == 200
    assert svc.request("GET", "/healthz")[0] == 200
    assert wait_for(lambda: svc.said('状态页拒绝了 Host "evil.example"'), 5)
    return "Host evil.example, empty and none: 403 on every route; /dtus with a session or the token; /metrics with the token"


def metrics_need_the_token_off_this_machine(svc):
    """Without a token /metrics is this machine's: asked directly, not through a proxy."""
    assert svc.request("GET", "/metrics")[0] == 200
    assert svc.request("GET", "/metrics", headers={"X-Forwarded-For": "192.0.2.7"})[0] == 401
    assert svc.request("GET", "/dtus")[0] == 401
    return "/metrics without a token: 200 asked here, 401 through a proxy"


def prometheus_scrapes(svc, token, work):
    """The scrape configuration the README gives, with a real Prometheus."""
    if not shutil.which("prometheus"):
        return "prometheus not installed: scrape not tried"
    port = free_port()
    with open(os.path.join(work, "token"), "w") as f:
        f.write(token)
    with open(os.path.join(work, "prometheus.yml"), "w") as f:
        f.write(f"""global:
  scrape_interval: 1s
scrape_configs:
  - job_name: dtuconsole
    scheme: https
    tls_config:
      insecure_skip_verify: true
    authorization:
      type: Bearer
      credentials_file: {work}/token
    static_configs:
      - targets: ['127.0.0.1:{svc.port}']
""")
    prom = subprocess.Popen(["prometheus", f"--config.file={work}/prometheus.yml", f"--storage.tsdb.path={work}/tsdb",
                             f"--web.listen-address=127.0.0.1:{port}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def up():
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                c.request("GET", "/api/v1/query?query=dtuconsole_dtus")
                result = json.loads(c.getresponse().read())["data"]["result"]
                return result and result[0]["value"][1] == "1"
            except (OSError, KeyError, ValueError):
                return False
        assert wait_for(up, 60), "Prometheus did not scrape the console"
    finally:
        prom.terminate()
        prom.wait(10)
    return "Prometheus scraped /metrics over HTTPS with authorization: credentials_file"


def idle_sessions_expire(svc, broker_port):
    """Pushes and the page's own checks are no use of a session: with IdleMinutes=1 an open
    page's session ends, its socket is closed; a user who acts keeps theirs."""
    idle, _, _ = svc.login("viewer")
    busy, _, _ = svc.login("op")
    ws = svc.socket(idle)
    stop = threading.Event()
    pushes = []

    def field():  # the field keeps sending: rows change, pushes go out
        while not stop.wait(2):
            subprocess.run(["mosquitto_pub", "-p", str(broker_port), "-t", f"dtu/{DTU}/up", "-m", "DATA", "-q", "1"], check=False)

    def reader():
        try:
            while True:
                opcode, data = ws.recv_data(control_frame=True)
                pushes.append(opcode)
                if opcode == websocket.ABNF.OPCODE_CLOSE:
                    return
        except Exception:
            pushes.append("gone")

    threads = [threading.Thread(target=field, daemon=True), threading.Thread(target=reader, daemon=True)]
    for t in threads:
        t.start()
    started = time.time()
    while time.time() - started < 100 and websocket.ABNF.OPCODE_CLOSE not in pushes:
        svc.request("GET", "/api/session", headers={"Cookie": idle})  # the page asking: no use
        assert svc.request("GET", "/api/devices", headers={"Cookie": busy})[0] == 200
        time.sleep(10)
    stop.set()
    ended = time.time() - started
    assert websocket.ABNF.OPCODE_CLOSE in pushes, f"the idle session's page was still open after {ended:.0f} s"
    assert pushes.count(websocket.ABNF.OPCODE_TEXT) > 5, pushes  # it was pushed to all along
    assert 55 < ended < 100, ended
    assert svc.request("GET", "/api/session", headers={"Cookie": idle})[0] == 401
    assert svc.request("GET", "/api/session", headers={"Cookie": busy})[0] == 200
    assert wait_for(lambda: svc.said("网页会话到期: 用户 viewer 已1分钟未操作"), 5)
    return f"an open page with pushes expired after {ended:.0f} s (IdleMinutes=1); the acting user stayed"


def refused_bytes_are_not_kept(svc):
    """A gigabyte of header, of body, after a refused WebSocket: RSS stays within 20 MiB."""
    before = svc.rss_mib()
    peak = [before]
    done = threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], svc.rss_mib())
            time.sleep(0.02)
    threading.Thread(target=watch, daemon=True).start()
    starts = {
        "header": b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: ",
        "body": b"POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n",
        "upgrade": (b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"),
    }
    sent = {}
    chunk = b"a" * (1 << 20)
    for kind, start in starts.items():
        s = svc.connect()
        s.sendall(start)
        n = 0
        try:
            while n < (1 << 30):
                s.sendall(chunk)
                n += len(chunk)
        except OSError:
            pass
        sent[kind] = n >> 20
        s.close()
    time.sleep(1)
    done.set()
    assert svc.request("GET", "/healthz")[0] == 200
    # AddressSanitizer keeps what is freed in quarantine (256 MiB): its memory says nothing here.
    if "libasan" in subprocess.run(["ldd", os.path.join(svc.bindir, "dtuconsoled")], capture_output=True, text=True).stdout:
        return f"RSS {before:.0f} -> peak {peak[0]:.0f} MiB (AddressSanitizer's build: not held to the bound)"
    assert peak[0] - before < 20, (before, peak[0], sent)
    return f"RSS {before:.0f} -> peak {peak[0]:.0f} MiB while sent (MiB) {sent}"


def sessions_survive_a_restart(svc, work, broker_port):
    """A restart logs nobody out; each user sees their sessions and ends the others; a changed
    password or a tampered file ends what it should."""
    first, csrf, _ = svc.login("op")
    second, _, _ = svc.login("op", source="127.0.0.2")
    viewer, _, _ = svc.login("viewer")
    svc.stop()
    svc.start()
    assert wait_for(lambda: svc.said("网页会话已恢复3个"), 5)
    status, _, body = svc.request("GET", "/api/sessions", headers={"Cookie": first})
    assert status == 200, status
    sessions = json.loads(body)["sessions"]
    assert len(sessions) == 2 and [s["current"] for s in sessions] == [True, False], sessions
    assert sessions[1]["address"] == "127.0.0.2", sessions
    ws = svc.socket(second, source="127.0.0.2")
    other = sessions[1]["id"]
    assert svc.request("POST", f"/api/sessions/{other}/end", headers={"Cookie": first})[0] == 403  # no token
    assert svc.request("POST", f"/api/sessions/{sessions[0]['id']}/end", headers={"Cookie": first, "X-CSRF-Token": csrf})[0] == 409
    assert svc.request("POST", f"/api/sessions/{other}/end", headers={"Cookie": viewer, "X-CSRF-Token": "x"})[0] == 403
    assert svc.request("POST", f"/api/sessions/{other}/end", headers={"Cookie": first, "X-CSRF-Token": csrf})[0] == 200
    assert close_code(ws) == 1000
    assert svc.request("GET", "/api/session", headers={"Cookie": second})[0] == 401
    assert svc.request("GET", "/api/session", headers={"Cookie": first})[0] == 200
    third, _, _ = svc.login("op", source="127.0.0.3")
    status, _, body = svc.request("POST", "/api/sessions/end-others", headers={"Cookie": first, "X-CSRF-Token": csrf})
    assert status == 200 and json.loads(body)["ended"] == 1, body
    assert svc.request("GET", "/api/session", headers={"Cookie": third})[0] == 401
    # A password changed while the console was down ends that user's sessions, not others'.
    svc.stop()
    svc.dtudb("web-user", "passwd", "viewer", "--users", os.path.join(svc.etc, "web-users"), input="another password\n")
    PASSWORDS["viewer"] = "another password"
    svc.start()
    assert svc.request("GET", "/api/session", headers={"Cookie": viewer})[0] == 401
    assert svc.request("GET", "/api/session", headers={"Cookie": first})[0] == 200
    # The file is signed: a session written into it by hand is not taken.
    svc.stop()
    path = os.path.join(svc.state, "web-sessions")
    text = open(path).read()
    assert first.split("=", 1)[1] not in text, "the cookie itself is in the file"
    with open(path, "w") as f:
        f.write(text.replace('"role":"operator"', '"role":"admin"'))
    assert oct(os.stat(path).st_mode & 0o777) == "0o600", oct(os.stat(path).st_mode)
    svc.start()
    assert wait_for(lambda: svc.said("签名不符"), 5)
    assert svc.request("GET", "/api/session", headers={"Cookie": first})[0] == 401
    return "3 sessions restored after a restart; the list, ending one and the others; a changed password and a tampered file end them"


def main():
    bindir = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="dtu-attack-")
    broker_port = free_port()
    with open(os.path.join(work, "mosquitto.conf"), "w") as f:
        f.write(f"listener {broker_port} 127.0.0.1\nallow_anonymous true\npersistence false\n" + ("user root\n" if os.getuid() == 0 else ""))
    broker = subprocess.Popen(["mosquitto", "-c", os.path.join(work, "mosquitto.conf")], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    sim = subprocess.Popen([os.path.join(bindir, "dtusim"), "--port", str(broker_port), "--ids", DTU, "--password", "123456",
                            "--mode", "quiet", "--beat", "0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    token = "scrape-" + os.urandom(12).hex()
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                    "-subj", "/CN=127.0.0.1"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    runs = [
        ("plain", "", [slots_come_back, nobody_takes_the_listener, no_login_from_elsewhere, metrics_need_the_token_off_this_machine,
                       refused_bytes_are_not_kept]),
        ("proxied", "[WEB]\nTrustedProxies=127.0.0.7\n", [guessing_is_slowed]),
        ("token", f"MetricsToken={token}\n", [lambda s: every_route_checks_the_host(s, token)]),
        ("tls", f"MetricsToken={token}\n[WEB]\nCertFile={cert}\nKeyFile={key}\n",
         [refused_bytes_are_not_kept, lambda s: prometheus_scrapes(s, token, os.path.join(work, "tls"))]),
        ("idle", "[WEB]\nIdleMinutes=1\n", [lambda s: idle_sessions_expire(s, broker_port)]),
        ("restart", "", [lambda s: sessions_survive_a_restart(s, os.path.join(work, "restart"), broker_port)]),
    ]
    only = sys.argv[2:]
    failed = False
    try:
        for name, extra, checks in runs:
            if only and name not in only:
                continue
            here = os.path.join(work, name)
            os.makedirs(here)
            svc = Service(bindir, broker_port, here, extra)  # right after [STATUS] Listen
            svc.start()
            try:
                for check in checks:
                    t0 = time.time()
                    print(f"{name}: {check(svc)} ({time.time() - t0:.0f} s)", flush=True)
            except Exception:
                failed = True
                print(svc.text()[-4000:], file=sys.stderr)
                raise
            finally:
                svc.stop()
    finally:
        sim.kill()
        broker.kill()
        broker.wait()
        if not failed:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
