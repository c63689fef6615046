"""The hot paths of VeltraVdomHost written the way a Python developer would.

For measurement only: the package never imports this. The methods reach each
other through `self` and the library names are module globals, looked up at
each use, exactly as in the native class, so the two sides do the same work.
"""

import keyword
import math
import os

from bs4 import BeautifulSoup, Comment
from bs4.element import NavigableString
from reactpy import component as comp
from reactpy import html


class BaselineHost:
    def _parse_body(self, html_text):
        soup = BeautifulSoup(html_text, "html.parser")
        for comment in soup.find_all(string=lambda text: isinstance(text, Comment)):
            comment.extract()
        body_html = self._create_component(self._parse_contents(soup.body.contents))
        return body_html

    def _parse_contents(self, contents):
        contents_list = []
        for i in contents:
            if not i or not i != "\n":
                continue
            try:
                if isinstance(i, str):
                    contents_list.append(i)
                else:
                    test_contents = i.contents
                    if test_contents:
                        child_list = self._parse_contents(test_contents)
                    else:
                        child_list = []
                    contents_list.append({i.name: [{"attrs": i.attrs}, child_list]})
            except Exception:
                contents_list.append({i.name: [{"attrs": i.attrs}, []]})
        return contents_list

    @staticmethod
    def _css(css):
        if os.path.isfile(css):
            with open(css, "r", encoding="utf-8") as f:
                css = f.read()
        styles = {}
        for line in css.strip().split(";"):
            if not line.strip():
                continue
            key, value = line.split(":", 1)
            key = key.strip()
            value = value.strip()
            if key == "font-family":
                styles[key] = [font.strip().strip('"') for font in value.split(",")]
            elif value.isdigit():
                styles[key] = int(value)
            else:
                styles[key] = value
        return styles

    def _create_component(self, contents_list):
        def create_component():
            return html.div(*self._create_contents_list_component(contents_list))

        return comp(create_component)

    def _create_contents_list_component(self, contents_list):
        test2_list = []
        for i in contents_list:
            if isinstance(i, str) or isinstance(i, NavigableString):
                test2_list.append(i)
            try:
                for key, value in i.items():
                    attrs_list, stand_in = self._argument_list(value)
                    test2_list.append(build_element(getattr(html, f"{key}"), attrs_list, stand_in))
            except Exception:
                pass
        return test2_list

    def _create_contents_list_component_file(self, contents_list):
        test2_list = []
        for i in contents_list:
            if isinstance(i, str) or isinstance(i, NavigableString):
                test2_list.append(i)
            try:
                for key, value in i.items():
                    attrs_list, stand_in = self._argument_list(value)
                    test2_list.append(source_text(f"{key}", attrs_list, stand_in))
            except Exception:
                pass
        return test2_list

    def _argument_list(self, value):
        attrs_list = [x for x in (value[0].get("attrs"), value[0].get("string")) if x]
        bare = not attrs_list
        attrs_list = self._find_lists(attrs_list)
        if value[1]:
            attrs_list.append(self._create_contents_list_component(value[1]))
        # The "" that stands in for missing attributes.
        return attrs_list, bare and type(attrs_list[0]) is str and attrs_list[0] == ""

    def _find_lists(self, data):
        lists_found = []
        if isinstance(data, list):
            if [i for i in data if not isinstance(i, str)]:
                for item in data:
                    lists_found.append(self._find_lists(item))
            else:
                lists_found.append(" ".join(data))
            return lists_found
        if isinstance(data, dict):
            for key, value in data.items():
                data.update({key: self._find_lists(value)})
            return data
        return data



def build_element(constructor, attrs_list, stand_in):
    args = list(attrs_list)
    if args and isinstance(args[0], dict) and "key" in args[0]:
        # ReactPy pops "key" from the mapping it gets: give it a copy.
        args[0] = dict(args[0])
    try:
        return constructor(*args)
    except Exception:
        # Void elements refuse the stand-in as a child, and script takes at
        # most one child: build such an element without it.
        if not stand_in:
            raise
        return constructor(*args[1:])


# Source text: each value written as a Python expression that evaluates equal
# to it, ReactPy elements as calls of their constructors where such a call
# makes exactly that element.

KEYWORDS = frozenset(keyword.kwlist)


def is_plain_name(text):
    return text.isascii() and text.isidentifier() and text not in KEYWORDS


