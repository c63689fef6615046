"""Page text to content lists: comment stripping, head and body, the walker."""

import inspect
import subprocess
import sys
import textwrap
import unittest.mock

import bs4
import pytest
from bs4 import BeautifulSoup, Comment, NavigableString
from conftest import assert_no_leak, twin_class

import veltra_reactpy.vdom_host as vdom_host
from veltra_reactpy.vdom_host import VeltraVdomHost


def recording(base):
    class Host(base):
        """Stands in for the component builders, recording what reaches them."""

        def __init__(self):
            super().__init__()
            self.log = []

        def _create_component(self, contents_list):
            self.log.append(("component", contents_list))
            return ("component", contents_list)

        def _create_component_file(self, contents_list):
            print("source", contents_list)
            self.log.append(("file", contents_list))
            return ("file", contents_list)

    return Host


Host = recording(VeltraVdomHost)
# Tests that take `host` run on the plain-Python twin too (conftest.py).
TWIN = True


@pytest.fixture
def host(request):
    return recording(twin_class())() if request.param == "twin" else Host()


@pytest.fixture
def soups(monkeypatch):
    """Every soup the methods make, with the arguments and find_all calls."""
    made = []

    class RecordingSoup(BeautifulSoup):
        def __init__(self, *args, **kwargs):
            made.append(self)
            self.made_with = (args, kwargs)
            self.find_all_calls = []
            self.reads = []
            super().__init__(*args, **kwargs)

        def find_all(self, *args, **kwargs):
            self.find_all_calls.append((args, kwargs))
            return super().find_all(*args, **kwargs)

        def __getattr__(self, name):
            if name in ("head", "body"):
                self.reads.append(name)
            return super().__getattr__(name)

    monkeypatch.setattr(vdom_host, "BeautifulSoup", RecordingSoup)
    return made


def soup_of(text):
    return BeautifulSoup(text, "html.parser")


def entry(name, attrs, children):
    return {name: [{"attrs": attrs}, children]}


# ---- the methods as the class holds them ----


@pytest.mark.parametrize(
    "name, params",
    [
        ("_parse_head", ["self", "html_text"]),
        ("_parse_body", ["self", "html_text"]),
        ("_parse_text", ["self", "html_text"]),
        ("_parse_contents", ["self", "contents"]),
        ("_css", ["css"]),
    ],
)
def test_methods(name, params):
    function = getattr(VeltraVdomHost, name)
    assert function.__name__ == name
    assert function.__qualname__ == "VeltraVdomHost." + name
    assert function.__module__ == "veltra_reactpy.vdom_host"
    assert function.__annotations__ == {}
    parameters = inspect.signature(function).parameters.values()
    assert [p.name for p in parameters] == params
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in parameters)
    assert isinstance(VeltraVdomHost.__dict__[name], staticmethod) == (name == "_css")


# ---- document splitting ----


@pytest.mark.parametrize("method", ["_parse_head", "_parse_body", "_parse_text"])
@pytest.mark.native_only
def test_comment_filter(host, soups, monkeypatch, method):
    page = "<head><!--a--><title>T</title></head><body>x</body>"
    getattr(host, method)(page)
    getattr(host, method)(page)
    first, second = soups
    assert first.made_with == ((page, "html.parser"), {})
    filters = []
    for soup in soups:
        [(args, kwargs)] = soup.find_all_calls
        assert args == () and list(kwargs) == ["string"]
        filters.append(kwargs["string"])
    assert filters[0] is not filters[1]  # made afresh on each call

    comment_filter = filters[0]
    assert comment_filter.__name__ == "<lambda>"
    assert comment_filter.__qualname__ == f"VeltraVdomHost.{method}.<locals>.<lambda>"
    assert comment_filter.__module__ == "veltra_reactpy.vdom_host"
    assert list(inspect.signature(comment_filter).parameters) == ["text"]
    assert comment_filter(Comment("c")) is True
    assert comment_filter(text=Comment("c")) is True
    for other in (NavigableString("s"), "s", None, 3):
        assert comment_filter(other) is False
    with pytest.raises(TypeError):
        comment_filter()
    # Comment is looked up at each call.
    monkeypatch.setattr(vdom_host, "Comment", NavigableString)
    assert comment_filter(NavigableString("s")) is True
    monkeypatch.delattr(vdom_host, "Comment")
    with pytest.raises(NameError, match="Comment"):
        comment_filter("s")


