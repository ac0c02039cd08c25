#!/usr/bin/env python3
"""Drives the setup site in headless chromium over the DevTools protocol on
--remote-debugging-pipe (commands on the browser's fd 3, events and answers
on its fd 4, each message a JSON text ended by a NUL byte).

    setup_pages.py walk BASE HOME SHOTS PASSWORD NEW_PASSWORD HOLD
        signs in (a wrong password first), changes the initial password,
        is refused a second change (wrong current password) at 1280 and at
        375 pixels, reads the system facts and usage, checks the
        connections, restarts and shuts down (each dismissed first);
        on the Uplinks page edits the uplink 71 from its row while its
        bring-up is held (the node creates HOLD/held and waits for
        HOLD/release, which the walk creates), gives it a gateway outside
        its network (dismissed, then confirmed), closes the uplink 72 by its
        typed id (dismissed, then confirmed), is refused two closes (an id
        no uplink has, one that is no number), saves the uplink 71 again,
        submits a DHCP edit the node refuses, opens the logs, signs out and
        is refused; it looks at the uplinks table's fit at 1280 and 375
        pixels; screenshots go to SHOTS, each state of the System and
        Uplinks pages at 1280 and 375 pixels wide.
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
        # The answers (True: accept) the next confirm() dialogs get, oldest
        # first, and every dialog the page opened with the answer it got. A
        # dialog nobody expected is dismissed.
        self.dialog_answers = []
        self.dialogs = []
        # The ids of dialog answers whose own reply has not come yet.
        self.dialog_replies = set()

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

    def _send(self, method, params=None, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self.cmd_w, data):]
        return self.next_id

    # Returns once the command's answer and the replies to every dialog
    # answer sent meanwhile have come, so that the page has taken each answer
    # before the walk goes on.
    def call(self, method, params=None, session=True, timeout=30):
        sent = self._send(method, params, session)
        until = time.time() + timeout
        result = None
        while result is None or self.dialog_replies:
            answer = self._read_message(max(0.1, until - time.time()))
            if answer.get("id") in self.dialog_replies:
                self.dialog_replies.discard(answer["id"])
                if "error" in answer:
                    raise RuntimeError("Page.handleJavaScriptDialog: " + json.dumps(answer["error"]))
            elif answer.get("id") == sent:
                if "error" in answer:
                    raise RuntimeError(method + ": " + json.dumps(answer["error"]))
                result = answer.get("result", {})
            elif "method" in answer:
                self.events.append(answer)
                if answer["method"] == "Page.javascriptDialogOpening":
                    self._answer_dialog(answer["params"])
        return result

    # A dialog holds the page (and the command that opened it) until it is
    # answered: the answer is sent at once, and its reply is waited for with
    # the command's own answer.
    def _answer_dialog(self, dialog):
        accept = self.dialog_answers.pop(0) if self.dialog_answers else None
        self.dialogs.append({"type": dialog.get("type"), "message": dialog.get("message"),
                             "accepted": bool(accept), "expected": accept is not None})
        self.dialog_replies.add(self._send("Page.handleJavaScriptDialog", {"accept": bool(accept)}))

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

    # Clicks the element as a person would, once it is scrolled to `block`
    # of the viewport ("end": at its lower edge).
    def click(self, selector, block="center"):
        box = self.wait("(() => { const e = document.querySelector(%s); if (!e || e.offsetParent === null) "
                        "return null; e.scrollIntoView({block: %s}); const r = e.getBoundingClientRect(); "
                        "return {x: r.x + r.width / 2, y: r.y + r.height / 2}; })()"
                        % (json.dumps(selector), json.dumps(block)), "a visible " + selector)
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

    def screenshot(self, path, whole=False):
        """The viewport, or with `whole` the whole page."""
        params = {"format": "png"}
        if whole:
            size = self.call("Page.getLayoutMetrics")["cssContentSize"]
            params.update({"captureBeyondViewport": True,
                           "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}})
        shot = self.call("Page.captureScreenshot", params)
        with open(path, "wb") as out:
            out.write(base64.b64decode(shot["data"]))

    def set_width(self, width):
        self.call("Emulation.setDeviceMetricsOverride", {"width": width, "height": 900, "deviceScaleFactor": 1,
                                                          "mobile": width < 600})

    # The whole page at each width, laid out anew for it.
    def screenshots_at(self, shots, name, widths=(1280, 375)):
        for width in widths:
            self.set_width(width)
            time.sleep(0.3)
            self.screenshot(os.path.join(shots, "%s-%d.png" % (name, width)), whole=True)
        self.set_width(1280)

    def in_viewport(self, selector):
        """Whether the element shows whole in the viewport (scrolling stops
        on whole pixels: a fraction of one beyond the edge still counts)."""
        return self.evaluate("(() => { const r = document.querySelector(%s).getBoundingClientRect(); "
                             "return r.height > 0 && r.top > -1 && r.bottom < window.innerHeight + 1; })()"
                             % json.dumps(selector))

    def disabled(self, selector):
        """The disabled state of every element `selector` names, in page order."""
        return self.evaluate("Array.from(document.querySelectorAll(%s)).map(e => e.disabled)" % json.dumps(selector))

    def location(self):
        return self.evaluate("window.location.pathname")

    def sent(self, method, path):
        """The requests the page sent as METHOD PATH."""
        found = []
        for event in self.events:
            if event.get("method") != "Network.requestWillBeSent":
                continue
            request = event["params"]["request"]
            if request["method"] == method and urllib.parse.urlsplit(request["url"]).path == path:
                found.append(request)
        return found

    def requests(self, method, path):
        """Headers of the requests the page sent as METHOD PATH."""
        return [request.get("headers", {}) for request in self.sent(method, path)]

    def bodies(self, method, path):
        """The JSON bodies of the requests the page sent as METHOD PATH."""
        return [json.loads(request.get("postData") or "null") for request in self.sent(method, path)]

    def settle(self):
        """Lets the events of what the page did so far arrive."""
        self.evaluate("1")


def wait_for_file(path, what, timeout=30):
    until = time.time() + timeout
    while time.time() < until:
        if os.path.exists(path):
            return True
        time.sleep(0.05)
    raise TimeoutError("waited in vain for " + what)


# The buttons a running uplink change holds: the forms' and the table's.
UPLINK_BUTTONS = "#edit-form button, #close-form button, #interfaces button"

# The uplinks table's cells and buttons that do not lie inside its card
# (each by its text), and whether the table scrolls sideways in it.
OUTSIDE_THE_CARD = """(() => {
    const card = document.querySelector('#interfaces').closest('section').getBoundingClientRect();
    const outside = [];
    document.querySelectorAll('#interfaces td, #interfaces button').forEach(e => {
        const r = e.getBoundingClientRect();
        if (r.width === 0) return;
        if (r.left < card.left - 0.5 || r.right > card.right + 0.5 || e.scrollWidth > e.clientWidth + 1)
            outside.push(e.textContent);
    });
    const wrap = document.querySelector('.table-wrap');
    return {outside: outside, scrolls: wrap.scrollWidth > wrap.clientWidth + 1};
})()"""


def walk(base, home, shots, password, new_password, hold):
    host = urllib.parse.urlsplit(base).hostname
    os.makedirs(shots, exist_ok=True)
    out = {}
    browser = Browser(host, home)

    def api(path):
        return browser.evaluate(
            "fetch(%s, {headers: {Authorization: 'Bearer ' + sessionStorage.getItem('setup_token')}})"
            ".then(r => r.json())" % json.dumps(path), await_promise=True)

    def uplink(row_id):
        rows = api("/api/interfaces").get("results", [])
        found = [r for r in rows if str(r.get("id")) == str(row_id)]
        return found[0] if found else None

    def answer_of(selector, skip=("Saving", "Editing")):
        return browser.wait(
            "(() => { const t = document.querySelector(%s).textContent; "
            "return t && !%s.some(p => t.startsWith(p)) ? t : null; })()" % (json.dumps(selector), json.dumps(skip)),
            "the answer in " + selector)

    def table():
        return browser.evaluate(
            "Array.from(document.querySelectorAll('#interfaces tbody tr')).map(r => "
            "Array.from(r.querySelectorAll('td')).slice(0, 5).map(d => d.textContent))")

    try:
        browser.open_page()
        browser.navigate(base + "/login")
        browser.wait("document.querySelector('#login-form') !== null && document.readyState === 'complete'",
                     "the sign-in form")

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
        # password is said as such and keeps the sign-in. At 375 pixels the
        # button is pressed at the lower edge of the screen, where scrolling
        # down to it leaves it: the answer below it must come into view.
        out["wrong_current_password"] = {}
        out["password_error_in_view"] = {}
        for width in (1280, 375):
            browser.set_width(width)
            browser.evaluate("document.querySelector('#password-error').textContent = ''")
            browser.type_into("#current-password", "not-the-password")
            browser.type_into("#new-password", "third-secret-3")
            browser.type_into("#confirm-password", "third-secret-3")
            browser.click("#password-submit", block="end")
            out["wrong_current_password"][str(width)] = browser.wait(
                "document.querySelector('#password-error').textContent", "the wrong-password answer")
            out["password_error_in_view"][str(width)] = browser.in_viewport("#password-error")
            browser.screenshot(os.path.join(shots, "password-refused-%d.png" % width))
        browser.set_width(1280)
        out["still_signed_in"] = browser.evaluate(
            "fetch('/api/auth', {headers: {Authorization: 'Bearer ' + sessionStorage.getItem('setup_token')}})"
            ".then(r => r.status)", await_promise=True)

        # The check's button is held while it runs: each change of its
        # disabled state, as it happens.
        browser.evaluate(
            "(() => { const b = document.querySelector('#check-connection'); window.checkHeld = []; "
            "new MutationObserver(rs => rs.forEach(r => window.checkHeld.push(r.oldValue === null ? 'held' : "
            "'let go'))).observe(b, {attributes: true, attributeFilter: ['disabled'], attributeOldValue: true}); "
            "})()")
        browser.click("#check-connection")
        browser.wait("document.querySelectorAll('#connection-result dt').length == 2", "the connection check")
        browser.wait("window.checkHeld.length >= 2", "the check's button let go")
        out["check_held"] = browser.evaluate("window.checkHeld")
        out["connection"] = browser.evaluate(
            "Array.from(document.querySelectorAll('#connection-result dd')).map(e => e.textContent)")
        browser.screenshot(os.path.join(shots, "3-system-and-connections.png"))

        # Restart and Shut down ask first: dismissed, nothing is sent;
        # accepted, the page says the node goes down and holds both buttons.
        power = "#restart, #shutdown"
        out["power"] = {}
        for button, path, said in (("#restart", "/api/system/restart", "The node is restarting"),
                                   ("#shutdown", "/api/system/shutdown", "The node is shutting down")):
            if button == "#shutdown":
                browser.navigate(base + "/")
                browser.wait("document.querySelectorAll('#system-information dt').length > 0", "the System page")
            before = browser.text("#message")
            browser.dialog_answers.append(False)
            browser.click(button)
            browser.settle()
            dismissed = {"disabled": browser.disabled(power), "message_kept": browser.text("#message") == before}
            browser.dialog_answers.append(True)
            browser.click(button)
            message = browser.wait("(() => { const t = document.querySelector('#message').textContent; "
                                   "return t.startsWith(%s) ? t : null; })()" % json.dumps(said), said)
            name = button[1:]
            out["power"][name] = {"dismissed": dismissed, "message": message, "disabled": browser.disabled(power),
                                  "sent": len(browser.sent("POST", path))}
            browser.screenshots_at(shots, name)

        browser.click("a[href='/settings']")
        browser.wait("window.location.pathname === '/settings' && document.readyState === 'complete'",
                     "the uplinks page")
        browser.wait("document.querySelectorAll('#interfaces .row-edit').length === 3", "the uplinks' rows")
        out["table"] = table()
        out["row_actions"] = browser.evaluate(
            "Array.from(document.querySelectorAll('#interfaces tbody tr')).map(r => "
            "Array.from(r.querySelectorAll('button')).map(b => b.textContent))")
        browser.screenshots_at(shots, "uplinks")
        # On a phone every column and button of the table lies inside its card.
        out["table_fits"] = {}
        for width in (1280, 375):
            browser.set_width(width)
            time.sleep(0.3)
            out["table_fits"][str(width)] = browser.evaluate(OUTSIDE_THE_CARD)
        browser.set_width(1280)

        # The static uplink's row fills the form; its save is held on the
        # node (its bring-up waits for `hold`/release) while the buttons are
        # looked at.
        browser.click("#interfaces tr[data-id='71'] .row-edit")
        out["row_edit_form"] = browser.evaluate(
            "({kind: document.querySelector('#edit-kind').value, "
            "interface: document.querySelector('#edit-interface').value, "
            "id: document.querySelector('#edit-id').value, ip: document.querySelector('#edit-ip').value, "
            "network: document.querySelector('#edit-network').value, "
            "gateway: document.querySelector('#edit-gateway').value, "
            "vlan: document.querySelector('#edit-vlan').value})")
        reads_before = len(browser.requests("GET", "/api/interfaces"))
        browser.click("#edit-submit")
        wait_for_file(os.path.join(hold, "held"), "the held bring-up")
        out["while_saving"] = {"disabled": browser.disabled(UPLINK_BUTTONS), "text": browser.text("#edit-result")}
        browser.screenshots_at(shots, "edit-running")
        with open(os.path.join(hold, "release"), "w"):
            pass
        out["row_edit_answer"] = answer_of("#edit-result")
        browser.wait("document.querySelectorAll('#interfaces .row-edit').length === 3", "the table read again")
        out["table_read_again"] = len(browser.requests("GET", "/api/interfaces")) > reads_before
        out["after_saving"] = {"disabled": browser.disabled(UPLINK_BUTTONS), "table": table()}
        browser.screenshots_at(shots, "edit-saved")

        # A gateway outside the network is saved only once confirmed.
        browser.evaluate("document.querySelector('#edit-gateway').value = ''")
        browser.type_into("#edit-gateway", "10.99.0.1")
        browser.dialog_answers.append(False)
        browser.click("#edit-submit")
        out["gateway_dismissed"] = {"answer": answer_of("#edit-result"),
                                    "class": browser.evaluate("document.querySelector('#edit-result').className")}
        browser.wait("document.querySelectorAll('#interfaces .row-edit').length === 3", "the table read again")
        out["gateway_dismissed"]["stored"] = (uplink(71) or {}).get("gateway")
        out["gateway_dismissed"]["disabled"] = browser.disabled(UPLINK_BUTTONS)
        browser.screenshots_at(shots, "gateway-dismissed")
        browser.dialog_answers.append(True)
        browser.click("#edit-submit")
        out["gateway_confirmed"] = {"answer": answer_of("#edit-result")}
        browser.wait("document.querySelectorAll('#interfaces .row-edit').length === 3", "the table read again")
        out["gateway_confirmed"]["stored"] = (uplink(71) or {}).get("gateway")
        out["manual_edits"] = browser.bodies("POST", "/api/interface/edit/manual")
        browser.screenshots_at(shots, "gateway-confirmed")

        # Close by a typed id asks first: dismissed, nothing is sent.
        browser.type_into("#close-id", "72")
        browser.dialog_answers.append(False)
        browser.click("#close-submit")
        browser.settle()
        out["close_dismissed"] = {"result": browser.text("#close-result"), "table": table()}
        browser.screenshots_at(shots, "close-dismissed")
        browser.dialog_answers.append(True)
        browser.click("#close-submit")
        out["close_confirmed"] = {"result": answer_of("#close-result", skip=())}
        browser.wait("document.querySelectorAll('#interfaces .row-edit').length === 2", "the table without 72")
        out["close_confirmed"]["table"] = table()
        out["closes"] = browser.bodies("POST", "/api/interface/close")
        browser.screenshots_at(shots, "close-confirmed")

        # A close the node refuses says why, in red, as a close; the red line
        # goes once a later action succeeds.
        out["close_refused"] = {}
        for typed in ("999", "abc"):
            browser.evaluate("document.querySelector('#close-result').textContent = ''")
            browser.type_into("#close-id", typed)
            browser.dialog_answers.append(True)
            browser.click("#close-submit")
            out["close_refused"][typed] = {
                "result": answer_of("#close-result", skip=()),
                "class": browser.evaluate("document.querySelector('#close-result').className")}
        browser.wait("document.querySelectorAll('#interfaces .row-edit').length === 2", "the table read again")
        browser.screenshots_at(shots, "close-refused")
        browser.click("#interfaces tr[data-id='71'] .row-edit")
        browser.dialog_answers.append(True)
        browser.click("#edit-submit")
        out["saved_after_refusal"] = {"answer": answer_of("#edit-result"), "close_result": None}
        out["saved_after_refusal"]["close_result"] = browser.text("#close-result")
        browser.wait("document.querySelectorAll('#interfaces .row-edit').length === 2", "the table read again")

        browser.evaluate("(() => { const s = document.querySelector('#edit-kind'); s.value = 'dhcp'; "
                         "s.dispatchEvent(new Event('change')); })()")
        browser.evaluate("document.querySelector('#edit-id').value = ''; "
                         "document.querySelector('#edit-vlan').value = ''")
        browser.type_into("#edit-interface", "no such interface")
        browser.click("#edit-submit")
        out["dhcp_edit_answer"] = answer_of("#edit-result", skip=("Saving",))
        edits = browser.requests("POST", "/api/interface/edit/dhcp")
        out["dhcp_edit_bearer"] = [h.get("Authorization") == "Bearer " + token for h in edits]
        browser.screenshot(os.path.join(shots, "4-dhcp-edit.png"))
        out["dialogs"] = browser.dialogs

        browser.click("a[href='/logs']")
        browser.wait("window.location.pathname === '/logs' && "
                     "document.querySelector('#message').textContent === 'Logs loaded.'", "the logs")
        out["logs_loaded"] = True
        out["site_log_signs_in"] = "Sign-in | Login successful" in (browser.text("#logs-site") or "")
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
        out["dialogs"] = browser.dialogs
        try:
            browser.screenshot(os.path.join(shots, "failed.png"))
        except Exception:
            pass
    finally:
        # A held bring-up is let go whatever happened.
        try:
            with open(os.path.join(hold, "release"), "w"):
                pass
        except OSError:
            pass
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
    if len(argv) == 8 and argv[1] == "walk":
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
