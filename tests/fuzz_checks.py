"""What the fuzzer (tools/fuzz.py) checks on every input, kept here so the
regression test replays saved inputs without the fuzzer.

Two targets:
- "page": the bytes are page text. `_parse_head`, `_parse_body` with a render
  through ReactPy's Layout, `_parse_text` and `_css`; each entry's source text
  evaluates, with `html` bound to ReactPy's, equal to the builder's element.
- "values": the bytes describe nested Python values (lists, dicts, strs, str
  subclasses, numbers, None, self-containing containers, parse-node stand-ins,
  objects whose truth, comparison or attribute reads raise), given to
  `_parse_contents`, `_find_lists` and the builders.
Everything may fail only with the exceptions the methods let through; anything
else (SystemError, an assertion here, a crash) is a finding.
"""

from __future__ import annotations

import warnings

import bs4
import reactpy
import reactpy.core.vdom
from method_cases import Boom, RaisingAttributes, RaisingBool, RaisingEq, quiet, render

from veltra_reactpy.vdom_host import VeltraVdomHost

HOST = VeltraVdomHost()


class Finding(AssertionError):
    pass


def allowed(error, kinds, what):
    if not isinstance(error, kinds):
        raise Finding(f"{what}: {type(error).__name__}: {error}") from error


# ------------------------------------------------------------ source text

# Where source text is evaluated: ReactPy's `html` and `vdom`, nothing else.
SOURCE_GLOBALS = {"html": reactpy.html, "vdom": reactpy.core.vdom.vdom, "__builtins__": {}}


def check_round_trip(entries):
    """Every entry's source text evaluates equal to what the builder makes."""
    for entry in entries:
        if isinstance(entry, str):
            continue
        try:
            built = HOST._create_contents_list_component([entry])
            source = HOST._create_contents_list_component_file([entry])
        except RecursionError:
            continue  # an entry nested past the limit: nothing to compare
        if not source:
            continue  # the entry could not be read (the builder drops it too)
        [text] = source
        # A tag that is no identifier is written getattr(html, 'tag')(...), one
        # that html has no constructor for vdom('tag', ...).
        if not isinstance(text, str) or not text.startswith(("html.", "getattr(html, ", "vdom(")):
            raise Finding(f"source text {text!r}")
        if not built:
            continue  # no element to compare: the constructor refused the arguments
        try:
            value = eval(text, SOURCE_GLOBALS)
        except RecursionError:
            continue  # parsing a deeply nested expression has its own limit
        except Exception as error:
            raise Finding(f"source text does not evaluate: {type(error).__name__}: {error}: {text[:300]!r}")
        if value != built[0]:
            raise Finding(f"source text evaluates to {value!r}, the builder made {built[0]!r}: {text[:300]!r}")


# ------------------------------------------------------------------ pages

# A missing head or body: reading `contents` of None.
PAGE_ERRORS = (AttributeError,)


def soup_error(markup):
    """What Beautiful Soup itself raises for the markup (the methods pass it on), or None."""
    try:
        bs4.BeautifulSoup(markup, "html.parser")
    except Exception as error:
        return type(error)
    return None


def check_page(data: bytes):
    text = data.decode("utf-8", "surrogateescape")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # Beautiful Soup's hints about odd markup
        for markup in (text, data):
            refused = soup_error(markup)
            errors = PAGE_ERRORS + ((refused,) if refused else ())
            try:
                head = HOST._parse_head(markup)
            except Exception as error:
                allowed(error, errors, "_parse_head")
                head = None
            if head is not None:
                check_round_trip(head)
            try:
                body = HOST._parse_body(markup)
            except Exception as error:
                allowed(error, errors, "_parse_body")
            else:
                root = body().render()
                if root is None or root.get("tagName") != "div":
                    raise Finding(f"render gave {root!r}")
                render(body)
                soup = bs4.BeautifulSoup(markup, "html.parser")
                for comment in soup.find_all(string=lambda t: isinstance(t, bs4.Comment)):
                    comment.extract()
                if soup.body is not None:
                    check_round_trip(HOST._parse_contents(soup.body.contents))
            try:
                pair = quiet(HOST._parse_text, markup)
            except Exception as error:
                allowed(error, errors, "_parse_text")
            else:
                if type(pair) is not tuple or len(pair) != 2:
                    raise Finding(f"_parse_text gave {pair!r}")
        check_css(text)


def check_css(text):
    try:
        styles = VeltraVdomHost._css(text)
    except ValueError:
        return  # a piece without ":", or digits int() does not read
    except OSError:
        return  # text naming a file that cannot be read
    except UnicodeDecodeError:
        return
    if type(styles) is not dict:
        raise Finding(f"_css gave {styles!r}")


# ----------------------------------------------------------------- values


