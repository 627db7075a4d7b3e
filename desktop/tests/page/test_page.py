"""The splash page's behaviour in the real engine, with a stand-in bridge and a frozen clock."""
import time

import pytest

from conftest import SPLASH
from harness import settle

TEXT = "document.getElementById('{}').textContent"
VISIBLE = "['status-view', 'key-view', 'error-view'].filter(id => !document.getElementById(id).classList.contains('hidden'))"


def apply(page, state):
    import json
    page.js("vtSplash.apply(%s); 0" % json.dumps(state))


def calls(page, cmd):
    return [e for e in page.events if e["event"] == "call" and e["cmd"] == cmd]


@pytest.mark.parametrize("state, expected, view", [
    ({"kind": "status", "text": "正在打开工作台", "detail": "助手在本机运行。"},
     {"status-text": "正在打开工作台", "status-detail": "助手在本机运行。"}, ["status-view"]),
    ({"kind": "status", "text": "", "detail": ""},
     {"status-text": "正在启动本地引擎", "status-detail": "第一次打开时，系统会检查内置组件，可能需要一两分钟。之后几秒即可启动。"},
     ["status-view"]),
    ({"kind": "status", "text": "只换标题", "detail": ""},
     {"status-text": "只换标题", "status-detail": "第一次打开时，系统会检查内置组件，可能需要一两分钟。之后几秒即可启动。"},
     ["status-view"]),
    ({"kind": "needKey", "text": "保存的密钥已失效", "detail": "可以粘贴新的密钥，或重新领取试用"},
     {"key-reason": "保存的密钥已失效（可以粘贴新的密钥，或重新领取试用）。"}, ["key-view"]),
    ({"kind": "needKey", "text": "没能自动领取试用密钥", "detail": ""},
     {"key-reason": "没能自动领取试用密钥。"}, ["key-view"]),
    ({"kind": "error", "text": "工作台没有返回地址\n第二行", "detail": "/home/u/.local/share/app.vantrel.desktop/logs/desktop.log"},
     {"error-text": "工作台没有返回地址\n第二行", "error-log": "/home/u/.local/share/app.vantrel.desktop/logs/desktop.log"},
     ["error-view"]),
    ({"kind": "error", "text": "无法启动", "detail": ""}, {"error-log": "—"}, ["error-view"]),
    ({"kind": "somethingElse", "text": "x", "detail": "y"}, {"status-text": "正在启动本地引擎"}, []),
])
def test_apply(page, state, expected, view):
    apply(page, state)
    for element, text in expected.items():
        assert page.js(TEXT.format(element)) == text, element
    assert page.js(VISIBLE) == view


def test_apply_ignores_missing_state_and_kind(page):
    for arg in ("undefined", "null", "{text: 'x'}", "{kind: '', text: 'x'}"):
        page.js("vtSplash.apply(%s); 0" % arg)
    assert page.js(VISIBLE) == ["status-view"]
    assert page.js(TEXT.format("status-text")) == "正在启动本地引擎"


def test_key_focus_moves_to_the_input(page):
    apply(page, {"kind": "needKey", "text": "t", "detail": ""})
    page.wait_js("document.activeElement && document.activeElement.id", "key-input")


def test_texts_are_inserted_as_plain_text(page):
    markup = '<img src=x onerror="window.__pwned=1"><b>b</b>'
    apply(page, {"kind": "status", "text": markup, "detail": markup})
    apply(page, {"kind": "needKey", "text": markup, "detail": markup})
    apply(page, {"kind": "error", "text": markup, "detail": markup})
    assert page.js(TEXT.format("error-text")) == markup
    assert page.js(TEXT.format("key-reason")) == markup + "（" + markup + "）。"
    assert page.js("document.querySelectorAll('.card img, .card b').length") == 0
    time.sleep(0.2)
    assert page.js("window.__pwned === undefined") is True


def test_clock_counts_from_load_and_stands_still_outside_status(page):
    assert page.js(TEXT.format("elapsed")) == "0:00"
    page.js("__clock.advance(65000); 0")
    page.wait_js(TEXT.format("elapsed"), "1:05", timeout=3)
    apply(page, {"kind": "needKey", "text": "t", "detail": ""})
    page.js("__clock.advance(10000); 0")
    time.sleep(1.3)
    assert page.js(TEXT.format("elapsed")) == "1:05"
    apply(page, {"kind": "error", "text": "t", "detail": ""})
    # back to status: the clock jumps over the time spent elsewhere, never restarts at 0:00
    apply(page, {"kind": "status", "text": "", "detail": ""})
    assert page.js(TEXT.format("elapsed")) == "1:15"
    page.js("__clock.advance(645000); 0")
    page.wait_js(TEXT.format("elapsed"), "12:00", timeout=3)