@pytest.mark.native_only
def test_comments_removed_everywhere(host, soups):
    page = (
        "<!--before--><html><!--h0--><head><!--h1--><title>T<!--h2--></title></head>"
        "<body><!--b1--><p>x<!--b2--></p><!--b3--></body><!--after--></html><!--end-->"
    )
    head, body = host._parse_text(page)
    assert head == ("file", [entry("title", {}, ["T"])])
    assert body == ("file", [entry("p", {}, ["x"])])
    [soup] = soups
    assert soup.find_all(string=lambda s: isinstance(s, Comment)) == []
    assert "before" not in str(soup) and "end" not in str(soup)


@pytest.mark.parametrize(
    "page, expected",
    [
        ("<head>\n<title>T</title>\n</head>", [entry("title", {}, ["T"])]),
        ("<head>\n<!-- note --><title>T</title>\n</head>", [entry("title", {}, ["T"])]),
        ("<head></head><body>x</body>", []),
        ("<html><head> <title>T</title></head></html>", [" ", entry("title", {}, ["T"])]),
        (
            '<head><meta charset="utf-8"><link rel="stylesheet icon" href="a.css"></head>',
            [
                entry("meta", {"charset": "utf-8"}, []),
                entry("link", {"rel": ["stylesheet", "icon"], "href": "a.css"}, []),
            ],
        ),
        # Beautiful Soup itself turns whitespace that holds a line feed into
        # a lone "\n", which the walker drops.
        ("<head>\n    <title>T</title>\n  </head>", [entry("title", {}, ["T"])]),
    ],
)
@pytest.mark.native_only
def test_parse_head(host, page, expected):
    result = host._parse_head(page)
    assert result == expected
    texts = [item for item in result if isinstance(item, str)]
    assert all(type(text) is NavigableString for text in texts)


def test_head_list_shares_the_tree_nodes(host):
    walked = []

    class Walker(Host):
        def _parse_contents(self, contents):
            walked.append(contents)
            return super()._parse_contents(contents)

    result = Walker()._parse_head('<head>lead<title id="t">T</title></head>')
    head_contents, title_contents = walked
    title = head_contents[1]
    assert result[0] is head_contents[0]
    assert result[1]["title"][0]["attrs"] is title.attrs
    assert result[1]["title"][1][0] is title_contents[0] is title.contents[0]


def test_parse_body_hands_the_walk_to_create_component(host):
    result = host._parse_body("<head></head><body><p>x</p> <!--c-->y</body>")
    [(kind, body_list)] = host.log
    assert result == ("component", body_list)
    assert kind == "component" and result[1] is body_list
    assert body_list == [entry("p", {}, ["x"]), " ", "y"]


@pytest.mark.native_only
def test_parse_text_returns_head_then_body(host, capsys):
    result = host._parse_text("<head><title>T</title></head><body><p>x</p></body>")
    assert type(result) is tuple
    assert result == (("file", [entry("title", {}, ["T"])]), ("file", [entry("p", {}, ["x"])]))
    assert capsys.readouterr().out.splitlines() == [
        "source [{'title': [{'attrs': {}}, ['T']]}]",
        "source [{'p': [{'attrs': {}}, ['x']]}]",
    ]


class Watched(Host):
    """Logs the lookups of the methods the document methods reach through self."""

    watched = {"_parse_contents", "_create_component", "_create_component_file"}

    def __getattribute__(self, name):
        if name in Watched.watched:
            object.__getattribute__(self, "log").append(("get", name))
        return object.__getattribute__(self, name)

    def _parse_contents(self, contents):
        self.log.append(("walk", [str(c) for c in contents]))
        return ["walked"]

    def _create_component(self, contents_list):
        self.log.append(("component", contents_list))
        return "component"

    def _create_component_file(self, contents_list):
        self.log.append(("file", contents_list))
        return "file"


def test_order_of_lookups_and_calls(soups):
    page = "<head><title>T</title></head><body><p>x</p></body>"
    host = Watched()
    assert host._parse_head(page) == ["walked"]
    assert host._parse_body(page) == "component"
    assert host._parse_text(page) == ("file", "file")
    walk_head = ("walk", ["<title>T</title>"])
    walk_body = ("walk", ["<p>x</p>"])
    assert host.log == [
        ("get", "_parse_contents"),
        walk_head,
        ("get", "_create_component"),
        ("get", "_parse_contents"),
        walk_body,
        ("component", ["walked"]),
        ("get", "_create_component_file"),
        ("get", "_parse_contents"),
        walk_head,
        ("file", ["walked"]),
        ("get", "_create_component_file"),
        ("get", "_parse_contents"),
        walk_body,
        ("file", ["walked"]),
    ]
    assert [soup.reads for soup in soups] == [["head"], ["body"], ["head", "body"]]


