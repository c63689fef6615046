"""A site folder served by the command, in headless Chromium: every page
with its own head, its files found through flat, nested and ../ links, links
between pages reaching their pages, and each page in the rendering mode its
doctype gives."""

import socket

import pytest

PNG_20x10 = bytes.fromhex(
    "89504e470d0a1a0a0000000d49484452000000140000000a08020000003b37e9b10000001549444154789c6368"
    "5050201b318c6a1ed54c0801000ddf9601b3eab9cd0000000049454e44ae426082"
)

SITE = {
    "index.html": """<!DOCTYPE html><html><head><title>Home</title>
<link rel="stylesheet" href="style.css"></head>
<body><h1>Home page</h1><img id="logo" src="img/logo.png" alt="logo">
<p><a id="next" href="docs/page.html">the docs</a></p></body></html>""",
    "style.css": "h1 { color: rgb(1, 2, 3) } .docs h1 { color: rgb(4, 5, 6) }",
    "img/logo.png": PNG_20x10,
    "docs/page.html": """<!DOCTYPE html><html><head><title>Docs page</title>
<link rel="stylesheet" href="../style.css"><link rel="stylesheet" href="local.css"></head>
<body><div class="docs"><h1>Docs</h1><img id="logo" src="../img/logo.png" alt="logo">
<a id="back" href="../index.html">home</a> <a id="top" href="/">top</a></div></body></html>""",
    "docs/local.css": "a { color: rgb(7, 8, 9) }",
}

# Pages whose doctype (or its lack) puts the browser in quirks or
# limited-quirks mode: an image alone in a table cell leaves no room for a
# line's descent below it there, and does in no-quirks mode.
MODE_BODY = '<table><tr><td id="cell"><img src="../img/logo.png" alt=""></td></tr></table><p>text</p>'
MODES = {
    "modes/quirks.html": '<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN">\n<html><body>' + MODE_BODY,
    "modes/limited.html": '<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 '
    'Transitional//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">\n<html '
    'xmlns="http://www.w3.org/1999/xhtml"><head><title>x</title></head><body>' + MODE_BODY + "</body></html>",
    "modes/none.html": "<title>x</title>" + MODE_BODY,
    "modes/late.html": "<p>first</p><!DOCTYPE html>" + MODE_BODY,
    "modes/standard.html": "<!DOCTYPE html>" + MODE_BODY,
    # malformed and legacy doctypes, whose mode and fields the served page
    # must give again however the page spelled them
    "modes/bogus.html": "<!DOCTYPE html bogus>" + MODE_BODY,
    "modes/no-system-id.html": "<!DOCTYPE html SYSTEM>" + MODE_BODY,
    "modes/unclosed-id.html": '<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01//EN" "http://www.w3.org/TR/html4/strict.dtd>'
    + MODE_BODY,
    "modes/quote-in-id.html": "<!DOCTYPE html PUBLIC '-//W3C//DTD \"x\"//EN'>" + MODE_BODY,
    "modes/nameless.html": "<!DOCTYPE>" + MODE_BODY,
    "modes/lower-case.html": '<!doctype   HTML   public "-//W3C//DTD XHTML 1.0 Transitional//EN"  >' + MODE_BODY,
}
SITE.update(MODES)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("browsed")
    for name, content in SITE.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
    return folder


@pytest.fixture(scope="module")
def site_url(folder, start_server):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = start_server(["-m", "veltra_reactpy", "serve", folder, "--port", port], folder)
    url = server.wait_for(r"^Serving .* at (http://127\.0\.0\.1:\d+/)$").group(1)
    yield url
    assert server.interrupt() == 0, server.text()


@pytest.fixture
def tab(browser, site_url):
    context = browser.new_context()
    page = context.new_page()
    page.failed = []
    page.on("response", lambda r: r.status >= 400 and page.failed.append(f"{r.status} {r.url}"))
    page.on("requestfailed", lambda r: page.failed.append(f"failed {r.url}"))
    yield page
    context.close()


def shown(page, heading):
    page.wait_for_function("() => window.veltraLive === true", timeout=30_000)
    page.wait_for_selector(f"h1:text-is('{heading}')", timeout=30_000)
    page.wait_for_load_state("networkidle")
    return page.evaluate("""() => ({
        title: document.title,
        h1: getComputedStyle(document.querySelector('h1')).color,
        logo: document.querySelector('#logo').naturalWidth,
        link: getComputedStyle(document.querySelector('body a')).color,
    })""")


def test_pages_their_files_and_the_links_between_them(tab, site_url):
    tab.goto(site_url)
    home = shown(tab, "Home page")
    assert home["title"] == "Home" and home["h1"] == "rgb(1, 2, 3)" and home["logo"] == 20

    tab.click("#next")
    docs = shown(tab, "Docs")
    assert tab.url == site_url + "docs/page.html"
    assert docs == {"title": "Docs page", "h1": "rgb(4, 5, 6)", "logo": 20, "link": "rgb(7, 8, 9)"}

    tab.click("#back")
    assert shown(tab, "Home page")["title"] == "Home" and tab.url == site_url + "index.html"
    tab.go_back()
    shown(tab, "Docs")
    tab.click("#top")
    assert shown(tab, "Home page")["title"] == "Home" and tab.url == site_url
    assert tab.failed == []


def test_a_missing_page_is_not_found(tab, site_url):
    response = tab.goto(site_url + "docs/missing.html")
    assert response.status == 404


@pytest.mark.parametrize("scripts", [False, True], ids=["scripts off", "scripts on"])
def test_each_page_renders_in_the_mode_its_doctype_gives(browser, folder, site_url, scripts):
    mode = """() => [document.compatMode, document.querySelector('#cell').offsetHeight,
        document.doctype && [document.doctype.name, document.doctype.publicId, document.doctype.systemId]]"""
    context = browser.new_context(java_script_enabled=scripts)
    try:
        tab = context.new_page()
        problems = []
        tab.on("pageerror", lambda error: problems.append(str(error)))
        originals, served = [], []
        for name in MODES:
            tab.goto((folder / name).as_uri())
            tab.wait_for_function("() => document.querySelector('#cell img').complete")
            originals.append(tab.evaluate(mode))
            tab.goto(site_url + name)
            if scripts:
                tab.wait_for_function("() => window.veltraLive === true", timeout=30_000)
            tab.wait_for_function("() => document.querySelector('#cell img').complete")
            served.append(tab.evaluate(mode))
        assert served == originals
        # quirks, limited quirks, none (quirks), late (quirks), no quirks;
        # bogus, no system id, unclosed id (quirks), quote in id (no quirks),
        # nameless (quirks), lower case (limited quirks)
        assert [m for m, *_ in originals] == ["BackCompat", "CSS1Compat", "BackCompat", "BackCompat", "CSS1Compat"] + [
            "BackCompat",
            "BackCompat",
            "BackCompat",
            "CSS1Compat",
            "BackCompat",
            "CSS1Compat",
        ]
        assert originals[1][1] < originals[4][1], originals
        assert problems == []
    finally:
        context.close()