def test_page_pulls_the_state_on_load(browser):
    browser.request("answer", cmd="splash_state",
                    value={"kind": "error", "text": "早先的失败", "detail": "/home/u/logs/desktop.log"})
    browser.events.clear()
    browser.request("navigate", url=SPLASH)
    browser.wait_loaded(SPLASH)
    browser.wait_js(TEXT.format("error-text"), "早先的失败")
    assert browser.js(VISIBLE) == ["error-view"]
    assert calls(browser, "splash_state")[0]["args"] == {}


def test_page_pulls_the_state_again_when_shown_from_the_page_cache(page):
    page.request("answer", cmd="splash_state", value={"kind": "error", "text": "现在的状态", "detail": ""})
    page.js("window.dispatchEvent(new PageTransitionEvent('pageshow', {persisted: false})); 0")
    time.sleep(0.3)
    assert len(calls(page, "splash_state")) == 1  # the pull at load only
    page.js("window.dispatchEvent(new PageTransitionEvent('pageshow', {persisted: true})); 0")
    page.wait_js(TEXT.format("error-text"), "现在的状态")
    assert len(calls(page, "splash_state")) == 2


def test_refused_pull_keeps_the_built_in_texts(browser):
    browser.request("answer", cmd="splash_state", error="nope")
    browser.events.clear()
    browser.request("navigate", url=SPLASH)
    browser.wait_loaded(SPLASH)
    browser.wait_event(lambda e: e["event"] == "call" and e["cmd"] == "splash_state")
    time.sleep(0.3)
    assert browser.js(VISIBLE) == ["status-view"]
    assert browser.js(TEXT.format("status-text")) == "正在启动本地引擎"
    assert browser.js(TEXT.format("key-reason")) == "没能自动领取试用密钥。"


SUBMIT = ("document.getElementById('key-input').value = %r;"
          "document.getElementById('key-form').requestSubmit(); 0")
BUTTON = "[document.getElementById('key-submit').disabled, document.getElementById('key-submit').textContent]"


def test_key_form_refusal(page):
    refusal = "密钥以 vt_ 开头，请检查后重新粘贴。"
    page.request("answer", cmd="submit_key", error=refusal, delay_ms=800)
    apply(page, {"kind": "needKey", "text": "t", "detail": ""})
    page.js("document.getElementById('key-error').textContent = 'old'; "
            "document.getElementById('key-error').classList.remove('hidden'); 0")
    page.js(SUBMIT % "  bad key  ")
    assert page.js(BUTTON) == [True, "正在验证…"]
    assert page.js("document.getElementById('key-error').classList.contains('hidden')") is True
    page.wait_js(TEXT.format("key-error"), refusal, timeout=5)
    assert page.js("document.getElementById('key-error').classList.contains('hidden')") is False
    assert page.js(BUTTON) == [False, "保存并继续"]
    assert page.js("document.getElementById('key-input').value") == "  bad key  "
    assert calls(page, "submit_key")[0]["args"] == {"key": "  bad key  "}
    assert page.js(VISIBLE) == ["key-view"]


def test_key_form_success(page):
    page.request("answer", cmd="submit_key", value=None, delay_ms=300)
    apply(page, {"kind": "needKey", "text": "t", "detail": ""})
    page.js(SUBMIT % "vt_0123456789ab")
    assert page.js(BUTTON) == [True, "正在验证…"]
    page.wait_js(VISIBLE, ["status-view"], timeout=5)
    assert page.js(TEXT.format("status-text")) == "密钥已保存"
    assert page.js(TEXT.format("status-detail")) == "正在打开工作台…"
    assert page.js("document.getElementById('key-input').value") == ""
    assert page.js(BUTTON) == [False, "保存并继续"]
    assert calls(page, "submit_key")[0]["args"] == {"key": "vt_0123456789ab"}


