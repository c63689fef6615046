"""The page's HTML response: the body painted once from the component's
render, under the page's own html and body attributes, with the page's
scripts as it wrote them after the handover that holds them while the page
is parsed."""

import re

import pytest
from flask import Flask
from reactpy import component, html

from veltra_reactpy.vdom_host import VeltraVdomHost


def served(text, head_attrs=None):
    """The page text configured on a new app, and the app's test client."""
    host = VeltraVdomHost()
    app = host._create_app(None)
    if "<head>" not in text:
        text = f"<html><head></head>{text}</html>"
    host._configure(app, host._parse_body(text), host._parse_head(text), head_attrs)
    return host, app.test_client()


def painted(page):
    """The first paint: the body's children."""
    match = re.search(r"<body[^>]*>\n(.*)\n</body>", page, re.S)
    assert match, page
    return match.group(1)


def test_the_body_is_rendered_once_and_served_to_every_request():
    host = VeltraVdomHost()
    builds = []
    builder = host._create_contents_list_component
    host._create_contents_list_component = lambda contents: builds.append(1) or builder(contents)
    app = host._create_app(None)
    text = '<html lang="de" class="page"><head></head><body class="home wide" data-x="1"><main><p>First</p></main></body></html>'
    host._configure(app, host._parse_body(text), host._parse_head(text), None)
    made = len(builds)
    client = app.test_client()
    pages = [client.get(url).get_data(as_text=True) for url in ("/", "/", "/any/path")]
    assert made > 0 and len(builds) == made
    assert pages[0] == pages[1] == pages[2]
    assert '<html lang="de" class="page">' in pages[0]
    assert '<body class="home wide" data-x="1">' in pages[0]
    assert painted(pages[0]) == "<main><p>First</p></main>"


def test_an_html_element_without_attributes_is_served_without_any():
    host = VeltraVdomHost()
    app = host._create_app(None)
    text = "<html><head></head><body><p>x</p></body></html>"
    host._configure(app, host._parse_body(text), host._parse_head(text), None)
    page = app.test_client().get("/").get_data(as_text=True)
    assert "<html>" in page and "lang=" not in page


@pytest.mark.parametrize(
    "body, expected",
    [
        ('<p>a &lt; b &amp; "c" &gt; d</p>', '<p>a &lt; b &amp; "c" &gt; d</p>'),
        (
            '<a title="say &quot;hi&quot; &amp; go" href="/x?a=1&amp;b=2">x</a>',
            '<a title="say &quot;hi&quot; &amp; go" href="/x?a=1&amp;b=2">x</a>',
        ),
        ("<p>one<br>two<img src=i.png alt=''></p><hr>", '<p>one<br>two<img src="i.png" alt=""></p><hr>'),
        ("<style>p > a { color: red }</style>", "<style>p > a { color: red }</style>"),
        ("<textarea>&lt;b&gt;</textarea>", "<textarea>&lt;b&gt;</textarea>"),
        (
            "<input type=checkbox checked><select><option value=a selected>A</option></select>",
            '<input type="checkbox" checked=""><select><option value="a" selected="">A</option></select>',
        ),
        (
            "<svg viewBox='0 0 2 2'><circle r='1'></circle></svg>",
            '<svg viewBox="0 0 2 2"><circle r="1"></circle></svg>',
        ),
        ("<p data_x=1 hidden style='color: red'>s</p>", '<p data_x="1" hidden="" style="color: red">s</p>'),
    ],
    ids=["text", "attribute values", "void elements", "style", "textarea", "form state", "svg", "client names"],
)
def test_the_first_paint_is_the_layout_written_as_html(body, expected):
    _, client = served(f"<body>{body}</body>")
    # Names as the browser's parser reads them: without case.
    assert painted(client.get("/").get_data(as_text=True)).lower() == expected.lower()


def test_scripts_are_written_as_the_page_wrote_them_after_the_handover():
    text = """<html><head><script src="/a.js" async></script><script type="module">m()</script>
    <script type="application/ld+json">{"a": 1}</script></head>
    <body><p>x<script>if (a < b && c) go()</script></p><script type=" TEXT/JavaScript ">b()</script></body></html>"""
    _, client = served(text)
    page = client.get("/").get_data(as_text=True)
    head = page[: page.index("</head>")]
    # The handover comes first, to hold each script of the page as it is parsed.
    assert head.index("<script>(() =>") < head.index("<script ")
    own = head[head.index("</script>") :]
    assert '<script src="/a.js" async=""></script>' in own
    assert '<script type="module">m()</script>' in own
    assert '<script type="application/ld+json">{"a": 1}</script>' in own
    # ReactPy's client is run by the mount at the head's end, between its two steps.
    assert "index.a1f87a11.js" not in own[: own.index("data-veltra-mount")]
    mount = head[head.index('<script type="module" data-veltra-mount>') :]
    assert (
        mount.index("veltraMount.before()")
        < mount.index('import "/_reactpy/assets/index.a1f87a11.js"')
        < mount.index("veltraMount.after()")
    )
    body = painted(page)
    assert "<p>x<script>if (a < b && c) go()</script></p>" in body  # script text is raw
    assert '<script type=" TEXT/JavaScript ">b()</script>' in body
    assert "x-veltra-later" not in body and "data-veltra-type" not in body


def test_a_component_of_another_kind_gets_the_page_without_a_paint():
    @component
    def Body():
        return html.div("live only")

    host = VeltraVdomHost()
    app = Flask("page")
    host._configure(app, Body, None, [("title", "Pairs & <more>")])
    page = app.test_client().get("/").get_data(as_text=True)
    assert "<title>Pairs &amp; &lt;more&gt;</title>" in page
    assert '<body>\n<div id="app"></div>\n</body>' in page and "veltraMount" not in page


def wsgi_answers(app, count):
    """`count` answers for / as the server gets them: status, headers and the
    iterable's chunks."""
    from werkzeug.test import EnvironBuilder

    answers = []
    for _ in range(count):
        got = {}
        chunks = app(
            EnvironBuilder(path="/").get_environ(), lambda status, headers, *_: got.update(s=status, h=headers)
        )
        try:
            answers.append((got["s"], dict(got["h"]), list(chunks)))
        finally:
            chunks.close()
    return answers


def test_every_answer_hands_the_server_the_page_bytes_made_once(tmp_path):
    from veltra_reactpy.site import create_app

    text = "<html><head><title>t</title></head><body><p>café — ¶ 𝄞</p></body></html>"
    host = VeltraVdomHost()
    app = host._create_app(None)
    host._configure(app, host._parse_body(text), host._parse_head(text), None)
    page = tmp_path / "page.html"
    page.write_text(text, encoding="utf-8")
    for served_app in (app, create_app(page)):
        first, second = wsgi_answers(served_app, 2)
        assert first[0] == second[0] == "200 OK"
        assert first[1]["Content-Type"] == "text/html; charset=utf-8"
        # One chunk, the very object of the last answer: nothing encoded or copied per answer.
        assert len(first[2]) == 1 and isinstance(first[2][0], bytes) and first[2][0] is second[2][0]
        assert int(first[1]["Content-Length"]) == len(first[2][0])
        assert "<p>café — ¶ 𝄞</p>" in first[2][0].decode("utf-8")