@pytest.mark.parametrize(
    "page, head, body",
    [
        # No body: the content after the head, in the html element or not.
        ("<head><title>T</title></head><p>no body</p>", [entry("title", {}, ["T"])], [entry("p", {}, ["no body"])]),
        (
            "<!DOCTYPE html><html><head><title>T</title></head>a<p>b</p></html>",
            [entry("title", {}, ["T"])],
            ["a", entry("p", {}, ["b"])],
        ),
        # No head: the leading metadata elements, as the browser's implied head.
        ("<body><p>no head</p></body>", [], [entry("p", {}, ["no head"])]),
        ("<title>T</title><body><p>x</p></body>", [entry("title", {}, ["T"])], [entry("p", {}, ["x"])]),
        # Neither: the leading metadata is the head, the rest the body, declarations left out.
        ("<!DOCTYPE html><div>a fragment</div>tail", [], [entry("div", {}, ["a fragment"]), "tail"]),
        (
            "<!DOCTYPE html>\n<meta charset=utf-8>\n<title>T</title>\n<p>x</p><title>late</title>",
            [entry("meta", {"charset": "utf-8"}, []), entry("title", {}, ["T"])],
            [entry("p", {}, ["x"]), entry("title", {}, ["late"])],
        ),
        (
            "<html lang=en><link rel=icon href=i.png> text<p>x</p></html>",
            [entry("link", {"rel": ["icon"], "href": "i.png"}, [])],
            [" text", entry("p", {}, ["x"])],
        ),
        ("", [], []),
    ],
)
@pytest.mark.native_only  # the twin follows the literal reading, which fails there
def test_missing_head_or_body_read_as_a_browser_does(host, page, head, body):
    assert host._parse_head(page) == head
    assert host._parse_body(page) == ("component", body)
    assert host._parse_text(page) == (("file", head), ("file", body))


@pytest.mark.native_only
def test_parser_errors_pass_through(host):
    with pytest.raises(TypeError):
        host._parse_head(None)
    with pytest.raises(TypeError):
        host._parse_body(12)


# ---- the contents walker ----


@pytest.mark.parametrize("text", ["", "\n"])
@pytest.mark.parametrize("kind", [str, NavigableString])
def test_dropped_texts(host, kind, text):
    assert host._parse_contents([kind(text)]) == []


def posing_as_str(text):
    """isinstance(i, str) honours __class__: a mock made with spec=str is a text."""
    return unittest.mock.Mock(spec=str)


@pytest.mark.parametrize("text", ["\n\n", " \n", "\r\n", "   ", "\t", "a", "\u2003", " x \n"])
@pytest.mark.parametrize("kind", [str, NavigableString, posing_as_str])
def test_kept_texts_are_the_items_themselves(host, kind, text):
    item = kind(text)
    [kept] = host._parse_contents([item])
    assert kept is item


def test_empty_sequence(host):
    first = host._parse_contents([])
    assert first == [] and first is not host._parse_contents([])


@pytest.mark.parametrize(
    "markup, expected",
    [
        ("<div></div>", [entry("div", {}, [])]),
        ("<div>\n</div>", [entry("div", {}, [])]),
        ("<div>a<br>b</div>", [entry("div", {}, ["a", entry("br", {}, []), "b"])]),
        (
            '<p class="x y" id="i">t</p><p>t</p>',
            [entry("p", {"class": ["x", "y"], "id": "i"}, ["t"]), entry("p", {}, ["t"])],
        ),
        # the line feed between the items is kept (a stylesheet may lay them out inline)
        (
            "<ul>\n<li>1</li>\n<li><b>2</b></li>\n</ul>",
            [entry("ul", {}, [entry("li", {}, ["1"]), "\n", entry("li", {}, [entry("b", {}, ["2"])])])],
        ),
        # A comment that reaches the walker is a str like any text.
        ("<div><!--c--></div>", [entry("div", {}, ["c"])]),
    ],
)
def test_elements(host, markup, expected):
    soup = soup_of(markup)
    result = host._parse_contents(soup.contents)
    assert result == expected
    for element, item in zip(soup.contents, result):
        [(name, (wrapper, children))] = item.items()
        assert name == element.name
        assert wrapper["attrs"] is element.attrs
        assert [c for c in children if isinstance(c, str) and c != "\n"] == [
            c for c in element.contents if isinstance(c, str) and c not in ("", "\n")
        ]
        for child in children:
            if isinstance(child, str):
                assert any(child is c for c in element.contents)


