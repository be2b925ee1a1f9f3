#!/usr/bin/python3
"""The web console in a real browser (headless Chromium through Selenium), against the real
dtuconsoled, mosquitto and a simulated field DTU: a name the console does not serve under is
refused; a wrong password is refused, the login shows the device list with the DTU online, its
network listener and its clients, and its row follows the field live; hex from the DTU's panel
reaches the field byte for byte, a request without the token does nothing; clock and signal
answers and the HEX option show in the messages; a target list is set and read back; a viewer's
send is refused with nothing reaching the field; a lost service shows as disconnected and, back,
the same session goes on; wrong passwords make the next try wait; the window's program serves the
same pages.
    browser_test.py BIN_DIR [SCREENSHOT_DIR]"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

DTU = "0000000000000001"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serves(url):
    try:
        return urllib.request.urlopen(url, timeout=2).status == 200
    except OSError:
        return False


def wait_for(cond, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.1)
    return False


def main():
    bindir = os.path.abspath(sys.argv[1])
    shots = sys.argv[2] if len(sys.argv) > 2 else None
    work = tempfile.mkdtemp(prefix="dtu-browser-")
    broker_port, web_port, net_port = free_port(), free_port(), free_port()
    with open(os.path.join(work, "mosquitto.conf"), "w") as f:
        f.write(f"listener {broker_port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                + ("user root\n" if os.getuid() == 0 else ""))
    broker = subprocess.Popen(["mosquitto", "-c", os.path.join(work, "mosquitto.conf")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    etc = os.path.join(work, "etc")
    os.makedirs(etc)
    with open(os.path.join(etc, "center.ini"), "w") as f:
        f.write(f"[LINK]\nPort={broker_port}\n[VPORT]\nDir={work}/ports\n[LISTENER]\nPort=0\n"
                f"[STATUS]\nListen=127.0.0.1:{web_port}\n[NETPORTS]\n{DTU}=tcp:{net_port}\n")
    with open(os.path.join(etc, "ftdb.ini"), "w") as f:
        f.write(f"Provider=SQLite;Data Source={work}/dtu.db")
    run = lambda *a, **k: subprocess.run([os.path.join(bindir, "dtudb"), *a], cwd=etc, check=True,
                                         stdout=subprocess.DEVNULL, **k)
    run("init")
    run("add", DTU, "123456", "--name", "1号泵站", "--port", "COM3")
    for user, role in (("op", "operator"), ("viewer", "viewer")):
        run("web-user", "add", user, "--role", role, "--users", os.path.join(etc, "web-users"), input=f"{role} password\n".encode())
    sim = subprocess.Popen([os.path.join(bindir, "dtusim"), "--port", str(broker_port), "--ids", DTU, "--password", "123456",
                            "--mode", "quiet", "--beat", "0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log_path = os.path.join(work, "service.log")
    said = lambda text: text in open(log_path, encoding="utf-8").read()
    log = open(log_path, "wb")
    start = lambda: subprocess.Popen([os.path.join(bindir, "dtuconsoled"), "--config", etc], stderr=log)
    service = start()
    driver = None

    def field_gets(seconds):
        """What reaches the field DTU while the caller acts, as hex ('' for nothing)."""
        return subprocess.Popen(["mosquitto_sub", "-p", str(broker_port), "-t", f"dtu/{DTU}/down", "-C", "1", "-W", str(seconds),
                                 "-F", "%x"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def post(path, body, token=True):
        """A request as the page's own script makes it, with or without the session's token."""
        return driver.execute_async_script("""
            const [path, body, withToken, done] = arguments;
            (async () => {
              const s = await (await fetch('api/session')).json();
              const headers = {'Content-Type': 'application/json'};
              if (withToken) headers['X-CSRF-Token'] = s.csrf;
              const r = await fetch(path, {method: 'POST', headers, body: JSON.stringify(body)});
              done(r.status);
            })();""", path, body, token)

    try:
        assert wait_for(lambda: said("启动成功")), "no start"
        options = webdriver.ChromeOptions()
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1280,800",
                  "--lang=zh-CN", "--host-resolver-rules=MAP rebound.example 127.0.0.1"):
            options.add_argument(a)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        # The live table redraws its rows: a row found a moment ago may be gone by the time its
        # cells are read. A wait then looks again instead of failing.
        wait = WebDriverWait(driver, 15, ignored_exceptions=(NoSuchElementException, StaleElementReferenceException))

        # A name that is not the console's (DNS rebinding): refused, and the log says what to add.
        driver.get(f"http://rebound.example:{web_port}/")
        assert "unknown host" in driver.page_source, driver.page_source
        assert wait_for(lambda: said('网页控制台拒绝了 Host "rebound.example')), "no line for the refused host"

        url = f"http://127.0.0.1:{web_port}/"
        driver.get(url)
        wait.until(lambda d: d.find_element(By.ID, "loginForm").is_displayed())

        def log_in(user, password):
            driver.find_element(By.ID, "user").clear()
            driver.find_element(By.ID, "user").send_keys(user)
            driver.find_element(By.ID, "password").send_keys(password)
            driver.find_element(By.ID, "loginButton").click()

        log_in("op", "wrong password")
        wait.until(lambda d: d.find_element(By.ID, "loginError").text == "用户名或密码错误")
        if shots:
            driver.save_screenshot(os.path.join(shots, "web-login.png"))

        log_in("op", "operator password")
        wait.until(lambda d: d.find_element(By.ID, "app").is_displayed())
        wait.until(lambda d: d.find_element(By.ID, "link").text == "已连接")
        row = lambda: driver.find_element(By.CSS_SELECTOR, f'tr[data-id="{DTU}"]')
        wait.until(lambda d: row().find_elements(By.TAG_NAME, "td")[2].text == "在线")
        wait.until(lambda d: row().find_elements(By.TAG_NAME, "td")[1].text == "1号泵站")
        # Its network listener beside the port, with the clients it has.
        wait.until(lambda d: row().find_elements(By.TAG_NAME, "td")[8].text == f"COM3 | tcp:{net_port}(0)")
        client = socket.create_connection(("127.0.0.1", net_port))
        wait.until(lambda d: row().find_elements(By.TAG_NAME, "td")[8].text == f"COM3 | tcp:{net_port}(1)")
        client.close()
        assert driver.find_element(By.ID, "who").text == "op (操作员)"

        # The field sends: the row follows without a reload.
        subprocess.run(["mosquitto_pub", "-p", str(broker_port), "-q", "1", "-t", f"dtu/{DTU}/up", "-m", "HELLO"], check=True)
        wait.until(lambda d: row().find_elements(By.TAG_NAME, "td")[6].text == "1")
        if shots:
            driver.save_screenshot(os.path.join(shots, "web-devices.png"))

        # A hex frame from the DTU's panel reaches the field byte for byte; a request without
        # the session's token reaches nobody.
        down = field_gets(10)
        time.sleep(0.5)
        assert post(f"api/dtu/{DTU}/send", {"text": "41", "hex": True}, token=False) == 403
        row().click()
        wait.until(lambda d: d.find_element(By.ID, "dtuPanel").is_displayed())
        driver.find_element(By.ID, "sendHex").click()
        driver.find_element(By.ID, "sendBox").send_keys("01 03 00 00 00 01 84 0A")
        driver.find_element(By.ID, "sendButton").click()
        wait.until(lambda d: d.find_element(By.ID, "sendResult").text == "已发送8字节")
        got = down.communicate(timeout=15)[0].decode().strip()
        assert got == "010300000001840a", got

        # The DTU's page: what "DTU详情" shows, with its charts and the CSV export.
        driver.find_element(By.ID, "detailsButton").click()
        wait.until(lambda d: d.find_element(By.ID, "details").is_displayed())
        wait.until(lambda d: "login" in d.find_element(By.ID, "eventTable").text)
        assert driver.find_element(By.ID, "onlineTitle").text.startswith("最近24小时在线时段"), driver.find_element(By.ID, "onlineTitle").text
        assert driver.find_elements(By.CSS_SELECTOR, "#timeline rect[fill='#2e7d32']"), "no online period drawn"
        driver.find_element(By.CSS_SELECTOR, '.range[data-hours="1"]').click()
        wait.until(lambda d: d.find_element(By.ID, "onlineTitle").text.startswith("最近1小时在线时段"))
        csv = driver.execute_async_script(
            "const done = arguments[0]; fetch(document.getElementById('eventsCsv').href).then(r => r.text()).then(done);")
        assert "login" in csv, csv
        if shots:
            driver.save_screenshot(os.path.join(shots, "web-details.png"))

        # The field's answers to "读取信号强度" and "读取时钟" show in the messages, as in the
        # window: the clock's as the DTU's data, holding the simulator's time.
        driver.find_element(By.CSS_SELECTOR, 'button[data-action="signal"]').click()
        asked = time.time()
        driver.find_element(By.CSS_SELECTOR, 'button[data-action="clock-read"]').click()
        driver.find_element(By.CSS_SELECTOR, 'nav .tab[data-tab="messages"]').click()
        wait.until(lambda d: f"{DTU}信号=23" in d.find_element(By.ID, "display").text)
        wait.until(lambda d: "网页操作: 用户 op 读取信号强度" in d.find_element(By.ID, "log").text)
        stamps = lambda: re.findall(rf"收到{DTU}数据:.*?(\d{{4}}-\d\d-\d\d \d\d:\d\d:\d\d)", driver.find_element(By.ID, "display").text)
        wait.until(lambda d: stamps())
        clock = time.mktime(time.strptime(stamps()[-1], "%Y-%m-%d %H:%M:%S"))
        assert abs(clock - asked) < 30, (stamps(), time.ctime(asked))

        # The HEX option, shared with the window: data lines from now on as hex.
        driver.find_element(By.ID, "displayHex").click()
        wait.until(lambda d: "网页操作: 用户 op HEX格式显示 开" in d.find_element(By.ID, "log").text)
        subprocess.run(["mosquitto_pub", "-p", str(broker_port), "-q", "1", "-t", f"dtu/{DTU}/up", "-m", "HELLO"], check=True)
        wait.until(lambda d: f"收到{DTU}数据:48454C4C4F" in d.find_element(By.ID, "display").text)
        assert driver.find_element(By.ID, "displayHex").is_selected()
        if shots:
            driver.save_screenshot(os.path.join(shots, "web-messages.png"))

        # A target list through the tab: read from the DTU, edited, set, read back.
        driver.find_element(By.CSS_SELECTOR, 'nav .tab[data-tab="targets"]').click()
        Select(driver.find_element(By.ID, "targetKind")).select_by_value("push")
        status = lambda: driver.find_element(By.ID, "targetStatus").text
        driver.find_element(By.ID, "targetRead").click()
        wait.until(lambda d: status() == f"{DTU}:读取微信目标ID列表成功")
        box = driver.find_element(By.ID, "targetText")
        box.clear()
        box.send_keys("wx-one\nwx-two")
        driver.find_element(By.ID, "targetSet").click()
        wait.until(lambda d: status() == f"{DTU}:设置微信目标ID列表成功")
        box.clear()
        driver.find_element(By.ID, "targetRead").click()
        wait.until(lambda d: d.find_element(By.ID, "targetText").get_attribute("value") == "wx-one\nwx-two")
        if shots:
            driver.save_screenshot(os.path.join(shots, "web-targets.png"))

        # A viewer sees, and may not send: the page offers no send, the API refuses it.
        driver.find_element(By.ID, "logout").click()
        wait.until(lambda d: d.find_element(By.ID, "loginForm").is_displayed())
        log_in("viewer", "viewer password")
        wait.until(lambda d: d.find_element(By.ID, "app").is_displayed())
        driver.find_element(By.CSS_SELECTOR, 'nav .tab[data-tab="devices"]').click()
        wait.until(lambda d: row().is_displayed())
        row().click()
        assert not driver.find_element(By.ID, "operatorTools").is_displayed()
        down = field_gets(3)
        time.sleep(0.5)
        assert post(f"api/dtu/{DTU}/send", {"text": "42", "hex": True}) == 403
        assert down.communicate(timeout=10)[0] == b"", "a viewer's send reached the field"
        assert wait_for(lambda: said("网页操作被拒绝: 用户 viewer (viewer) 无权发送数据"))

        # The page tells the truth when the service goes away, and when it is back the same
        # session goes on: a restart logs nobody out.
        wait.until(lambda d: d.find_element(By.ID, "link").text == "已连接")
        service.send_signal(signal.SIGTERM)
        service.wait(10)
        wait.until(lambda d: d.find_element(By.ID, "link").text == "已断开，正在重连…")
        service = start()
        wait.until(lambda d: d.find_element(By.ID, "link").text == "已连接")
        assert driver.find_element(By.ID, "app").is_displayed()
        assert driver.find_element(By.ID, "who").text == "viewer (查看)", driver.find_element(By.ID, "who").text
        assert wait_for(lambda: said("网页会话已恢复"))

        # Wrong passwords make the next tries wait, the right one included; this browser logged
        # in as op before, so only its own tries count (an attacker elsewhere would not lock it out).
        driver.find_element(By.ID, "logout").click()
        wait.until(lambda d: d.find_element(By.ID, "loginForm").is_displayed())
        errors = ("用户名或密码错误", "登录失败次数过多，请稍后再试")
        for _ in range(10):
            log_in("op", "wrong password")
            wait.until(lambda d: d.find_element(By.ID, "loginError").text in errors)
            if driver.find_element(By.ID, "loginError").text == errors[1]:
                break
            driver.execute_script("document.getElementById('loginError').textContent = ''")
        assert driver.find_element(By.ID, "loginError").text == errors[1]
        assert wait_for(lambda: said("该浏览器失败过多"))

        # The window's program serves the same pages from the same settings (the service gone
        # first: one console to a table).
        service.send_signal(signal.SIGTERM)
        service.wait(10)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        window = subprocess.Popen([os.path.join(bindir, "dtuconsole")], cwd=etc, env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            assert wait_for(lambda: serves(url), 20), "the window serves no pages"
            driver.get(url)
            log_in("op", "operator password")
            wait.until(lambda d: d.find_element(By.ID, "app").is_displayed())
            driver.find_element(By.CSS_SELECTOR, 'nav .tab[data-tab="devices"]').click()
            wait.until(lambda d: row().find_elements(By.TAG_NAME, "td")[1].text == "1号泵站")
        finally:
            window.terminate()
            window.wait(10)
        print("browser: unknown host refused, login refused and accepted, device online, live row, hex send byte-exact, "
              "tokenless post refused, signal and clock read, HEX display, target list set and read back, viewer's send "
              "refused, disconnection shown and the session kept across a restart, wrong passwords make the browser wait, "
              "the window serves the same pages")
    finally:
        if driver:
            driver.quit()
        if service.poll() is None:
            service.kill()
        sim.kill()
        broker.kill()
        broker.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
