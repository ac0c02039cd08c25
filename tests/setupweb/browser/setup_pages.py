#!/usr/bin/env python3
"""Drives the setup site in headless chromium over the DevTools protocol on
--remote-debugging-pipe (commands on the browser's fd 3, events and answers
on its fd 4, each message a JSON text ended by a NUL byte).

    setup_pages.py walk BASE HOME SHOTS PASSWORD NEW_PASSWORD
        signs in (a wrong password first), changes the initial password,
        reads the system facts and usage, checks the connections, edits the
        first uplink from its row of the table (a save the node refuses),
        submits a DHCP edit, opens the logs, signs out and is refused;
        screenshots go to SHOTS, the System and Uplinks pages each at 1280
        and 375 pixels wide.
    setup_pages.py refused BASE HOME
        opens BASE with a browser that does not trust the site's CA.

HOME holds the NSS database the browser reads its trusted CAs from. The
site's host name is mapped to 127.0.0.1. The outcome is one JSON object on
standard output.
"""

import base64
import json
import os
import select
import shutil
import sys
import tempfile
import time
import urllib.parse

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


class Browser:
    def __init__(self, host, home):
        self.profile = tempfile.mkdtemp(prefix="setup-pages-profile-")
        cmd_r, self.cmd_w = os.pipe()
        self.res_r, res_w = os.pipe()
        args = [
            CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + self.profile,
            "--host-resolver-rules=MAP " + host + " 127.0.0.1",
            "--remote-debugging-pipe", "about:blank",
        ]
        env = dict(os.environ, HOME=home)
        actions = [(os.POSIX_SPAWN_DUP2, cmd_r, 3), (os.POSIX_SPAWN_DUP2, res_w, 4),
                   (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
                   (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)]
        self.pid = os.posix_spawn(CHROMIUM, args, env, file_actions=actions)
        os.close(cmd_r)
        os.close(res_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def close(self):
        try:
            self.call("Browser.close", session=False, timeout=5)
        except Exception:
            pass
        for _ in range(50):
            done, _ = os.waitpid(self.pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.1)
        else:
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
        os.close(self.cmd_w)
        os.close(self.res_r)
        shutil.rmtree(self.profile, ignore_errors=True)

    def _read_message(self, timeout):
        while b"\0" not in self.buffer:
            ready, _, _ = select.select([self.res_r], [], [], timeout)
            if not ready:
                raise TimeoutError("the browser did not answer")
            chunk = os.read(self.res_r, 1 << 16)
            if not chunk:
                raise EOFError("the browser ended")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=True, timeout=30):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self.cmd_w, data):]
        until = time.time() + timeout
        while True:
            answer = self._read_message(max(0.1, until - time.time()))
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError(method + ": " + json.dumps(answer["error"]))
                return answer.get("result", {})
            if "method" in answer:
                self.events.append(answer)

    def open_page(self):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.call("Target.attachToTarget", {"targetId": target["targetId"], "flatten": True},
                             session=False)
        self.session = attached["sessionId"]
        for domain in ("Page", "Runtime", "Network"):
            self.call(domain + ".enable")

    def navigate(self, url):
        return self.call("Page.navigate", {"url": url})

    def evaluate(self, expression, await_promise=False):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": await_promise})
        if "exceptionDetails" in result:
            raise RuntimeError("script failed: " + json.dumps(result["exceptionDetails"])[:500])
        return result["result"].get("value")

    def wait(self, expression, what, timeout=20):
        until = time.time() + timeout
        while time.time() < until:
            try:
                value = self.evaluate(expression)
            except RuntimeError:
                value = None
            if value:
                return value
            time.sleep(0.1)
        raise TimeoutError("waited in vain for " + what)

    def click(self, selector):
        box = self.wait("(() => { const e = document.querySelector(%s); if (!e || e.offsetParent === null) "
                        "return null; e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect(); "
                        "return {x: r.x + r.width / 2, y: r.y + r.height / 2}; })()" % json.dumps(selector),
                        "a visible " + selector)
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            params = {"type": kind, "x": box["x"], "y": box["y"]}
            if kind != "mouseMoved":
                params.update({"button": "left", "clickCount": 1})
            self.call("Input.dispatchMouseEvent", params)

    def type_into(self, selector, text):
        self.click(selector)
        self.evaluate("document.querySelector(%s).select && document.querySelector(%s).select()"
                      % (json.dumps(selector), json.dumps(selector)))
        self.call("Input.insertText", {"text": text})

    def text(self, selector):
        return self.evaluate("(() => { const e = document.querySelector(%s); return e ? e.textContent : null; })()"
                             % json.dumps(selector))

    def screenshot(self, path):
        shot = self.call("Page.captureScreenshot", {"format": "png"})
        with open(path, "wb") as out:
            out.write(base64.b64decode(shot["data"]))

    def set_width(self, width):
        self.call("Emulation.setDeviceMetricsOverride", {"width": width, "height": 900, "deviceScaleFactor": 1,
                                                          "mobile": width < 600})

    def screenshots_at(self, shots, name, widths=(1280, 375)):
        for width in widths:
            self.set_width(width)
            time.sleep(0.3)
            self.screenshot(os.path.join(shots, "%s-%d.png" % (name, width)))
        self.set_width(1280)

    def location(self):
        return self.evaluate("window.location.pathname")

    def requests(self, method, path):
        """Headers of the requests the page sent as METHOD PATH."""
        found = []
        for event in self.events:
            if event.get("method") != "Network.requestWillBeSent":
                continue
            request = event["params"]["request"]
            if request["method"] == method and urllib.parse.urlsplit(request["url"]).path == path:
                found.append(request.get("headers", {}))
        return found