def test_element_with_only_line_feeds_is_walked_by_the_override(host):
    calls = []

    class Counting(VeltraVdomHost):
        def _parse_contents(self, contents):
            calls.append(list(contents))
            return super()._parse_contents(contents)

    soup = soup_of("<div>\n</div><section><p>a<b>b</b></p></section><hr>")
    result = Counting()._parse_contents(soup.contents)
    assert result == [
        entry("div", {}, []),
        entry("section", {}, [entry("p", {}, ["a", entry("b", {}, ["b"])])]),
        entry("hr", {}, []),
    ]
    # Once for the top, then once per element that has children, depth first.
    assert [len(c) for c in calls] == [3, 1, 1, 2, 1]


def test_override_on_the_instance_is_used_for_nested_walks(host):
    seen = []
    host._parse_contents = lambda contents: seen.append(list(contents)) or ["nested"]
    soup = soup_of("<p>a</p><br>")
    assert VeltraVdomHost._parse_contents(host, soup.contents) == [entry("p", {}, ["nested"]), entry("br", {}, [])]
    assert seen == [["a"]]


def test_override_on_the_instance_made_during_the_walk_is_used(host):
    # An element whose `contents` runs code gives the instance its own
    # `_parse_contents`: the walks nested after it go through it.
    class Node:
        def __init__(self, name, contents):
            self.name, self.attrs, self.contents = name, {}, contents

    class Sets(Node):
        @property
        def contents(self):
            host._parse_contents = lambda contents: ["nested"]
            return ["t"]

        @contents.setter
        def contents(self, value):
            pass

    host.other = 1  # the instance dict is there before the walk
    assert VeltraVdomHost._parse_contents(host, [Node("p", ["a"]), Sets("b", None), Node("q", ["c"])]) == [
        entry("p", {}, ["a"]),
        entry("b", {}, ["nested"]),
        entry("q", {}, ["nested"]),
    ]


def test_nested_walks_follow_a_method_replaced_after_use():
    # The nested walks skip their dispatch only while `self._parse_contents` is
    # the native method itself: replaced on the class later, or reached
    # through a lookup of the class's own, the replacement is called.
    class Later(VeltraVdomHost):
        pass

    host = Later()
    contents = soup_of("<p>a<b>b</b></p>").contents
    assert host._parse_contents(contents) == [entry("p", {}, ["a", entry("b", {}, ["b"])])]
    seen = []

    def spy(self, contents):
        seen.append(list(contents))
        return VeltraVdomHost._parse_contents(self, contents)

    Later._parse_contents = spy
    VeltraVdomHost._parse_contents(host, contents)
    assert [len(c) for c in seen] == [2, 1]

    asked = []

    class Looking(VeltraVdomHost):
        def __getattribute__(self, name):
            asked.append(name)
            return super().__getattribute__(name)

    Looking()._parse_contents(contents)
    assert asked == ["_parse_contents"] * 3  # the call itself, then p and b


def part_as_property(cls, part):
    setattr(cls, part, property(lambda self: "property" if part == "name" else []))


def part_gains_set(cls, part):
    # A class attribute that is no data descriptor until its class gets __set__.
    class Settable:
        def __get__(self, obj, objtype=None):
            return "from the class" if part == "name" else []

    setattr(cls, part, Settable())
    Settable.__set__ = lambda self, obj, value: None


def lookup_of_its_own(cls, part):
    def __getattribute__(self, name):
        if name == part:
            return "looked up" if part == "name" else []
        return bs4.element.Tag.__getattribute__(self, name)

    cls.__getattribute__ = __getattribute__


@pytest.mark.parametrize("part", ["contents", "name", "attrs"])
@pytest.mark.parametrize("change", [part_as_property, part_gains_set, lookup_of_its_own])
def test_an_element_s_parts_follow_its_class(host, part, change):
    # An element's contents, name and attrs come from its instance dict only
    # while its class's lookup would find them there; a class changed after a
    # walk is seen by the next one.
    class Element(bs4.element.Tag):
        pass

    soup = soup_of("<p class=c>a<b>b</b></p><br>")
    for tag in soup.find_all(True):
        tag.__class__ = Element
    before = host._parse_contents(soup.contents)
    assert before == [entry("p", {"class": ["c"]}, ["a", entry("b", {}, ["b"])]), entry("br", {}, [])]
    change(Element, part)
    after = host._parse_contents(soup.contents)
    assert after == twin_class()()._parse_contents(soup.contents) != before