@pytest.mark.parametrize("action, view, command, text, detail", [
    ("retry", "key-view", "retry", "正在重试", "正在重新启动本地引擎…"),
    ("retry", "error-view", "retry", "正在重试", "正在重新启动本地引擎…"),
    ("new-trial", "key-view", "new_trial", "正在领取试用", "领取试用额度，密钥只保存在这台电脑上。"),
    ("logs", "error-view", "open_logs", None, None),
])
def test_actions(page, action, view, command, text, detail):
    kind = {"key-view": "needKey", "error-view": "error"}[view]
    page.request("answer", cmd=command, error="ignored refusal")
    apply(page, {"kind": kind, "text": "t", "detail": "d"})
    page.js("document.querySelector('#%s [data-action=\"%s\"]').click(); 0" % (view, action))
    page.wait_event(lambda e: e["event"] == "call" and e["cmd"] == command)
    assert calls(page, command)[0]["args"] == {}
    if text is None:
        assert page.js(VISIBLE) == [view]
    else:
        assert page.js(VISIBLE) == ["status-view"]
        assert page.js(TEXT.format("status-text")) == text
        assert page.js(TEXT.format("status-detail")) == detail


def test_page_content(page):
    assert page.js("document.documentElement.lang") == "zh-CN"
    assert page.js("document.querySelector('#key-input').placeholder") == "vt_…"
    assert page.js("document.querySelector('#key-view .detail .mono').textContent") == "vt_"
    emails = page.js("[...document.querySelectorAll('.mono')].map(e => e.textContent).filter(t => t.includes('@'))")
    assert len(emails) == 2 and emails[0] == emails[1]
    assert page.js("document.querySelector('.foot').textContent") == "全部计算在本机完成 · 窗口只连接 127.0.0.1"
    assert page.js("[...document.images].map(i => i.complete && i.naturalWidth > 0)") == [True, True]
    # both embedded fonts load from the application's origin
    loaded = settle(page, "Promise.all([document.fonts.load('14px \"Mona Sans\"'),"
                          " document.fonts.load('12px \"JetBrains Mono\"')]).then(l => l.map(f => f.length))")
    assert loaded == {"ok": [1, 1]}
    assert page.js("getComputedStyle(document.querySelector('.spinner')).animationDuration") == "0.9s"


def test_every_static_text(page):
    """Each fixed text of the page, as the page contract words it (a typo anywhere fails here)."""
    import json
    from pathlib import Path
    product = json.loads((Path(__file__).resolve().parents[2] / "product.json").read_text(encoding="utf-8"))
    prefix, email = product["key_prefix"], product["support_email"]
    texts = {
        "title": "Vantrel",
        "#status-text": "正在启动本地引擎",
        "#status-detail": "第一次打开时，系统会检查内置组件，可能需要一两分钟。之后几秒即可启动。",
        "#elapsed": "0:00",
        "#key-view h1": "粘贴你的 API 密钥",
        "#key-view .detail": "没能自动领取试用密钥。 如果你已经有密钥（以 " + prefix
                             + " 开头），粘贴到下面即可。密钥只保存在这台电脑上。",
        "#key-submit": "保存并继续",
        "#key-view [data-action=retry]": "再试一次",
        "#key-view [data-action=new-trial]": "重新领取试用",
        "#key-view .actions": "再试一次·重新领取试用·需要帮助：" + email,
        "#error-view h1": "Vantrel 没能启动",
        "#error-text": "",
        "#error-view p.small.muted": "日志：",
        "#error-view [data-action=retry]": "重试",
        "#error-view [data-action=logs]": "打开日志文件夹",
        "#error-view p.small.muted:last-child": "问题持续出现时，把日志发到 " + email + "。",
        ".foot": "全部计算在本机完成 · 窗口只连接 127.0.0.1",
    }
    # The text of an element; blank text between child elements (markup indentation) does not count.
    shown = ("(function text(e) { return [...e.childNodes].map(n => n.nodeType !== 3 ? text(n)"
             " : e.children.length && !n.textContent.trim() ? '' : n.textContent).join(''); })"
             "(document.querySelector(%r))")
    for selector, expected in texts.items():
        assert page.js(shown % selector) == expected, selector
    attributes = [
        ("img.app-tile", "alt", ""), ("img.app-tile", "width", "92"), ("img.app-tile", "height", "92"),
        ("img.lockup", "alt", "Vantrel"), ("img.lockup", "width", "220"), ("img.lockup", "height", "35"),
        ("#key-input", "placeholder", prefix + "…"), ("#key-input", "aria-label", "API 密钥"),
        ("#key-input", "type", "password"), ("#key-input", "spellcheck", "false"),
        ("#key-form", "autocomplete", "off"), ("#key-error", "role", "alert"),
        ("#status-view", "aria-live", "polite"), ("#elapsed", "aria-hidden", "true"),
        ("#key-submit", "class", "btn primary"), ("#error-view [data-action=retry]", "class", "btn primary"),
        ("#error-view [data-action=logs]", "class", "btn"),
    ]
    for selector, name, expected in attributes:
        assert page.js("document.querySelector(%r).getAttribute(%r)" % (selector, name)) == expected, (selector, name)
    assert page.js("document.querySelector('#key-input').required") is True
    assert page.js("document.querySelector('meta[name=viewport]').content") == "width=device-width, initial-scale=1"
    assert page.js("document.characterSet") == "UTF-8"
    assert page.js("[...document.querySelector('main.stage').children].map(e => e.id || e.className)") == [
        "app-tile", "lockup", "status-view", "key-view", "error-view", "foot"]