class Knowledge:
    """What ReactPy's constructors do, found out once on sample arguments."""

    def __init__(self):
        import reactpy.html as module
        from reactpy.core.vdom import vdom

        self.plain, self.childless, self.rejects_bare, self.rejects_before_text = {}, set(), set(), set()
        samples = [lambda: ({"title": "x"},), lambda: ({"title": "x", "key": "k"},), lambda: (["x"],),
                   lambda: ({"title": "x", "key": "k"}, ["x", "y"])]
        for name in module.__all__:
            if type(name) is not str or not is_plain_name(name) or not hasattr(module, name):
                continue
            constructor = getattr(module, name)
            ok, bare = accepts(constructor)
            if not ok or type(bare) is not dict or len(bare) != 1 or type(bare.get("tagName")) is not str:
                continue
            tag = bare["tagName"]
            if not accepts(constructor, "")[0]:
                self.rejects_bare.add(name)
            takes_text = accepts(constructor, ["x"])[0]
            if takes_text and not accepts(constructor, "", ["x"])[0]:
                self.rejects_before_text.add(name)
            shapes = samples if takes_text else samples[:2]
            if not all(accepts(constructor, *make())[1] == vdom(tag, *make()) for make in shapes):
                continue
            if tag in self.plain and tag != name:
                continue
            self.plain[tag] = name
            if takes_text:
                self.childless.discard(tag)
            else:
                self.childless.add(tag)


def accepts(constructor, *args):
    try:
        return True, constructor(*args)
    except Exception:
        return False, None


knowledge = None


def known():
    global knowledge
    if knowledge is None:
        knowledge = Knowledge()
    return knowledge


def source_text(tag, attrs_list, stand_in):
    args = list(attrs_list)
    if stand_in and args and rejects_stand_in(tag, args[1:]):
        del args[0]
    if is_plain_name(tag):
        head = f"html.{tag}("
    else:
        head = f"getattr(html, {str.__repr__(tag)})("
    return head + ", ".join(source_of(a) for a in args) + ")"


def rejects_stand_in(tag, rest):
    k = known()
    children = rest[0] if len(rest) == 1 and type(rest[0]) is list else None
    if len(rest) > 1 or (len(rest) == 1 and children is None):
        return False
    if not children:
        return tag in k.rejects_bare
    return len(children) == 1 and isinstance(children[0], str) and tag in k.rejects_before_text


def source_of(x):
    if isinstance(x, str):
        return str.__repr__(x)
    if x is None or x is True or x is False:
        return repr(x)
    if isinstance(x, dict):
        if type(x) is dict:
            element = element_source(x)
            if element is not None:
                return element
        return mapping_source(x)
    if isinstance(x, list):
        return "[" + ", ".join(source_of(i) for i in x) + "]"
    if isinstance(x, tuple):
        if len(x) == 1:
            return f"({source_of(x[0])},)"
        return "(" + ", ".join(source_of(i) for i in x) + ")"
    if isinstance(x, int):
        return int.__repr__(x)
    if isinstance(x, float):
        if math.isnan(x):
            return "float('nan')"
        if math.isinf(x):
            return "1e999" if x > 0 else "-1e999"
        return float.__repr__(x)
    return repr(x)


def mapping_source(d, extra=None):
    pairs = [f"{source_of(k)}: {source_of(v)}" for k, v in dict.items(d)]
    if extra is not None:
        pairs.append(f"{source_of(extra[0])}: {source_of(extra[1])}")
    return "{" + ", ".join(pairs) + "}"


def element_source(e):
    tag = e.get("tagName")
    if type(tag) is not str:
        return None
    k = known()
    name = k.plain.get(tag)
    if name is None:
        return None
    attributes, children, key = e.get("attributes"), e.get("children"), e.get("key")
    if len(e) != 1 + (attributes is not None) + (children is not None) + (key is not None):
        return None
    if attributes is not None:
        if type(attributes) is not dict or not attributes or "key" in attributes or "tagName" in attributes:
            return None
        if any(callable(v) for v in attributes.values()):
            return None
    if children is not None and (type(children) is not list or not children or tag in k.childless):
        return None
    parts = []
    if attributes is not None:
        parts.append(mapping_source(attributes, ("key", key) if key is not None else None))
    elif key is not None:
        parts.append(mapping_source({}, ("key", key)))
    if children is not None:
        parts.append("[" + ", ".join(source_of(c) for c in children) + "]")
    return f"html.{name}(" + ", ".join(parts) + ")"