class Bytes:
    """Reads small numbers and texts off the fuzz input, zeros past its end."""

    def __init__(self, data: bytes):
        self.data = data
        self.pos = 0
        # One self-reference per value: a container holding itself twice makes
        # the walk and the build re-descend each copy after the recursion
        # guard fired, in time exponential in the recursion limit.
        self.cycles = 0

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def choice(self, options):
        return options[self.byte() % len(options)]

    def text(self):
        n = self.byte() % 12
        alphabet = [
            "a",
            "b",
            "\n",
            " ",
            "div",
            "p",
            "class",
            "\u00e9",
            "\udcff",
            "\x00",
            "'",
            '"',
            "\\",
            "(",
            "{",
            ":",
            ";",
            ",",
            "html",
            "br",
            "script",
            "key",
            "tagName",
            "1",
            "\u0662",
            "\u00b2",
        ]
        return "".join(self.choice(alphabet) for _ in range(n))


class Text(str):
    pass


class Node:
    def __init__(self, name, attrs, contents):
        self.name = name
        self.attrs = attrs
        self.contents = contents


class NameOnly:
    def __init__(self, name, attrs):
        self.name = name
        self.attrs = attrs


class RaisingItems(dict):
    def items(self):
        raise Boom("items")


TAGS = ["div", "p", "a", "br", "img", "script", "title", "meta", "span", "nosuch!", "class", "html", "", "b c"]


def make_value(b: Bytes, depth=0, into=None):
    """A random value; `into` is a container above it, to make cycles with."""
    kind = b.byte() % (17 if depth < 6 else 8)
    if kind == 0:
        return b.text()
    if kind == 1:
        return Text(b.text())
    if kind == 2:
        return b.choice([0, 1, -1, 2**70, 0.5, float("nan"), True])
    if kind == 3:
        return None
    if kind == 4:
        return b.choice([RaisingBool(), RaisingEq(), RaisingAttributes()])
    if kind == 5:
        return "\n"
    if kind == 6:
        if into is None or b.cycles:
            return []
        b.cycles += 1
        return into
    if kind == 7:
        return b.choice(TAGS)
    if kind in (8, 9, 10):
        items = []
        for _ in range(b.byte() % 5):
            items.append(make_value(b, depth + 1, items))
        return items if kind != 10 else tuple(items)
    if kind in (11, 12):
        mapping = {} if kind == 11 else RaisingItems()
        for _ in range(b.byte() % 4):
            key = b.choice(TAGS + ["attrs", "string"])
            mapping[key] = make_value(b, depth + 1, mapping)
        return mapping
    if kind == 13:
        return make_entry(b, depth + 1)
    if kind == 14:
        node = Node(b.choice(TAGS), make_attrs(b), None)
        node.contents = make_value(b, depth + 1, into)
        return node
    if kind == 15:
        return NameOnly(b.choice(TAGS + [None]), make_attrs(b))
    return [make_value(b, depth + 1, into) for _ in range(2)]


def make_attrs(b: Bytes):
    attrs = {}
    for _ in range(b.byte() % 3):
        attrs[b.choice(["id", "class", "style", "key", "tagName", "data-x", "on_click"])] = b.choice(
            [b.text(), [b.text(), b.text()], [], {"a": "b"}, 1, None]
        )
    return attrs


def make_entry(b: Bytes, depth=0):
    """A content-list entry, well formed more often than not."""
    if depth > 8 or b.byte() % 4 == 0:
        return b.text()
    wrapper = {"attrs": make_attrs(b)}
    if b.byte() % 5 == 0:
        wrapper["string"] = b.choice([b.text(), [b.text()], None])
    children = [make_entry(b, depth + 1) for _ in range(b.byte() % 3)]
    if b.byte() % 7 == 0:
        return {b.choice(TAGS): b.choice([[wrapper], [wrapper, children, 1], wrapper, None])}
    return {b.choice(TAGS): [wrapper, children]}


# What each method may let through for such values.
WALKER_ERRORS = (Boom, AttributeError, TypeError, RecursionError)
FLATTEN_ERRORS = (RecursionError, RuntimeError, Boom)
BUILDER_ERRORS = (TypeError, Boom)


def check_values(data: bytes):
    b = Bytes(data)
    value = make_value(b)
    entries = [make_entry(b) for _ in range(b.byte() % 4)]
    for contents in (value, [value], entries):
        try:
            HOST._parse_contents(contents)
        except Exception as error:
            allowed(error, WALKER_ERRORS, "_parse_contents")
        try:
            HOST._find_lists(contents)
        except Exception as error:
            allowed(error, FLATTEN_ERRORS, "_find_lists")
        for method in (HOST._create_contents_list_component, HOST._create_contents_list_component_file):
            try:
                result = method(contents)
            except Exception as error:
                allowed(error, BUILDER_ERRORS, method.__name__)
            else:
                if type(result) is not list:
                    raise Finding(f"{method.__name__} gave {result!r}")
        try:
            quiet(HOST._create_component_file, contents)
        except Exception as error:
            allowed(error, BUILDER_ERRORS, "_create_component_file")
        try:
            HOST._create_component(contents)().render()
        except Exception as error:
            allowed(error, BUILDER_ERRORS, "render")
    check_round_trip(entries)


TARGETS = {"page": check_page, "values": check_values}
