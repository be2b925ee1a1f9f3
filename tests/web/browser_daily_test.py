#!/usr/bin/python3
"""The web console in daily use, in headless Chromium through Selenium against the real
dtuconsoled, mosquitto and two simulated DTUs among 150 in the table: the live table keeps its
rows (a selection and a row element survive an update, the view stays where it was); a DTU's
answers show beside the buttons that asked (its clock, its signal, the bytes sent); the action
panel opens in view for a row at the bottom of a full page, with the header, the pager and the
table's head still in view; a target list set with another DTU in the source box goes to that
DTU and the box keeps it; after 停止服务 every open page says so and disables what makes no
sense, and after 启动服务 takes it back; a viewer is shown no control it may not use; a user
ends their session in another browser, and changes their own password and the page goes on;
with the console gone an action says so.
    browser_daily_test.py BIN_DIR"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import free_port, wait_for  # noqa: E402

A, B = "0000000000000001", "0000000000000002"
DTUS = 150


def browser():
    options = webdriver.ChromeOptions()
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1280,800", "--lang=zh-CN"):
        options.add_argument(a)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    # A live page: an element found a moment ago may be redrawn by the time it is read.
    return driver, WebDriverWait(driver, 20, ignored_exceptions=(NoSuchElementException, StaleElementReferenceException))


def log_in(driver, wait, url, user, password):
    driver.get(url)
    wait.until(lambda d: d.find_element(By.ID, "loginForm").is_displayed())
    driver.find_element(By.ID, "user").send_keys(user)
    driver.find_element(By.ID, "password").send_keys(password)
    driver.find_element(By.ID, "loginButton").click()
    wait.until(lambda d: d.find_element(By.ID, "link").text == "已连接")


def in_view(driver, element):
    """Whether the element is drawn wholly inside the window."""
    return driver.execute_script("""
        const r = arguments[0].getBoundingClientRect();
        return r.width > 0 && r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;""", element)


def shown_controls(driver):
    """The buttons, links and form fields the page shows now, by id (or action, or text)."""
    return set(driver.execute_script("""
        return [...document.querySelectorAll('button, a[href], input, select, textarea')]
          .filter((e) => e.getClientRects().length && !e.closest('dialog:not([open])'))
          .map((e) => e.id || e.dataset.action || e.dataset.tab || e.dataset.hours || e.textContent.trim());"""))


def main():
    bindir = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="dtu-browser-daily-")
    broker_port, web_port = free_port(), free_port()
    with open(os.path.join(work, "mosquitto.conf"), "w") as f:
        f.write(f"listener {broker_port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                + ("user root\n" if os.getuid() == 0 else ""))
    broker = subprocess.Popen(["mosquitto", "-c", os.path.join(work, "mosquitto.conf")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    etc = os.path.join(work, "etc")
    os.makedirs(etc)
    with open(os.path.join(etc, "center.ini"), "w") as f:
        f.write(f"[LINK]\nPort={broker_port}\n[VPORT]\nDir={work}/ports\n[LISTENER]\nPort=0\n"
                f"[STATUS]\nListen=127.0.0.1:{web_port}\n")
    with open(os.path.join(etc, "ftdb.ini"), "w") as f:
        f.write(f"Provider=SQLite;Data Source={work}/dtu.db")
    with open(os.path.join(work, "dtus.csv"), "w") as f:
        for i in range(DTUS):
            f.write(f"{i + 1:016d},123456,泵站{i + 1},,COM{i + 3}\n")
    run = lambda *a, **k: subprocess.run([os.path.join(bindir, "dtudb"), *a], cwd=etc, check=True,
                                         stdout=subprocess.DEVNULL, **k)
    run("init")
    run("import", os.path.join(work, "dtus.csv"))
    for user, role in (("op", "operator"), ("viewer", "viewer"), ("boss", "admin")):
        run("web-user", "add", user, "--role", role, "--users", os.path.join(etc, "web-users"), input=f"{role} password\n".encode())
    sim = subprocess.Popen([os.path.join(bindir, "dtusim"), "--port", str(broker_port), "--ids", f"{A},{B}", "--password", "123456",
                            "--mode", "quiet", "--beat", "0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log_path = os.path.join(work, "service.log")
    said = lambda text: text in open(log_path, encoding="utf-8").read()
    log = open(log_path, "wb")
    service = subprocess.Popen([os.path.join(bindir, "dtuconsoled"), "--config", etc], stderr=log,
                               env=dict(os.environ, STATE_DIRECTORY=work))
    drivers = []

    def field_gets(seconds):
        """Everything that reaches either field DTU while the caller acts: "topic payload" lines."""
        return subprocess.Popen(["mosquitto_sub", "-p", str(broker_port), "-t", "dtu/+/down", "-W", str(seconds), "-F", "%t %p"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    try:
        assert wait_for(lambda: said("启动成功")), "no start"
        driver, wait = browser()
        drivers.append(driver)
        url = f"http://127.0.0.1:{web_port}/"
        log_in(driver, wait, url, "op", "operator password")
        row = lambda id: driver.find_element(By.CSS_SELECTOR, f'tr[data-id="{id}"]')
        cell = lambda id, i: row(id).find_elements(By.TAG_NAME, "td")[i].text

        def click_row(id):
            """As an operator does: the row scrolled to, then a cell clicked."""
            td = row(id).find_element(By.TAG_NAME, "td")
            driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", td)
            td.click()
        wait.until(lambda d: cell(A, 2) == "在线" and cell(B, 2) == "在线")
        assert len(driver.find_elements(By.CSS_SELECTOR, "#deviceTable tbody tr")) == 100

        # The live table keeps its rows: text selected in a row, the row element and the
        # scrolled view all survive the row's update.
        driver.execute_script("""
            const tr = document.querySelector('tr[data-id="%s"]');
            tr.dataset.mark = 'kept'; tr.parentNode.dataset.mark = 'kept';
            const range = document.createRange(); range.selectNodeContents(tr.cells[1]);
            getSelection().removeAllRanges(); getSelection().addRange(range);
            document.getElementById('tableWrap').scrollTop = 200;""" % A)
        subprocess.run(["mosquitto_pub", "-p", str(broker_port), "-q", "1", "-t", f"dtu/{A}/up", "-m", "HELLO"], check=True)
        wait.until(lambda d: cell(A, 6) == "1")
        kept = driver.execute_script("""
            const tr = document.querySelector('tr[data-id="%s"]');
            return [tr.dataset.mark, tr.parentNode.dataset.mark, String(getSelection()), document.getElementById('tableWrap').scrollTop];""" % A)
        assert kept == ["kept", "kept", "泵站1", 200], kept
        driver.execute_script("getSelection().removeAllRanges(); document.getElementById('tableWrap').scrollTop = 0;")

        # Answers beside the buttons that asked: the DTU's clock, its signal, the bytes sent.
        click_row(A)
        wait.until(lambda d: d.find_element(By.ID, "side").is_displayed())
        out = lambda action: driver.find_element(By.CSS_SELECTOR, f'#operatorTools output[data-for~="{action}"]').text
        down = field_gets(8)
        time.sleep(0.5)
        asked = time.time()
        driver.find_element(By.CSS_SELECTOR, 'button[data-action="clock-read"]').click()
        wait.until(lambda d: out("clock-read").startswith("DTU时间 "))
        clock = time.mktime(time.strptime(out("clock-read")[len("DTU时间 "):], "%Y-%m-%d %H:%M:%S"))
        assert abs(clock - asked) < 30, (out("clock-read"), time.ctime(asked))
        driver.find_element(By.CSS_SELECTOR, 'button[data-action="signal"]').click()
        wait.until(lambda d: out("signal") == "信号强度 23")
        driver.find_element(By.ID, "sendHex").click()
        driver.find_element(By.ID, "sendBox").send_keys("41 42 43")
        driver.find_element(By.ID, "sendButton").click()
        wait.until(lambda d: d.find_element(By.ID, "sendResult").text == "已发送3字节")
        assert f"dtu/{A}/down ABC" in down.communicate(timeout=15)[0].decode(errors="replace").splitlines()

        # The panel opens in view for a row at the bottom of a full page; the header, the pager
        # and the table's head stay in view, and the row is not covered.
        driver.find_element(By.ID, "sideClose").click()
        last = driver.find_elements(By.CSS_SELECTOR, "#deviceTable tbody tr")[-1]
        driver.execute_script("arguments[0].scrollIntoView({block: 'end'})", last)
        last.find_element(By.TAG_NAME, "td").click()
        wait.until(lambda d: d.find_element(By.ID, "side").is_displayed())
        assert driver.find_element(By.ID, "dtuId").text == last.get_attribute("data-id")
        for what in ("side", "link", "next", "page"):
            assert in_view(driver, driver.find_element(By.ID, what)), what
        assert in_view(driver, driver.find_element(By.CSS_SELECTOR, 'button[data-action="close"]'))
        assert in_view(driver, driver.find_element(By.CSS_SELECTOR, '#deviceTable th[data-key="id"]'))
        assert driver.execute_script("""
            const r = arguments[0].cells[0].getBoundingClientRect();
            return arguments[0].contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));""", last)

        # A target list goes to the DTU in the source box, even after reading another.
        driver.find_element(By.CSS_SELECTOR, 'nav .tab[data-tab="targets"]').click()
        Select(driver.find_element(By.ID, "targetKind")).select_by_value("push")
        source, status = driver.find_element(By.ID, "targetSource"), lambda: driver.find_element(By.ID, "targetStatus").text
        source.clear()
        source.send_keys(A)
        driver.find_element(By.ID, "targetRead").click()
        wait.until(lambda d: status() == f"{A}:读取微信目标ID列表成功")
        source.clear()
        source.send_keys(B)
        box = driver.find_element(By.ID, "targetText")
        box.clear()
        box.send_keys("for-b")
        down = field_gets(5)
        time.sleep(0.5)
        driver.find_element(By.ID, "targetSet").click()
        wait.until(lambda d: status() == f"{B}:设置微信目标ID列表成功")
        got = down.communicate(timeout=15)[0].decode(errors="replace").splitlines()
        assert got == [f"dtu/{B}/down SETWXIDS:for-b"], got
        time.sleep(2)  # long enough for any refresh to have snapped the box back
        assert source.get_attribute("value") == B
        assert driver.find_element(By.ID, "targetShown").text == f"列表来自 {B}"
        assert wait_for(lambda: said(f"网页操作: 用户 op 设置push目标列表 {B}"))
        box.clear()
        driver.find_element(By.ID, "targetRead").click()
        wait.until(lambda d: d.find_element(By.ID, "targetText").get_attribute("value") == "for-b")
        source.clear()
        source.send_keys(A)
        driver.find_element(By.ID, "targetRead").click()
        wait.until(lambda d: status() == f"{A}:读取微信目标ID列表成功" and driver.find_element(By.ID, "targetShown").text == f"列表来自 {A}")
        assert box.get_attribute("value") == "", box.get_attribute("value")  # A's own list, untouched

        # The service stopped from another browser: every open page says so and offers only
        # what makes sense; started again, it all comes back.
        boss, boss_wait = browser()
        drivers.append(boss)
        log_in(boss, boss_wait, url, "boss", "admin password")
        driver.find_element(By.CSS_SELECTOR, 'nav .tab[data-tab="devices"]').click()
        click_row(A)
        wait.until(lambda d: d.find_element(By.ID, "sendButton").is_enabled())
        boss.find_element(By.ID, "serviceStop").click()
        boss_wait.until(lambda d: d.find_element(By.ID, "actionResult").text == "服务已停止")
        for d, w in ((driver, wait), (boss, boss_wait)):
            w.until(lambda d: d.find_element(By.ID, "serviceBanner").is_displayed() and d.find_element(By.ID, "serviceBanner").text == "服务已停止")
        wait.until(lambda d: not d.find_element(By.ID, "sendButton").is_enabled())
        for action in ("clock-read", "clock-set", "signal"):
            assert not driver.find_element(By.CSS_SELECTOR, f'button[data-action="{action}"]').is_enabled(), action
        assert not boss.find_element(By.ID, "serviceStop").is_enabled() and boss.find_element(By.ID, "serviceStart").is_enabled()
        driver.find_element(By.CSS_SELECTOR, 'nav .tab[data-tab="targets"]').click()
        assert not driver.find_element(By.ID, "targetRead").is_enabled() and not driver.find_element(By.ID, "targetSet").is_enabled()
        driver.find_element(By.CSS_SELECTOR, 'nav .tab[data-tab="devices"]').click()
        boss.find_element(By.ID, "serviceStart").click()
        for d, w in ((driver, wait), (boss, boss_wait)):
            w.until(lambda d: not d.find_element(By.ID, "serviceBanner").is_displayed())
        assert boss.find_element(By.ID, "serviceStop").is_enabled() and not boss.find_element(By.ID, "serviceStart").is_enabled()
        wait.until(lambda d: cell(A, 2) == "在线" and d.find_element(By.ID, "sendButton").is_enabled())

        # What a role may not use is not shown: a viewer against an administrator, on each tab
        # with a DTU's panel and its details open.
        def controls(d, w):
            seen = {}
            d.find_element(By.CSS_SELECTOR, 'nav .tab[data-tab="devices"]').click()
            w.until(lambda d: d.find_element(By.CSS_SELECTOR, f'tr[data-id="{A}"]').is_displayed())
            td = d.find_element(By.CSS_SELECTOR, f'tr[data-id="{A}"] td')
            d.execute_script("arguments[0].scrollIntoView({block: 'center'})", td)
            td.click()
            d.find_element(By.ID, "detailsButton").click()
            w.until(lambda d: d.find_element(By.ID, "details").is_displayed())
            seen["devices"] = shown_controls(d)
            for tab in ("targets", "messages"):
                d.find_element(By.CSS_SELECTOR, f'nav .tab[data-tab="{tab}"]').click()
                seen[tab] = shown_controls(d)
            return seen
        admin_sees = controls(boss, boss_wait)
        boss.find_element(By.ID, "logout").click()
        log_in(boss, boss_wait, url, "viewer", "viewer password")
        viewer_sees = controls(boss, boss_wait)
        common = {"sessionsButton", "passwordButton", "logout", "devices", "messages", "targets"}
        expected = {
            "devices": common | {"filter", "state", "prev", "next", "sideClose", "detailsButton", "detailsClose", "1", "6", "24",
                                 "eventsCsv", "minutesCsv"},
            "targets": common | {"targetKind", "targetSource", "targetText"},
            "messages": common | {"pause"},
        }
        for tab, want in expected.items():
            assert viewer_sees[tab] == want, (tab, sorted(viewer_sees[tab] ^ want))
            # Not a vacuous check: the administrator is shown those and more.
            assert want < admin_sees[tab], (tab, sorted(want - admin_sees[tab]))
        assert {"serviceStop", "rosterEdit", "sendButton", "clock-read"} <= admin_sees["devices"]
        assert {"targetRead", "targetSet"} <= admin_sees["targets"] and "displayHex" in admin_sees["messages"]
        assert boss.find_element(By.ID, "targetText").get_attribute("readonly")

        # A user's sessions: op in a second browser too, listed here and ended from here.
        boss.find_element(By.ID, "logout").click()
        log_in(boss, boss_wait, url, "op", "operator password")
        driver.find_element(By.ID, "sessionsButton").click()
        sessions = lambda: driver.find_elements(By.CSS_SELECTOR, "#sessionTable tbody tr")
        wait.until(lambda d: len(sessions()) == 2)
        assert sorted(r.find_elements(By.TAG_NAME, "td")[5].text for r in sessions()) == ["本浏览器", "结束"]
        assert all(r.find_elements(By.TAG_NAME, "td")[2].text == "127.0.0.1" for r in sessions())
        other = next(r for r in sessions() if r.find_elements(By.TAG_NAME, "td")[5].text == "结束")
        other.find_element(By.TAG_NAME, "button").click()
        wait.until(lambda d: len(sessions()) == 1)
        assert not driver.find_element(By.ID, "sessionsEndOthers").is_enabled()
        boss_wait.until(lambda d: d.find_element(By.ID, "loginError").text == "会话已结束，请重新登录")
        driver.find_element(By.ID, "sessionsClose").click()
        boss.quit()
        drivers.remove(boss)

        # A user changes their own password: a wrong current one and a mistyped new one are
        # said in place, then the page goes on with its new session.
        driver.find_element(By.ID, "passwordButton").click()
        result = lambda: driver.find_element(By.ID, "passwordResult").text

        def change(current, new, again):
            for field, text in (("pwCurrent", current), ("pwNew", new), ("pwAgain", again)):
                driver.find_element(By.ID, field).clear()
                driver.find_element(By.ID, field).send_keys(text)
            driver.find_element(By.ID, "pwSave").click()
        change("wrong password", "operator password 2", "operator password 2")
        wait.until(lambda d: result() == "当前密码不对")
        change("operator password", "operator password 2", "operator password 3")
        wait.until(lambda d: result() == "两次输入的新密码不一致")
        change("operator password", "operator password 2", "operator password 2")
        wait.until(lambda d: result() == "密码已修改，其他登录已退出")
        assert wait_for(lambda: said("网页用户 op (来自 127.0.0.1) 修改了自己的密码"))
        driver.find_element(By.ID, "pwClose").click()
        assert driver.find_element(By.ID, "link").text == "已连接"
        driver.find_element(By.CSS_SELECTOR, 'button[data-action="signal"]').click()  # the new session's token
        wait.until(lambda d: out("signal") == "信号强度 23")

        # The console gone (a crash, a network down: no orderly stop tells the page first): an
        # action says so in place instead of doing nothing.
        service.kill()
        service.wait(10)
        driver.find_element(By.CSS_SELECTOR, 'button[data-action="signal"]').click()
        wait.until(lambda d: out("signal") == "控制台无法连接，操作未执行")
        driver.find_element(By.ID, "sendBox").send_keys("41")
        driver.find_element(By.ID, "sendButton").click()
        wait.until(lambda d: d.find_element(By.ID, "sendResult").text == "控制台无法连接，操作未执行")
        print(f"browser daily use: live rows kept (selection, element, scroll), clock/signal/bytes sent beside their buttons, "
              f"panel in view for the last of 100 rows, target list set on the DTU in the box, service state on every page, "
              f"viewer shown only its controls, another session ended, own password changed, unreachable console said in place")
    finally:
        for d in drivers:
            d.quit()
        if service.poll() is None:
            service.kill()
        sim.kill()
        broker.kill()
        broker.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
