// The setup site's pages: sign-in, the password change, system facts,
// connection checks, uplink edits and the logs, over the JSON API under
// /api. The sign-in token lives in this tab's sessionStorage and travels as
// "Authorization: Bearer <token>".
(function () {
  "use strict";

  var TOKEN = "setup_token";

  function token() { return window.sessionStorage.getItem(TOKEN); }
  function $(id) { return document.getElementById(id); }

  function say(text, failed) {
    var box = $("message");
    if (!box) return;
    box.textContent = text || "";
    box.className = failed ? "message error" : "message";
  }

  // The failure text of an API answer.
  function describe(body, fallback) {
    if (!body) return fallback;
    var m = body.messages;
    if (Array.isArray(m)) m = m[0];
    if (m && typeof m === "object" && m.description) return m.description;
    if (typeof m === "string") return m;
    return fallback;
  }

  function api(method, path, payload) {
    var headers = { "Accept": "application/json" };
    var t = token();
    if (t) headers["Authorization"] = "Bearer " + t;
    var options = { method: method, headers: headers, credentials: "same-origin" };
    if (payload !== undefined) {
      headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(payload);
    }
    return fetch("/api" + path, options).then(function (res) {
      return res.text().then(function (text) {
        var body = null;
        try { body = text ? JSON.parse(text) : null; } catch (e) { body = null; }
        if (res.status === 401 && path !== "/auth") {
          window.sessionStorage.removeItem(TOKEN);
          if (document.body.dataset.page !== "login") window.location.assign("/login");
        }
        return { status: res.status, ok: res.ok && body && body.status === true, body: body };
      });
    });
  }

  function facts(list, values) {
    if (!list) return;
    list.textContent = "";
    Object.keys(values || {}).forEach(function (key) {
      var dt = document.createElement("dt");
      dt.textContent = key.replace(/_/g, " ");
      var dd = document.createElement("dd");
      var v = values[key];
      dd.textContent = v !== null && typeof v === "object" ? JSON.stringify(v) : String(v);
      list.appendChild(dt);
      list.appendChild(dd);
    });
  }

  // --- sign-in and the password change

  function afterSignIn() {
    return api("GET", "/password").then(function (r) {
      if (r.ok && r.body.results && r.body.results.is_default_password) {
        $("login-section").hidden = true;
        $("password-section").hidden = false;
        $("current-password").focus();
        return;
      }
      window.location.assign("/");
    });
  }

  function loginPage() {
    document.body.classList.add("signed-out");
    $("login-form").addEventListener("submit", function (event) {
      event.preventDefault();
      $("login-error").textContent = "";
      api("POST", "/auth", { password: $("password").value }).then(function (r) {
        if (!r.ok) {
          $("login-error").textContent = describe(r.body, "Sign-in failed.");
          return;
        }
        window.sessionStorage.setItem(TOKEN, r.body.results.token);
        $("password").value = "";
        return afterSignIn();
      }).catch(function () { $("login-error").textContent = "The node does not answer."; });
    });
    $("password-form").addEventListener("submit", function (event) {
      event.preventDefault();
      $("password-error").textContent = "";
      api("POST", "/password", {
        current_password: $("current-password").value,
        new_password: $("new-password").value,
        confirm_password: $("confirm-password").value
      }).then(function (r) {
        if (!r.ok) {
          $("password-error").textContent = describe(r.body, "The password was not changed.");
          return;
        }
        window.location.assign("/");
      });
    });
  }

  // --- signed-in pages

  function requireSignIn() {
    if (!token()) {
      window.location.assign("/login");
      return Promise.reject(new Error("signed out"));
    }
    return api("GET", "/auth").then(function (r) {
      if (!r.ok) throw new Error("signed out");
    });
  }

  function homePage() {
    requireSignIn().then(function () {
      api("GET", "/system/information").then(function (r) {
        if (r.ok) facts($("system-information"), r.body.results);
        else say(describe(r.body, "No system information."), true);
      });
      api("GET", "/system/usage").then(function (r) {
        if (r.ok) facts($("system-usage"), r.body.results);
      });
    }).catch(function () {});
    $("check-connection").addEventListener("click", function () {
      say("Checking connections...");
      api("GET", "/connection").then(function (r) {
        if (r.ok) {
          facts($("connection-result"), r.body.results);
          say("Connections checked.");
        } else {
          say(describe(r.body, "The check failed."), true);
        }
      });
    });
    [["restart", "/system/restart", "Restart the node?"],
     ["shutdown", "/system/shutdown", "Shut the node down?"]].forEach(function (b) {
      $(b[0]).addEventListener("click", function () {
        if (!window.confirm(b[2])) return;
        api("POST", b[1]).then(function (r) {
          say(r.ok ? "Done." : describe(r.body, "Failed."), !r.ok);
        });
      });
    });
  }

  function logsPage() {
    function load() {
      api("GET", "/logs").then(function (r) {
        if (!r.ok) { say(describe(r.body, "No logs."), true); return; }
        var res = r.body.results || {};
        $("logs-setup").textContent = (res.setup || []).join("\n");
        $("logs-worker").textContent = (res.worker || []).join("\n");
        say("Logs loaded.");
      });
    }
    requireSignIn().then(load).catch(function () {});
    $("reload-logs").addEventListener("click", load);
  }

  function whole(text) {
    text = (text || "").trim();
    return text === "" ? null : (/^\d+$/.test(text) ? Number(text) : text);
  }

  function settingsPage() {
    function list() {
      api("GET", "/interfaces").then(function (r) {
        var body = document.querySelector("#interfaces tbody");
        body.textContent = "";
        if (!r.ok) { say(describe(r.body, "No interfaces."), true); return; }
        (r.body.results || []).forEach(function (row) {
          var tr = document.createElement("tr");
          [row.id, row.name, row.type, row.ip || "", row.link_state || ""].forEach(function (v) {
            var td = document.createElement("td");
            td.textContent = v === null || v === undefined ? "" : String(v);
            tr.appendChild(td);
          });
          body.appendChild(tr);
        });
      });
    }
    function kindShown() {
      var kind = $("edit-kind").value;
      document.querySelector(".manual-only").hidden = kind !== "manual";
      document.querySelector(".pppoe-only").hidden = kind !== "pppoe";
    }
    requireSignIn().then(list).catch(function () {});
    $("edit-kind").addEventListener("change", kindShown);
    kindShown();
    $("edit-form").addEventListener("submit", function (event) {
      event.preventDefault();
      var kind = $("edit-kind").value;
      var payload = { id: whole($("edit-id").value), interface: $("edit-interface").value.trim(),
                      vlan_id: whole($("edit-vlan").value) };
      if (kind === "manual") {
        payload.ip = $("edit-ip").value.trim();
        payload.network = $("edit-network").value.trim();
        payload.gateway = $("edit-gateway").value.trim();
      } else if (kind === "pppoe") {
        payload.username = $("edit-username").value;
        payload.password = $("edit-password").value;
      }
      $("edit-result").textContent = "Saving...";
      api("POST", "/interface/edit/" + kind, payload).then(function (r) {
        $("edit-result").textContent = r.ok ? "Saved." : describe(r.body, "Not saved.");
        $("edit-result").className = r.ok ? "" : "error";
        if (r.ok) list();
      });
    });
    $("close-form").addEventListener("submit", function (event) {
      event.preventDefault();
      api("POST", "/interface/close", { id: whole($("close-id").value) }).then(function (r) {
        $("close-result").textContent = r.ok ? "Closed." : describe(r.body, "Not closed.");
        $("close-result").className = r.ok ? "" : "error";
        if (r.ok) list();
      });
    });
  }

  function signOut() {
    var out = $("logout");
    if (!out) return;
    out.addEventListener("click", function () {
      api("POST", "/logout").then(function () {
        window.sessionStorage.removeItem(TOKEN);
        window.location.assign("/login");
      });
    });
  }

  document.addEventListener("DOMContentLoaded", function () {
    signOut();
    var page = document.body.dataset.page;
    if (page === "login") loginPage();
    else if (page === "home") homePage();
    else if (page === "logs") logsPage();
    else if (page === "settings") settingsPage();
  });
})();