LONG = "x" * 300
ADDRESS = "http://127.0.0.1:8765/" + "a" * 200


@pytest.mark.parametrize("state", [
    {"kind": "status", "text": "正在打开工作台" + LONG, "detail": ADDRESS},
    {"kind": "needKey", "text": LONG, "detail": ADDRESS},
    {"kind": "error", "text": "工作台没有正常启动。" + LONG, "detail": "/home/u/" + "b" * 200 + "/desktop.log"},
    {"kind": "error", "text": "拒绝打开非本机地址 " + ADDRESS, "detail": ""},
], ids=["status", "key", "error", "address"])
def test_long_unbroken_texts_wrap_inside_the_card(page, state):
    apply(page, state)
    # every text box of the shown card ends inside the card, which itself fits the window
    overflow = page.js(
        "(function () { var card = document.querySelector('.card:not(.hidden)');"
        " var edge = card.getBoundingClientRect().right - parseFloat(getComputedStyle(card).paddingRight);"
        " var wide = [...card.querySelectorAll('*')].filter(e => e.getBoundingClientRect().right > edge + 0.5)"
        "   .map(e => e.id || e.className);"
        " return {wide: wide, scroll: card.scrollWidth - card.clientWidth,"
        "         page: document.documentElement.scrollWidth - window.innerWidth}; })()")
    assert overflow == {"wide": [], "scroll": 0, "page": 0}


# The lines an element is laid out in, as the engine set them: its characters grouped by the
# top of their boxes (the text of <wbr> break opportunities and spans included).
LINES = """(function (el) {
  var lines = [], top = null, walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (var node; (node = walker.nextNode());) {
    for (var i = 0; i < node.data.length; ++i) {
      var r = document.createRange(); r.setStart(node, i); r.setEnd(node, i + 1);
      // at a wrap the engine also reports an empty box at the end of the line before
      var box = [...r.getClientRects()].filter(b => b.width > 0).pop();
      if (!box) continue;
      if (top === null || box.top > top + 2) { lines.push(""); top = box.top; }
      lines[lines.length - 1] += node.data[i];
    }
  }
  return lines;
})(document.getElementById(%r))"""

CLOSING = "。，、；：！？…）」』”’"


def lines_of(page, element):
    return page.js(LINES % element)


@pytest.mark.parametrize("kind, element, text", [
    # details that end in a sentence: the last line never holds one character and its stop
    ("status", "status-detail", "第一次打开时，系统会检查内置组件，可能需要一两分钟。之后几秒即可启动。"),
    ("status", "status-detail", "领取试用额度，密钥只保存在这台电脑上。第一次领取时需要联网，请稍候片刻再试一次。"),
    ("status", "status-detail", "正在检查内置组件，可能需要一两分钟，请不要关闭这个窗口，也不要拔掉电源，完成后会自动继续。"),
    ("needKey", "key-reason", "没能自动领取试用密钥，服务暂时不可用，请稍后再试，或者直接粘贴你已经有的密钥，然后点"),
    ("error", "error-text", "工作台没有正常启动。本地引擎在启动时退出了，请打开日志文件夹查看原因，或者再试一次启动。"),
    # paths and addresses: broken at their separators
    ("error", "error-log", "/root/.local/share/app.vantrel.desktop/logs/desktop.log"),
    ("error", "error-log", "/home/zhang.wei/.local/share/app.vantrel.desktop/logs/vantrel-desktop.log"),
    ("error", "error-log", "C:\\Users\\zhangwei\\AppData\\Local\\app.vantrel.desktop\\logs\\desktop.log.old"),
    ("error", "error-log", "/tmp/vantrel-desktop-logs-for-the-engine-that-runs-here/desktop.log"),
    ("status", "status-detail", "正在打开 http://127.0.0.1:8765/workbench/projects/engine-bracket-assembly/revisions/latest/index.html"),
    ("error", "error-text", "拒绝打开非本机地址 http://workbench.example.com:8765/projects/engine-bracket/latest"),
])
def test_details_wrap_at_separators_and_keep_their_last_characters_together(page, kind, element, text):
    state = {"status": {"kind": "status", "text": "t", "detail": text},
             "needKey": {"kind": "needKey", "text": text, "detail": ""},
             "error": {"kind": "error", "text": text if element == "error-text" else "t",
                       "detail": text if element == "error-log" else ""}}[kind]
    apply(page, state)
    shown = page.js(TEXT.format(element))
    assert shown.startswith(text)  # the text itself is unchanged: no marks inserted into it
    lines = lines_of(page, element)
    assert "".join(lines) == shown
    for line in lines:
        letters = line.rstrip(CLOSING)
        assert not (len(letters) <= 1 and line != letters), lines
    if "/" in text or "\\" in text:
        assert len(lines) > 1, "the text no longer shows the case: %r" % lines
        for line, following in zip(lines, lines[1:]):
            assert line[-1] in "/\\:" or following[0] == "." or line[-1] == " ", lines


