"""The benchmark's plain-Python baselines (bench/) give the native methods'
results on small pages, so that what scripts/bench times is the same work.
Nothing here is timed."""

import asyncio
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from bench import pages, rows
from bench.baseline import BaselineHost
from veltra_reactpy.vdom_host import VeltraVdomHost

# Multi-valued attributes, a comment, an element
# without attributes or children, a void element that ReactPy refuses with the
# "" argument, a tag that ReactPy's html has no constructor for, and the
# fidelity mends: line feeds that render, SVG names, mended attributes.
SMALL = """<!DOCTYPE html>
<html><head><title>T</title></head>
<body>
<!-- gone before the walk -->
<div class="body main" id="x" role="main">
  <p>one <a class="reference internal" href="#y" title="t">two</a><br/>three <span></span></p>
<ul class="simple"><li>a</li><li class="c d e"><p>b</p></li></ul>
  <svg><path d="M0 0"></path></svg><img src="a.png" alt=""/>
  <table><tbody><tr class="row-odd"><td>1</td><td></td></tr></tbody></table>
<pre>
<span>x = 1</span>
<span>y</span></pre><p><b>b</b>
<i>i</i> <del>d</del> <tt>t</tt></p>
<svg viewbox="0 0 1 1"><lineargradient id="g"></lineargradient><foreignobject><p>f</p></foreignobject></svg>
<form><input type="checkbox" checked><option selected>o</option><textarea>
t</textarea><p hidden onclick="x()" spellcheck="false" key="k">h</p></form>
</div>
</body></html>
"""


@pytest.fixture
def small_pages():
    return [pages.load("small", SMALL), pages.generated_page(300)]


@pytest.fixture
def hosts():
    return VeltraVdomHost(), BaselineHost()


def test_walk_flatten_build_and_source_agree(hosts, small_pages):
    rows.check_walk(*hosts, small_pages)
    rows.check_flatten(*hosts, small_pages)
    rows.check_build(*hosts, small_pages)
    rows.check_source(*hosts, small_pages)


def test_css_agrees(hosts):
    rows.check_css(*hosts, pages.css_text(300))


def test_page_road_agrees(hosts, small_pages):
    loop = asyncio.new_event_loop()
    try:
        for page in small_pages:
            rows.check_road(*hosts, page, loop)
    finally:
        loop.close()


class WrongWalk(BaselineHost):
    def _parse_contents(self, contents):
        return [i.strip() if isinstance(i, str) else i for i in super()._parse_contents(contents)]


class WrongBuild(BaselineHost):
    def _create_contents_list_component(self, contents_list):
        return [i for i in super()._create_contents_list_component(contents_list) if not isinstance(i, str)]


@pytest.mark.parametrize("check, wrong", [(rows.check_walk, WrongWalk), (rows.check_build, WrongBuild)])
def test_a_baseline_that_differs_is_refused(small_pages, check, wrong):
    host = VeltraVdomHost()
    rows.check_walk(host, BaselineHost(), small_pages)
    with pytest.raises(rows.Mismatch):
        check(host, wrong(), small_pages)


def test_generated_pages_are_the_same_text_every_time():
    page = pages.generated_page(1000)
    assert page.elements == 1000
    assert page.text == pages.generated_page(1000).text
    assert pages.css_text(50) == pages.css_text(50)
