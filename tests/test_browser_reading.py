"""Pages read as the browser reads them (veltra_reactpy.reading), and what the
native walker and builder do with such a tree."""

import warnings

import pytest
from bs4 import BeautifulSoup, XMLParsedAsHTMLWarning

import veltra_reactpy.vdom_host as vdom_host
from veltra_reactpy import reading
from veltra_reactpy.vdom_host import VeltraVdomHost


class Host(VeltraVdomHost):
    """The body's elements as built, in place of its component."""

    def _create_component(self, contents_list):
        return self._create_contents_list_component(contents_list)


@pytest.fixture
def browser_reading(monkeypatch):
    monkeypatch.setattr(vdom_host, "BeautifulSoup", reading.BeautifulSoup)


def body_of(markup):
    return "".join(str(c) for c in reading.BeautifulSoup(markup, "html.parser").body.contents)


@pytest.mark.parametrize(
    "markup, body",
    [
        # what the tree builder implies, closes and moves
        ("<table><tr><td>1</td></tr></table>", "<table><tbody><tr><td>1</td></tr></tbody></table>"),
        ("<!DOCTYPE html><p>a<div>b</div>", "<p>a</p><div>b</div>"),
        ("<dl><dt>a<dd>b<dt>c<dd>d</dl>", "<dl><dt>a</dt><dd>b</dd><dt>c</dt><dd>d</dd></dl>"),
        ("<ul><li hidden>a<li>b</ul>", '<ul><li hidden="">a</li><li>b</li></ul>'),
        # no more than three equal formatting elements are reopened
        ("<p><u>a<u>b<u>c<u>d</p><p>x</p>", "<p><u>a<u>b<u>c<u>d</u></u></u></u></p><p><u><u><u>x</u></u></u></p>"),
        # character references as the browser reads them
        ("<p>&notit; &amp</p>", "<p>¬it; &amp;</p>"),
        ('<a href="?a=1&copy=2">x</a>', '<a href="?a=1&amp;copy=2">x</a>'),
        # raw text stays text
        (
            "<textarea><b>x</b></textarea><xmp><i>y</i></xmp>",
            "<textarea>&lt;b&gt;x&lt;/b&gt;</textarea><xmp>&lt;i&gt;y&lt;/i&gt;</xmp>",
        ),
        # attributes as written: the first of two, class not split
        ('<p class="a\tb " class="c" id=x id=y>z</p>', '<p class="a\tb " id="x">z</p>'),
        # whitespace-only text as the DOM has it; the line feed after <pre> is gone
        (
            '<div class="line"><span>if</span>    <span>x</span>\n\n  </div>',
            '<div class="line"><span>if</span>    <span>x</span>\n\n  </div>',
        ),
        ("<pre>\n\nx</pre>", "<pre>\nx</pre>"),
        # also in a table cell (where html5lib alone keeps it)
        (
            "<table><tr><td><div><pre>\nx</pre><textarea>\n\ny</textarea></div></td></tr></table>",
            "<table><tbody><tr><td><div><pre>x</pre><textarea>\ny</textarea></div></td></tr></tbody></table>",
        ),
        (
            "<table><caption><listing>\n</listing></caption></table>",
            "<table><caption><listing></listing></caption></table>",
        ),
    ],
)
def test_the_tree_is_the_browser_s(markup, body):
    assert body_of(markup) == body


def test_an_xhtml_page_is_read_as_html_without_a_warning():
    page = (
        '<?xml version="1.0" encoding="UTF-8" standalone="no"?>\n<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 '
        'Transitional//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd"><html '
        'xmlns="http://www.w3.org/1999/xhtml"><head><title>t</title>' + "<meta/>" * 60 + "</head>"
        "<body><p>x<br/></p></body></html>"
    )
    with pytest.warns(XMLParsedAsHTMLWarning):  # as Beautiful Soup's own html5lib reading says
        BeautifulSoup(page, "html5lib")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert body_of(page) == "<p>x<br/></p>"


def test_elements_say_their_texts_are_the_dom_s():
    soup = reading.BeautifulSoup("<p>x</p>")
    assert isinstance(soup.p, reading.BrowserTag)
    assert type(soup.p).texts_as_in_dom is True
    assert type(soup.p.contents[0]) is not reading.BrowserTag  # texts stay bs4's, merged as usual


def test_the_methods_keep_html_parser():
    assert vdom_host.BeautifulSoup is BeautifulSoup


def test_every_whitespace_text_reaches_the_content_list():
    soup = reading.BeautifulSoup('<body>\n<div class="line"><span>if</span>    <span>x</span></div>\n<p>a</p>\n</body>')
    host = VeltraVdomHost()
    assert [e for e in host._parse_contents(soup.body.contents) if isinstance(e, str)] == ["\n", "\n", "\n"]
    assert host._parse_contents(soup.div.contents)[1] == "    "


@pytest.mark.parametrize(
    "markup, first_text",
    [
        ("<pre>\nfirst</pre>", "first"),
        ("<pre>\n\nsecond</pre>", "\nsecond"),
        ("<pre><!-- c -->\nline</pre>", "\nline"),
        ("<pre><!--a--><!--b-->\n\nx</pre>", "\n\nx"),
        ("<pre>\n<!-- c -->\nafter</pre>", "\nafter"),
        ("<listing><!-- c -->\nl</listing>", "\nl"),
    ],
)
@pytest.mark.parametrize("reader", ["html.parser", "browser"])
def test_leading_line_feed_of_a_pre(monkeypatch, reader, markup, first_text):
    """The built pre shows what the browser's parser leaves: the line feed right
    after the start tag is dropped, one after a comment is not, on both roads."""
    if reader == "browser":
        monkeypatch.setattr(vdom_host, "BeautifulSoup", reading.BeautifulSoup)
    (pre,) = Host()._parse_body(f"<html><body>{markup}</body></html>")
    assert [c for c in pre["children"] if c] == [first_text]


@pytest.mark.usefixtures("browser_reading")
def test_class_reaches_the_element_as_written():
    (p,) = Host()._parse_body('<body><p class="a\tb " class="c">x</p></body>')
    assert p["attributes"] == {"class": "a\tb "}