def test_the_built_in_detail_keeps_its_last_characters_together(page):
    lines = lines_of(page, "status-detail")
    assert len(lines[-1].rstrip(CLOSING)) >= 2, lines


def test_the_footer_address_shows_each_of_its_dots(page):
    # monospaced, like every address on the page: each dot as wide as a digit
    widths = page.js("(function () { var el = document.querySelector('.foot .mono'), n = el.firstChild, w = [];"
                     " for (var i = 0; i < n.data.length; ++i) { var r = document.createRange();"
                     " r.setStart(n, i); r.setEnd(n, i + 1); w.push(r.getBoundingClientRect().width); }"
                     " return {text: n.data, widths: w}; })()")
    assert widths["text"] == "127.0.0.1"
    assert max(widths["widths"]) - min(widths["widths"]) < 0.5, widths


def rgb(css):
    import re
    return [int(v) for v in re.findall(r"\d+", css)[:3]]


def test_focus_and_error_are_told_apart_by_colour(page):
    apply(page, {"kind": "needKey", "text": "t", "detail": ""})
    page.wait_js("document.activeElement && document.activeElement.id", "key-input")
    focus = page.js("(function () { var s = getComputedStyle(document.getElementById('key-input'));"
                    " return [s.borderTopColor, s.boxShadow]; })()")
    error = rgb(page.js("getComputedStyle(document.getElementById('key-error')).color"))
    assert error[0] - error[1] > 80  # the error is red
    for colour in focus:
        r, g, b = rgb(colour)
        assert max(r, g, b) - min(r, g, b) < 24, focus  # the focus ring is a grey


@pytest.mark.parametrize("action, view, later, shown", [
    # the attempt fails at once: its status stays up for a moment, then the failure shows again
    ("retry", "key-view", [{"kind": "needKey", "text": "保存的密钥已失效", "detail": ""}], "key-view"),
    ("new-trial", "key-view", [{"kind": "needKey", "text": "没能自动领取试用密钥", "detail": ""}], "key-view"),
    ("retry", "error-view", [{"kind": "error", "text": "无法启动", "detail": ""}], "error-view"),
    # a newer status meanwhile replaces the failure that waits
    ("retry", "error-view", [{"kind": "error", "text": "无法启动", "detail": ""},
                             {"kind": "status", "text": "正在打开工作台", "detail": ""}], "status-view"),
])
def test_a_new_attempt_is_seen_even_when_it_fails_at_once(page, action, view, later, shown):
    import json
    kind = {"key-view": "needKey", "error-view": "error"}[view]
    apply(page, {"kind": kind, "text": "t", "detail": "d"})
    # in one evaluation, so that a loaded machine cannot let the hold pass before the check
    seen = page.js("document.getElementById('key-input').value = 'vt_typed_key';"
                   "document.querySelector('#%s [data-action=\"%s\"]').click();"
                   "%s.forEach(s => vtSplash.apply(s)); %s" % (view, action, json.dumps(later), VISIBLE))
    assert seen == ["status-view"]
    if shown == "status-view":
        time.sleep(1.5)  # past the hold: the failure that waited is not shown any more
        assert page.js(VISIBLE) == ["status-view"]
        assert page.js(TEXT.format("status-text")) == "正在打开工作台"
    else:
        page.wait_js(VISIBLE, [shown], timeout=5)
        assert page.js(TEXT.format({"key-view": "key-reason", "error-view": "error-text"}[shown])).startswith(
            later[-1]["text"])
    # the field keeps what was typed: only a key the shell accepted clears it
    assert page.js("document.getElementById('key-input').value") == "vt_typed_key"
