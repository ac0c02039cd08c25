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
    // On a narrow screen the message lies below the fold: bring it in view.
    if (text) box.scrollIntoView({ block: "nearest" });
  }

  // Buttons of a change that runs are off until its answer came, so that it
  // is not sent twice.
  function busy(elements, on) {
    elements.forEach(function (e) { if (e) e.disabled = on; });
  }

  // The answer line below a form; `failed` (when given) sets its look. On a
  // narrow screen the form is often sent from the screen's lower edge, with
  // the line below the fold: it is brought in view.
  function answer(line, text, failed) {
    if (!line) return;
    line.textContent = text || "";
    if (failed !== undefined) line.className = failed ? "error" : "";
    if (text) line.scrollIntoView({ block: "nearest" });
  }

  // A red line tells of the last failure only: once an action succeeds,
  // the failures said before it go.
  function clearFailures() {
    ["message", "edit-result", "close-result"].forEach(function (id) {
      var e = $(id);
      if (!e || !/(^| )error( |$)/.test(e.className)) return;
      e.textContent = "";
      e.className = id === "message" ? "message" : "";
    });
  }

  // The failure text of an API answer; a value the node's checks refused
  // is said after `refused` ("Not saved: " unless given).
  function describe(body, fallback, refused) {
    if (!body) return fallback;
    var m = body.messages;
    if (Array.isArray(m)) m = m[0];
    if (m && typeof m === "object" && m.code === "InvalidParameter" && m.description)
      return (refused === undefined ? "Not saved: " : refused) + m.description + ".";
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

  // A value the answer lacks reads "-", never "undefined" or JSON text.
  var MISSING = "-";

  function shown(v) {
    if (v === null || v === undefined || v === "") return MISSING;
    if (typeof v === "object") return MISSING;
    return String(v);
  }

  function put(list, label, content) {
    var dt = document.createElement("dt");
    dt.textContent = label;
    var dd = document.createElement("dd");
    if (content instanceof Node) dd.appendChild(content);
    else dd.textContent = content;
    list.appendChild(dt);
    list.appendChild(dd);
  }

  // Each field of `values` as a row; `format` may name how a field reads.
  function facts(list, values, format) {
    if (!list) return;
    list.textContent = "";
    Object.keys(values || {}).forEach(function (key) {
      var how = format && format[key];
      put(list, key.replace(/_/g, " "), how ? how(values[key]) : shown(values[key]));
    });
  }

  function isNumber(v) { return typeof v === "number" && isFinite(v); }

  function bytes(n) {
    if (!isNumber(n)) return MISSING;
    var units = ["B", "KiB", "MiB", "GiB", "TiB"];
    var i = 0;
    while (Math.abs(n) >= 1024 && i < units.length - 1) { n /= 1024; i += 1; }
    return i === 0 ? n + " B" : n.toFixed(1) + " " + units[i];
  }

  function percent(p) { return isNumber(p) ? (Math.round(p * 10) / 10) + " %" : MISSING; }

  function count(n) { return isNumber(n) ? n.toLocaleString("en") : MISSING; }

  function plural(n, word) { return n + " " + word + (n === 1 ? "" : "s"); }

  // Seconds as days, hours and minutes.
  function duration(seconds) {
    if (!isNumber(seconds) || seconds < 0) return MISSING;
    var days = Math.floor(seconds / 86400);
    var hours = Math.floor((seconds % 86400) / 3600);
    var minutes = Math.floor((seconds % 3600) / 60);
    var parts = [];
    if (days) parts.push(plural(days, "day"));
    if (days || hours) parts.push(plural(hours, "hour"));
    parts.push(plural(minutes, "minute"));
    return parts.join(", ");
  }

  // A share as a small bar and its figure, then what it is made of.
  function usage(share, detail) {
    var row = document.createElement("span");
    if (isNumber(share)) {
      var meter = document.createElement("span");
      meter.className = "meter";
      var fill = document.createElement("span");
      fill.className = "meter-fill" + (share >= 90 ? " high" : "");
      fill.style.width = Math.max(0, Math.min(100, share)) + "%";
      meter.appendChild(fill);
      row.appendChild(meter);
    }
    var text = percent(share);
    if (detail) text += " \u2014 " + detail;
    row.appendChild(document.createTextNode(text));
    return row;
  }

  function field(object, key) {
    return object && typeof object === "object" ? object[key] : undefined;
  }

  function usageFacts(list, values) {
    if (!list) return;
    list.textContent = "";
    var cpu = field(values, "cpu");
    var temperature = field(cpu, "temperature");
    put(list, "CPU", usage(field(cpu, "usage"),
        isNumber(temperature) && temperature > 0 ? "temperature " + temperature.toFixed(1) + " \u00b0C" : ""));
    var memory = field(values, "memory");
    put(list, "Memory", usage(field(memory, "percent"),
        bytes(field(memory, "used")) + " used, " + bytes(field(memory, "available")) + " available"));
    var load = field(values, "load");
    put(list, "Load", ["avg01", "avg05", "avg15"].map(function (key) {
      var v = field(load, key);
      return isNumber(v) ? v.toFixed(2) : MISSING;
    }).join("  ") + "  (1, 5 and 15 minutes)");
    var disks = field(values, "disk");
    var mounts = disks && typeof disks === "object" ? Object.keys(disks) : [];
    if (!mounts.length) put(list, "Disk", MISSING);
    mounts.forEach(function (mount) {
      var d = disks[mount];
      put(list, "Disk " + mount, usage(field(d, "percent"),
          bytes(field(d, "used")) + " used, " + bytes(field(d, "free")) + " free; inodes " +
          count(field(d, "inode_used")) + " used, " + count(field(d, "inode_free")) + " free (" +
          percent(field(d, "inode_percent")) + ")"));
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
    passwordForm(function () { window.location.assign("/"); });
  }

  // The password change, on the sign-in page after the first sign-in and on
  // the System page afterwards.
  function passwordForm(done) {
    var form = $("password-form");
    if (!form) return;
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      answer($("password-error"), "");
      var submit = $("password-submit");
      busy([submit], true);
      api("POST", "/password", {
        current_password: $("current-password").value,
        new_password: $("new-password").value,
        confirm_password: $("confirm-password").value
      }).then(function (r) {
        busy([submit], false);
        if (!r.ok) {
          answer($("password-error"), describe(r.body, "The password was not changed."));
          return;
        }
        ["current-password", "new-password", "confirm-password"].forEach(function (id) { $(id).value = ""; });
        clearFailures();
        done();
      }).catch(function () {
        busy([submit], false);
        answer($("password-error"), "The node does not answer.");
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
        if (r.ok) facts($("system-information"), r.body.results, { uptime: duration });
        else say(describe(r.body, "No system information."), true);
      });
      api("GET", "/system/usage").then(function (r) {
        if (r.ok) usageFacts($("system-usage"), r.body.results);
        else say(describe(r.body, "No usage figures."), true);
      });
    }).catch(function () {});
    // Held while the check runs, so that it is not sent twice.
    var check = $("check-connection");
    check.addEventListener("click", function () {
      busy([check], true);
      say("Checking connections...");
      api("GET", "/connection").then(function (r) {
        busy([check], false);
        if (r.ok) {
          facts($("connection-result"), r.body.results);
          clearFailures();
          say("Connections checked.");
        } else {
          say(describe(r.body, "The check failed."), true);
        }
      }).catch(function () {
        busy([check], false);
        say("The node does not answer.", true);
      });
    });
    var power = [$("restart"), $("shutdown")];
    [["restart", "/system/restart", "Restart the node?",
      "The node is restarting: this page answers again once it is back."],
     ["shutdown", "/system/shutdown", "Shut the node down?",
      "The node is shutting down: this page stops answering."]].forEach(function (b) {
      $(b[0]).addEventListener("click", function () {
        if (!window.confirm(b[2])) return;
        busy(power, true);
        api("POST", b[1]).then(function (r) {
          if (r.ok) { clearFailures(); say(b[3]); return; }
          busy(power, false);
          say(describe(r.body, "Failed."), true);
        }).catch(function () { say(b[3]); });
      });
    });
    passwordForm(function () { say("The password was changed."); });
  }

  function logsPage() {
    function load() {
      api("GET", "/logs").then(function (r) {
        if (!r.ok) { say(describe(r.body, "No logs."), true); return; }
        var res = r.body.results || {};
        $("logs-site").textContent = (res.site || []).join("\n");
        $("logs-setup").textContent = (res.setup || []).join("\n");
        $("logs-worker").textContent = (res.worker || []).join("\n");
        clearFailures();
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

  function isUplink(row) { return row && (row.type === "wan" || row.type === "pppoe"); }

  function rowData(row) {
    var data = row.data;
    if (typeof data === "string") {
      try { data = JSON.parse(data); } catch (e) { data = null; }
    }
    return data && typeof data === "object" ? data : {};
  }

  function isStatic(v) { return v === true || v === "true" || v === 1 || v === "1"; }

  function settingsPage() {
    // What a running uplink change holds: the forms' buttons and the table's.
    function uplinkButtons() {
      return Array.prototype.slice.call(
        document.querySelectorAll("#edit-form button, #close-form button, #interfaces button"));
    }
    function list() {
      return api("GET", "/interfaces").then(function (r) {
        var body = document.querySelector("#interfaces tbody");
        body.textContent = "";
        if (!r.ok) { say(describe(r.body, "No interfaces."), true); return; }
        // Each cell carries its column's name, which a narrow screen shows
        // beside it in place of the header.
        var labels = Array.prototype.map.call(document.querySelectorAll("#interfaces thead th"),
                                              function (th) { return th.textContent; });
        (r.body.results || []).forEach(function (row) {
          var tr = document.createElement("tr");
          tr.dataset.id = shown(row.id);
          [row.id, row.name, row.type, row.ip, row.link_state].forEach(function (v, i) {
            var td = document.createElement("td");
            td.textContent = shown(v);
            if (labels[i]) td.dataset.label = labels[i];
            tr.appendChild(td);
          });
          var actions = document.createElement("td");
          actions.className = "actions";
          if (isUplink(row)) {
            var edit = document.createElement("button");
            edit.type = "button";
            edit.className = "row-edit";
            edit.textContent = "Edit";
            edit.addEventListener("click", function () { fill(row); });
            var close = document.createElement("button");
            close.type = "button";
            close.className = "row-close danger";
            close.textContent = "Close";
            close.addEventListener("click", function () { closeUplink(row.id, shown(row.name)); });
            actions.appendChild(edit);
            actions.appendChild(close);
          }
          tr.appendChild(actions);
          body.appendChild(tr);
        });
      });
    }
    function kindShown() {
      var kind = $("edit-kind").value;
      document.querySelector(".manual-only").hidden = kind !== "manual";
      document.querySelector(".pppoe-only").hidden = kind !== "pppoe";
    }
    function text(v) { return v === null || v === undefined ? "" : String(v); }
    // The form from one row of the table: its addressing, carrier, id and VLAN.
    function fill(row) {
      var data = rowData(row);
      var kind = row.type === "pppoe" ? "pppoe" : (isStatic(row.static) ? "manual" : "dhcp");
      $("edit-kind").value = kind;
      kindShown();
      var carrier = row.type === "pppoe" ? data.physical_interface : (data.parent || row.parent || row.name);
      $("edit-interface").value = text(carrier);
      $("edit-id").value = text(row.id);
      $("edit-vlan").value = text(data.vlan_id !== undefined ? data.vlan_id : row.vlan_id);
      $("edit-ip").value = text(row.ip);
      $("edit-network").value = text(row.network);
      $("edit-gateway").value = text(row.gateway);
      $("edit-username").value = text(data.username);
      $("edit-password").value = "";
      $("edit-result").textContent = "Editing the uplink " + shown(row.name) + " (id " + shown(row.id) +
        ")" + (kind === "pppoe" ? ": type its password again." : ".");
      $("edit-result").className = "";
      $("edit-form").scrollIntoView({ block: "start" });
    }
    function closeUplink(id, name) {
      if (!window.confirm("Close the uplink " + name + " (id " + shown(id) + ")?")) return;
      var buttons = uplinkButtons();
      busy(buttons, true);
      return api("POST", "/interface/close", { id: id }).then(function (r) {
        busy(buttons, false);
        if (r.ok) clearFailures();
        say(r.ok ? "Closed the uplink " + name + "."
                 : describe(r.body, "The uplink " + name + " was not closed.", "Not closed: "), !r.ok);
        return list();
      }).catch(function () {
        busy(buttons, false);
        say("The node did not answer: the table shows what is in force.", true);
        return list();
      });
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
      function send() {
        var buttons = uplinkButtons();
        answer($("edit-result"), "Saving... (an uplink can take a few minutes to come up)", false);
        busy(buttons, true);
        return api("POST", "/interface/edit/" + kind, payload).then(function (r) {
          var m = r.body && r.body.messages;
          if (!r.ok && m && m.code === "GatewayOutsideNetwork" && window.confirm(m.description)) {
            payload.confirm_gateway = true;
            return send();
          }
          busy(buttons, false);
          if (r.ok) clearFailures();
          answer($("edit-result"), r.ok ? "Saved." : describe(r.body, "Not saved."), !r.ok);
          // Whatever the answer, the table shows what is in force now.
          return list();
        }).catch(function () {
          busy(buttons, false);
          answer($("edit-result"), "The node did not answer: the table shows what is in force.", true);
          return list();
        });
      }
      send();
    });
    $("close-form").addEventListener("submit", function (event) {
      event.preventDefault();
      var id = whole($("close-id").value);
      if (!window.confirm("Close the uplink with id " + shown(id) + "?")) return;
      var buttons = uplinkButtons();
      busy(buttons, true);
      api("POST", "/interface/close", { id: id }).then(function (r) {
        busy(buttons, false);
        if (r.ok) clearFailures();
        answer($("close-result"), r.ok ? "Closed." : describe(r.body, "Not closed.", "Not closed: "), !r.ok);
        return list();
      }).catch(function () {
        busy(buttons, false);
        answer($("close-result"), "The node did not answer: the table shows what is in force.", true);
        return list();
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