def test_an_element_whose_class_says_str_is_a_text(host):
    # isinstance(i, str) honours __class__: the element itself is kept as a text.
    class Element(bs4.element.Tag):
        @property
        def __class__(self):
            return str

    soup = soup_of("<p>a</p><br>")
    for tag in soup.find_all(True):
        tag.__class__ = Element
    assert [id(i) for i in host._parse_contents(soup.contents)] == [id(i) for i in soup.contents]


class ListSubclass(list):
    pass


@pytest.mark.parametrize("shape", [list, tuple, iter, lambda xs: (x for x in xs), ListSubclass])
def test_sequence_kinds(host, shape):
    soup = soup_of("x<p>y</p>\n<i></i>")
    assert host._parse_contents(shape(soup.contents)) == host._parse_contents(soup.contents)


class Node:
    """A parsed node made by hand."""

    def __init__(self, name="n", attrs=None, contents=()):
        self.name = name
        self.attrs = {} if attrs is None else attrs
        self.contents = list(contents)


class NoContents:
    name = "nc"
    attrs = {"k": "v"}


class ContentsRaises:
    name = "cr"
    attrs = {}

    @property
    def contents(self):
        raise LookupError("no contents")


class FalseContents:
    name = "fc"
    attrs = {}

    class contents:  # a truth test that raises: inside the protected region
        def __bool__(self):
            raise ValueError("truth")

    contents = contents()


def test_fallback_entries(host):
    no_contents = NoContents()
    failing_child = Node("parent", contents=["kept", 5])  # the nested walk fails on 5
    items = ["a", no_contents, ContentsRaises(), FalseContents(), failing_child, Node("after", contents=["b"])]
    result = host._parse_contents(items)
    assert result == [
        "a",
        entry("nc", {"k": "v"}, []),
        entry("cr", {}, []),
        entry("fc", {}, []),
        entry("parent", {}, []),  # whatever the nested walk had built is lost
        entry("after", {}, ["b"]),
    ]
    assert result[1]["nc"][0]["attrs"] is NoContents.attrs


def test_failure_inside_the_fallback_propagates_with_context(host):
    with pytest.raises(AttributeError, match="'int' object has no attribute 'name'") as raised:
        host._parse_contents(["a", 5])
    context = raised.value.__context__
    assert isinstance(context, AttributeError) and "'contents'" in str(context)
    assert context.__context__ is None
    assert sys.exc_info() == (None, None, None)

    try:
        raise OSError("outer")
    except OSError as outer:
        with pytest.raises(AttributeError) as raised:
            host._parse_contents([5])
        assert raised.value.__context__.__context__ is outer
        assert sys.exc_info()[1] is outer  # the handled exception is put back


def test_unhashable_name_fails_in_the_fallback_too(host):
    with pytest.raises(TypeError, match="unhashable") as raised:
        host._parse_contents([Node(name=[])])
    assert isinstance(raised.value.__context__, TypeError)


def test_fallback_runs_as_an_exception_handler(host):
    seen = []

    class Peeking:
        name = "peek"

        @property
        def contents(self):
            raise KeyError("caught")

        @property
        def attrs(self):
            seen.append(sys.exc_info()[1])
            return {}

    assert host._parse_contents([Peeking()]) == [entry("peek", {}, [])]
    assert isinstance(seen[0], KeyError) and seen[0].args == ("caught",)
    assert sys.exc_info() == (None, None, None)


class Truth:
    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error


class Unequal:
    def __ne__(self, other):
        raise ArithmeticError("ne")


def test_skip_test_is_not_protected(host):
    with pytest.raises(ValueError, match="bool"):
        host._parse_contents(["a", Truth(ValueError("bool"))])
    with pytest.raises(ArithmeticError, match="ne"):
        host._parse_contents([Unequal()])
    # One level down it is a failure of the nested walk: the parent falls back.
    result = host._parse_contents([Node("p", contents=["x", Unequal()]), "y"])
    assert result == [entry("p", {}, []), "y"]


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_base_exceptions_are_never_caught(host, error):
    class Raising:
        name = "r"
        attrs = {}

        @property
        def contents(self):
            raise error()

    with pytest.raises(error):
        host._parse_contents([Node("p", contents=[Raising()])])