def walk(base, home, shots, password, new_password):
    host = urllib.parse.urlsplit(base).hostname
    os.makedirs(shots, exist_ok=True)
    out = {}
    browser = Browser(host, home)
    try:
        browser.open_page()
        browser.navigate(base + "/login")
        browser.wait("document.querySelector('#login-form') !== null", "the sign-in form")

        browser.type_into("#password", "not-the-password")
        browser.click("#login-submit")
        out["refused_sign_in"] = browser.wait("document.querySelector('#login-error').textContent",
                                              "the refusal")
        browser.screenshot(os.path.join(shots, "1-sign-in-refused.png"))

        browser.type_into("#password", password)
        browser.click("#login-submit")
        browser.wait("!document.querySelector('#password-section').hidden", "the password change")
        out["asked_to_change"] = True
        browser.screenshot(os.path.join(shots, "2-password-change.png"))
        browser.type_into("#current-password", password)
        browser.type_into("#new-password", new_password)
        browser.type_into("#confirm-password", new_password)
        browser.click("#password-submit")
        browser.wait("window.location.pathname === '/' && "
                     "document.querySelectorAll('#system-information dt').length > 0", "the system facts")
        out["system_information"] = browser.evaluate(
            "Array.from(document.querySelectorAll('#system-information dt')).map(e => e.textContent)")
        browser.wait("document.querySelectorAll('#system-usage dt').length >= 4", "the usage figures")
        out["usage_rows"] = browser.evaluate(
            "Array.from(document.querySelectorAll('#system-usage dt')).map(e => e.textContent + ': ' + "
            "e.nextElementSibling.textContent)")
        out["uptime_text"] = browser.evaluate(
            "(() => { const t = Array.from(document.querySelectorAll('#system-information dt'))"
            ".find(e => e.textContent === 'uptime'); return t ? t.nextElementSibling.textContent : null; })()")
        out["usage_bars"] = browser.evaluate("document.querySelectorAll('#system-usage .meter').length")
        browser.screenshots_at(shots, "system")
        token = browser.evaluate("sessionStorage.getItem('setup_token')")
        out["password_change_bearer"] = [h.get("Authorization") == "Bearer " + token
                                         for h in browser.requests("POST", "/api/password")]

        # The password change stays on the System page; a mistyped current
        # password is said as such and keeps the sign-in.
        browser.type_into("#current-password", "not-the-password")
        browser.type_into("#new-password", "third-secret-3")
        browser.type_into("#confirm-password", "third-secret-3")
        browser.click("#password-submit")
        out["wrong_current_password"] = browser.wait(
            "document.querySelector('#password-error').textContent", "the wrong-password answer")
        out["still_signed_in"] = browser.evaluate(
            "fetch('/api/auth', {headers: {Authorization: 'Bearer ' + sessionStorage.getItem('setup_token')}})"
            ".then(r => r.status)", await_promise=True)
        browser.screenshots_at(shots, "password-refused")

        browser.click("#check-connection")
        browser.wait("document.querySelectorAll('#connection-result dt').length == 2", "the connection check")
        out["connection"] = browser.evaluate(
            "Array.from(document.querySelectorAll('#connection-result dd')).map(e => e.textContent)")
        browser.screenshot(os.path.join(shots, "3-system-and-connections.png"))

        browser.click("a[href='/settings']")
        browser.wait("window.location.pathname === '/settings' && document.readyState === 'complete'",
                     "the uplinks page")
        browser.wait("document.querySelector('#interfaces .row-edit') !== null", "a row with its Edit")
        out["row_actions"] = browser.evaluate(
            "Array.from(document.querySelectorAll('#interfaces tbody tr')).map(r => "
            "Array.from(r.querySelectorAll('button')).map(b => b.textContent))")
        browser.screenshots_at(shots, "uplinks")
        browser.click("#interfaces .row-edit")
        out["row_edit_form"] = browser.evaluate(
            "({kind: document.querySelector('#edit-kind').value, "
            "interface: document.querySelector('#edit-interface').value, "
            "id: document.querySelector('#edit-id').value, ip: document.querySelector('#edit-ip').value, "
            "network: document.querySelector('#edit-network').value, "
            "gateway: document.querySelector('#edit-gateway').value, "
            "vlan: document.querySelector('#edit-vlan').value})")
        reads_before = len(browser.requests("GET", "/api/interfaces"))
        browser.evaluate("document.querySelector('#interfaces tbody').textContent = ''")
        browser.click("#edit-submit")
        out["row_edit_answer"] = browser.wait(
            "(() => { const t = document.querySelector('#edit-result').textContent; "
            "return t && !t.startsWith('Saving') && !t.startsWith('Editing') ? t : null; })()", "the row edit's answer")
        browser.wait("document.querySelectorAll('#interfaces tbody tr').length > 0", "the table read again")
        out["table_read_again"] = len(browser.requests("GET", "/api/interfaces")) > reads_before
        browser.evaluate("(() => { const s = document.querySelector('#edit-kind'); s.value = 'dhcp'; "
                         "s.dispatchEvent(new Event('change')); })()")
        browser.evaluate("document.querySelector('#edit-id').value = ''; "
                         "document.querySelector('#edit-vlan').value = ''")
        browser.type_into("#edit-interface", "no such interface")
        browser.click("#edit-submit")
        out["dhcp_edit_answer"] = browser.wait(
            "(() => { const t = document.querySelector('#edit-result').textContent; "
            "return t && !t.startsWith('Saving') ? t : null; })()", "the edit's answer")
        edits = browser.requests("POST", "/api/interface/edit/dhcp")
        out["dhcp_edit_bearer"] = [h.get("Authorization") == "Bearer " + token for h in edits]
        browser.screenshot(os.path.join(shots, "4-dhcp-edit.png"))

        browser.click("a[href='/logs']")
        browser.wait("window.location.pathname === '/logs' && "
                     "document.querySelector('#message').textContent === 'Logs loaded.'", "the logs")
        out["logs_loaded"] = True
        browser.screenshot(os.path.join(shots, "5-logs.png"))

        browser.click("#logout")
        browser.wait("window.location.pathname === '/login' && document.readyState === 'complete'",
                     "the sign-in page after signing out")
        out["old_token_status"] = browser.evaluate(
            "fetch('/api/auth', {headers: {Authorization: 'Bearer ' + %s}}).then(r => r.status)"
            % json.dumps(token), await_promise=True)
        browser.navigate(base + "/")
        browser.wait("window.location.pathname === '/login' && document.readyState === 'complete'",
                     "the way back to the sign-in page")
        out["refused_after_sign_out"] = True
        browser.screenshot(os.path.join(shots, "6-signed-out.png"))
    except Exception as error:  # the outcome says how far the walk came
        out["error"] = "%s: %s" % (type(error).__name__, error)
        try:
            browser.screenshot(os.path.join(shots, "failed.png"))
        except Exception:
            pass
    finally:
        browser.close()
    return out


def refused(base, home):
    host = urllib.parse.urlsplit(base).hostname
    browser = Browser(host, home)
    try:
        browser.open_page()
        return {"errorText": browser.navigate(base + "/login").get("errorText", "")}
    finally:
        browser.close()


def main(argv):
    if len(argv) == 7 and argv[1] == "walk":
        outcome = walk(*argv[2:])
    elif len(argv) == 4 and argv[1] == "refused":
        outcome = refused(argv[2], argv[3])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    print(json.dumps(outcome))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
