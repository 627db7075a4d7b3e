// Splash page behaviour. The shell pushes states through window.vtSplash.apply and the
// page calls the shell through the bridge object that the window injects.
(function () {
  "use strict";

  var VIEWS = { status: "status-view", needKey: "key-view", error: "error-view" };
  var loadedAt = Date.now();
  var clock = null;

  function $(id) { return document.getElementById(id); }

  function invoke(cmd, args) {
    var bridge = window.__VANTREL__;
    if (!bridge || typeof bridge.invoke !== "function") {
      return Promise.reject("bridge unavailable");
    }
    return bridge.invoke(cmd, args || {});
  }

  function show(kind) {
    Object.keys(VIEWS).forEach(function (k) {
      $(VIEWS[k]).classList.toggle("hidden", k !== kind);
    });
  }

  function formatElapsed(ms) {
    var total = Math.max(0, Math.floor(ms / 1000));
    var seconds = total % 60;
    return Math.floor(total / 60) + ":" + (seconds < 10 ? "0" : "") + seconds;
  }

  function tick() { $("elapsed").textContent = formatElapsed(Date.now() - loadedAt); }

  function startClock() {
    if (clock === null) {
      tick();
      clock = setInterval(tick, 1000);
    }
  }

  function stopClock() {
    if (clock !== null) {
      clearInterval(clock);
      clock = null;
    }
  }

  function str(value) { return typeof value === "string" ? value : ""; }

  // Paths and addresses (runs of Latin text with a separator in them) break after "/", "\\" and
  // ":" and before ".", and not at their hyphens: each piece between separators is kept whole
  // unless it is wider than the line. Text nodes, spans and <wbr> elements only, so the text
  // stays plain and copies unchanged.
  var ADDRESS = /([!-~]*[\/\\:.][!-~]*)/;

  function appendBreakable(el, text) {
    text.split(ADDRESS).forEach(function (run, i) {
      if (!run) return;
      if (i % 2 === 0) {
        el.appendChild(document.createTextNode(run));
        return;
      }
      run.split(/(?<=[\/\\:])|(?=\.)/).forEach(function (piece, j) {
        if (j > 0) el.appendChild(document.createElement("wbr"));
        var whole = document.createElement("span");
        whole.className = "whole";
        whole.textContent = piece;
        el.appendChild(whole);
      });
    });
  }

  // Closing punctuation that may not start a line: the engine carries the character before it
  // along, which can leave that character and the mark alone on the last line.
  var CLOSING = /[。，、；：！？…）」』”’]/;

  // Sets `text` as the element's content: breakable at separators, and its last two characters
  // with the closing marks after them kept on one line.
  function fill(el, text) {
    el.textContent = "";
    var chars = Array.from(text);
    var end = chars.length;
    while (end > 0 && CLOSING.test(chars[end - 1])) --end;
    var tailStart = end < chars.length && end >= 3 ? end - 2 : chars.length;
    appendBreakable(el, chars.slice(0, tailStart).join(""));
    if (tailStart < chars.length) {
      var tail = document.createElement("span");
      tail.className = "nowrap";
      tail.textContent = chars.slice(tailStart).join("");
      el.appendChild(tail);
    }
  }

  // A status shown by the user's own action stays up at least this long, so that an attempt
  // that fails at once is still seen to have happened; a key or error view meanwhile waits.
  var MIN_STATUS_MS = 800;
  var holding = false;
  var held = null;

  function hold() {
    holding = true;
    setTimeout(function () {
      holding = false;
      if (held) {
        var state = held;
        held = null;
        apply(state);
      }
    }, MIN_STATUS_MS);
  }

  function apply(state) {
    if (!state || !state.kind) return;
    var kind = state.kind;
    held = null;  // a newer state replaces one that waits
    if (kind !== "status" && holding) {
      held = state;
      return;
    }
    var text = str(state.text);
    var detail = str(state.detail);
    if (kind === "status") {
      if (text) $("status-text").textContent = text;
      if (detail) fill($("status-detail"), detail);
      startClock();
    } else if (kind === "needKey") {
      fill($("key-reason"), detail ? text + "（" + detail + "）。" : text + "。");
      setTimeout(function () { $("key-input").focus(); }, 50);
    } else if (kind === "error") {
      fill($("error-text"), text);
      fill($("error-log"), detail || "—");
    }
    if (kind !== "status") stopClock();
    show(kind);
  }

  // The user's own step: its status view, held for the minimum time.
  function begin(state) {
    apply(state);
    hold();
  }

  window.vtSplash = { apply: apply };

  var form = $("key-form");
  var submit = $("key-submit");
  var keyError = $("key-error");
  form.addEventListener("submit", function (event) {
    event.preventDefault();
    keyError.classList.add("hidden");
    submit.disabled = true;
    submit.textContent = "正在验证…";
    var input = $("key-input");
    invoke("submit_key", { key: input.value }).then(function () {
      input.value = "";
      begin({ kind: "status", text: "密钥已保存", detail: "正在打开工作台…" });
    }, function (refusal) {
      keyError.textContent = String(refusal);
      keyError.classList.remove("hidden");
    }).then(function () {
      submit.disabled = false;
      submit.textContent = "保存并继续";
    });
  });

  function ignore() {}

  document.addEventListener("click", function (event) {
    var target = event.target && event.target.closest ? event.target.closest("[data-action]") : null;
    if (!target) return;
    var action = target.getAttribute("data-action");
    if (action === "retry") {
      begin({ kind: "status", text: "正在重试", detail: "正在重新启动本地引擎…" });
      invoke("retry").catch(ignore);
    } else if (action === "new-trial") {
      begin({ kind: "status", text: "正在领取试用", detail: "领取试用额度，密钥只保存在这台电脑上。" });
      invoke("new_trial").catch(ignore);
    } else if (action === "logs") {
      invoke("open_logs").catch(ignore);
    }
  });

  fill($("status-detail"), $("status-detail").textContent);
  startClock();
  invoke("splash_state").then(apply, ignore);

  // Shown again from the engine's page cache: what it showed then may be out of date.
  window.addEventListener("pageshow", function (event) {
    if (event.persisted) invoke("splash_state").then(apply, ignore);
  });
})();