def test_list_changed_while_walked(host):
    items = []

    class Clearing:
        def __bool__(self):
            items.clear()
            return False

    class Growing:
        def __bool__(self):
            items.append("more")
            return False

    items[:] = ["a", Clearing(), "b", "c"]
    assert host._parse_contents(items) == ["a"]
    items[:] = [Growing(), "x"]
    assert host._parse_contents(items) == ["x", "more"]


def test_odd_items(host):
    class Named:
        name = 3  # a non-str tag name is kept as it is
        attrs = None
        contents = ()

    assert host._parse_contents([Named()]) == [{3: [{"attrs": None}, []]}]
    with pytest.raises(TypeError, match="not iterable"):
        host._parse_contents(None)
    with pytest.raises(AttributeError):
        host._parse_contents([None, 0, 1.5])


def test_recursion_limit_gives_a_fallback_entry(host):
    depth = 3 * sys.getrecursionlimit()
    node = Node("leaf", contents=["x"])
    for _ in range(depth):
        node = Node("d", contents=[node])
    result = host._parse_contents([node])
    levels = 0
    while True:
        [(name, (wrapper, children))] = result[0].items()
        levels += 1
        if not children:
            break
        result = children
    assert name == "d" and 1 < levels < sys.getrecursionlimit()


def run_python(*parts):
    code = "\n".join(textwrap.dedent(part) for part in parts)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return done.stdout


DEPTH_OF = """
    def depth_of(result):
        levels = 0
        while True:
            [(name, (wrapper, children))] = result[0].items()
            levels += 1
            if not children:
                return levels
            result = children
"""


def test_deep_nesting_does_not_crash():
    out = run_python(
        DEPTH_OF,
        """
        import sys
        sys.setrecursionlimit(10**6)
        from veltra_reactpy.vdom_host import VeltraVdomHost

        class Node:
            __slots__ = ("name", "attrs", "contents")
            def __init__(self, contents):
                self.name, self.attrs, self.contents = "d", {}, contents

        node = Node(["x"])
        for _ in range(200_000):
            node = Node([node])
        print(depth_of(VeltraVdomHost()._parse_contents([node])))

        class Override(VeltraVdomHost):
            def _parse_contents(self, contents):
                return super()._parse_contents(contents)

        print(depth_of(Override()._parse_contents([node])))
    """,
    )
    plain, overridden = map(int, out.split())
    assert 1000 < plain < 200_000 and 100 < overridden < 200_000


def test_deep_page_does_not_crash():
    out = run_python(
        DEPTH_OF,
        """
        import sys
        sys.setrecursionlimit(10**6)
        from veltra_reactpy.vdom_host import VeltraVdomHost

        class Host(VeltraVdomHost):
            def _create_component(self, contents_list):
                return contents_list

        depth = 200_000
        page = "<html><head></head><body>" + "<div>" * depth + "x" + "</div>" * depth + "</body></html>"
        print(depth_of(Host()._parse_body(page)))
    """,
    )
    assert 1000 < int(out) < 200_000


# ---- references ----

PAGE = "<html><head><!--c--><title>T</title></head><body><p class='a b'>x<br>y</p>\n<ul><li>1</li></ul></body></html>"
ODD = [Node("p", contents=["x", Node("q", contents=[5])]), NoContents(), ContentsRaises(), "tail"]


def call_failing(function, *args):
    try:
        function(*args)
    except Exception:
        pass


@pytest.mark.parametrize(
    "work",
    [
        lambda h: h._parse_contents(soup_of(PAGE).contents),
        lambda h: h._parse_contents(ODD),
        lambda h: call_failing(h._parse_contents, [Node("p", contents=[5]), 5]),
        lambda h: call_failing(h._parse_contents, [Truth(ValueError())]),
        lambda h: h._parse_head(PAGE),
        lambda h: h._parse_body(PAGE),
        lambda h: h._parse_text(PAGE),
        lambda h: h._parse_body("<head></head><p>no body</p>x"),
        lambda h: h._parse_head("<p>no head</p>"),
        lambda h: call_failing(h._parse_text, 5),
    ],
)
def test_no_reference_leaks(capsys, work):
    host = Host()

    def once():
        work(host)
        host.log.clear()
        capsys.readouterr()

    # Beautiful Soup's search for a part the page lacks fills the interpreter's
    # free lists and caches over the first thousand calls or so.
    assert_no_leak(once, warmups=2000)


@pytest.mark.parametrize("dunder", ["__bool__", "__ne__", "__eq__"])
def test_the_skip_test_asks_a_tag_whose_truth_or_comparison_is_changed(monkeypatch, dunder):
    # Patched on bs4's Tag itself: the walk must ask the patched method.
    calls = []
    original = getattr(bs4.element.Tag, dunder)

    def patched(self, *args):
        calls.append(self.name)
        return False if dunder != "__eq__" else original(self, *args)

    contents = bs4.BeautifulSoup("<body><p>x</p><br></body>", "html.parser").body.contents
    monkeypatch.setattr(bs4.element.Tag, dunder, patched)
    result = VeltraVdomHost()._parse_contents(contents)
    assert calls == ["p", "br"]
    if dunder == "__eq__":
        assert [list(entry) for entry in result] == [["p"], ["br"]]
    else:
        assert result == []


class LongWhenEmpty(str):
    def __len__(self):
        return 1


class AlwaysFalse(str):
    def __bool__(self):
        return False


class NeverDiffers(str):
    def __ne__(self, other):
        return False


class AlwaysDiffers(str):
    def __ne__(self, other):
        return True


class EqualToAll(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


@pytest.mark.parametrize("kind", [str, LongWhenEmpty, AlwaysFalse, NeverDiffers, AlwaysDiffers, EqualToAll])
def test_the_skip_test_of_texts_is_the_interpreter_s(host, kind):
    # Texts whose truth or comparison is not str's own are asked; the rest are
    # read from their characters. Either way: `i and i != "\n"`.
    items = [kind(text) for text in ("", "\n", "x", " \n", "\n\n")]
    kept = [i for i in items if i and i != "\n"]
    assert [id(i) for i in host._parse_contents(items)] == [id(i) for i in kept]


def test_tag_subclass_with_its_own_truth_is_asked():
    class Falsy(bs4.element.Tag):
        def __bool__(self):
            return False

    soup = bs4.BeautifulSoup("<body><p>x</p></body>", "html.parser")
    p = soup.body.p
    p.__class__ = Falsy
    assert VeltraVdomHost()._parse_contents([p, soup.new_tag("br")]) == [{"br": [{"attrs": {}}, []]}]


# ---- lone line feeds: kept where the browser renders them ----


def line_feeds(contents_list):
    """The "\\n" text entries of a content list, at any depth."""
    found = []
    for item in contents_list:
        if isinstance(item, str):
            if item == "\n":
                found.append(item)
        else:
            [(_, (_, children))] = item.items()
            found.extend(line_feeds(children))
    return found


@pytest.mark.parametrize(
    "body, kept",
    [
        # inside pre, textarea and listing, at any depth
        ("<pre><span>x = 1</span>\n<span>y = 2</span></pre>", 1),
        ("<pre><code><span><b>a</b>\n<b>b</b></span></code></pre>", 1),
        ("<pre><code><span>\n</span></code></pre>", 1),
        ("<pre>\n<code>a</code>\n</pre>", 2),  # the leading one too: the builder drops it
        ("<listing><b>a</b>\n<b>b</b></listing>", 1),
        ("<textarea><b>a</b>\n</textarea>", 1),
        # between inline content, also through inline parents
        ("<p><b>bold</b>\n<i>italic</i></p>", 1),
        ("<p><a><b>x</b>\n</a>y</p>", 1),
        ("<li><a>git-status(1)</a>\n<a>git-rm(1)</a></li>", 1),
        # between blocks, beside a block or a line break, first or last in a block
        ("<div><p>a</p>\n<p>b</p></div>", 0),
        ("<div><b>a</b>\n<p>b</p></div>", 0),
        ("<p>a<br>\n<b>b</b></p>", 0),
        ("<p>\n<b>a</b>\n</p>", 0),
        ("<p><span>\n<b>a</b></span></p>", 0),
        # around table rows, first and last in a list; between two list items,
        # which a stylesheet may lay out inline, it is kept
        ("<table><tr><td>1</td></tr>\n<tr><td>2</td></tr></table>", 0),
        ("<ul>\n<li>a</li>\n<li>b</li>\n</ul>", 1),
        ("<ul>\n<li>a</li>\n<p>b</p>\n</ul>", 0),
        ("<select><option>a</option>\n<option>b</option></select>", 0),
    ],
)
def test_line_feed_rule(host, body, kept):
    soup = soup_of(f"<html><head><title>T</title>\n<meta charset=utf-8>\n</head><body>{body}</body></html>")
    found = line_feeds(host._parse_contents(soup.body.contents))
    assert len(found) == kept
    # the parse tree's own objects, as every text entry
    nodes = soup.body.find_all(string="\n")
    assert all(any(f is n for n in nodes) for f in found)
    assert line_feeds(host._parse_contents(soup.head.contents)) == []


@pytest.mark.parametrize("item", ["\n", NavigableString("\n"), type("Text", (str,), {})("\n")])
def test_line_feed_outside_a_parse_tree_is_dropped(host, item):
    assert host._parse_contents(["a", item, "b"]) == ["a", "b"]


def test_line_feed_rule_reads_only_the_tree_links(host):
    """A Tag searches its subtree for any attribute it lacks: the rule must not ask."""
    soup = soup_of("<p><b>x</b>\n<i>y</i></p>")
    searched = []
    find = bs4.Tag.find

    def spy(self, *args, **kwargs):
        searched.append(args)
        return find(self, *args, **kwargs)

    bs4.Tag.find = spy
    try:
        host._parse_contents(soup.contents)
    finally:
        bs4.Tag.find = find
    assert searched == []


@pytest.mark.parametrize("link", ["parent", "previous_sibling", "next_sibling", "name"])
def test_line_feed_rule_follows_the_classes_of_the_nodes(host, link):
    # The rule reads a node's links from its instance dict only while its
    # class's lookup would find them there: here a property of the class
    # answers None (the text's links) or "div" (its sibling's name), and the
    # line feed between inline elements becomes one beside a block.
    soup = soup_of("<p><b>x</b>\n<i>y</i></p>")
    text = soup.p.contents[1]
    assert len(line_feeds(host._parse_contents(soup.contents))) == 1
    node = soup.p.b if link == "name" else text
    changed = type("Changed", (type(node),), {link: property(lambda self: "div" if link == "name" else None)})
    node.__class__ = changed
    assert line_feeds(host._parse_contents(soup.contents)) == []


class CountingNode:
    """A parse-tree node that counts the reads of its `parent`."""

    parent_reads = 0

    def __getattribute__(self, name):
        if name == "parent":
            CountingNode.parent_reads += 1
        return object.__getattribute__(self, name)


class CountingText(str):
    __getattribute__ = CountingNode.__getattribute__


def nested_divs(depth, innermost="div"):
    """`depth` nested elements, a line feed first and last in each."""
    outer = None
    root = None
    for level in range(depth):
        element = CountingNode()
        element.name, element.attrs, element.parent = innermost if level == depth - 1 else "div", {}, outer
        element.previous_sibling = element.next_sibling = None
        element.contents = []
        if outer is not None:
            outer.contents[1:1] = [element]
        else:
            root = element
        for _ in range(2):
            text = CountingText("\n")
            text.parent = element
            element.contents.append(text)
        outer = element
    for element_ in iter_elements(root):
        first, *middle, last = element_.contents
        first.previous_sibling, first.next_sibling = None, middle[0] if middle else last
        last.previous_sibling, last.next_sibling = middle[0] if middle else first, None
        for child in middle:
            child.previous_sibling, child.next_sibling = first, last
    return root


def iter_elements(root):
    while root is not None:
        yield root
        root = next((c for c in root.contents if isinstance(c, CountingNode)), None)


@pytest.mark.native_only  # the twin climbs from every line feed's parent
@pytest.mark.parametrize("innermost, kept_inside", [("div", 0), ("pre", 2)])
def test_inside_pre_is_read_once_per_level(host, innermost, kept_inside):
    # Whether a line feed lies inside a pre is worked out from the elements
    # being walked: the ancestors' links are read a few times per level, not
    # once per level above each line feed (a page nested n deep read n²/2).
    depth = 600
    root = nested_divs(depth, innermost)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 4 * depth + 1000))
    try:
        CountingNode.parent_reads = 0
        walked = host._parse_contents([root])
    finally:
        sys.setrecursionlimit(limit)
    assert CountingNode.parent_reads < 10 * depth
    inner = walked
    for _ in range(depth):
        [(_, (_, inner))] = [e for e in inner if isinstance(e, dict)][0].items()
    assert len(inner) == kept_inside
