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
from reactpy import html, vdom


class BaselineHost:
    def _parse_body(self, html_text):
        soup = BeautifulSoup(html_text, "html.parser")
        for comment in soup.find_all(string=lambda text: isinstance(text, Comment)):
            kept_line_feed = text_after_leading_comment(comment)
            comment.extract()
            if kept_line_feed is not None:
                kept_line_feed.insert_before(NavigableString(""))
        body_html = self._create_component(self._parse_contents(soup.body.contents))
        return body_html

    def _parse_contents(self, contents):
        contents_list = []
        context = [None, False]
        for i in contents:
            if not i:
                continue
            if not i != "\n" and not (isinstance(i, str) and type(i) is not str and line_feed_shows(i, context)):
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
            with open(css, encoding="utf-8") as f:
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
                    test2_list.append(build_element(self._argument_list(key, value)))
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
                    test2_list.append(source_text(self._argument_list(key, value)))
            except Exception:
                pass
        return test2_list

    def _argument_list(self, key, value):
        name, space, children_space = foreign_name(key, SPACE[0])
        attrs_list = [x for x in (value[0].get("attrs"), value[0].get("string")) if x]
        bare = not attrs_list
        attrs_list = self._find_lists(attrs_list)
        # The "" that stands in for missing attributes.
        stand_in = bare and type(attrs_list[0]) is str and attrs_list[0] == ""
        is_textarea = space == "html" and type(name) is str and name == "textarea"
        textarea_value = None
        if value[1]:
            saved, SPACE[0] = SPACE[0], children_space
            try:
                built = self._create_contents_list_component(value[1])
            finally:
                SPACE[0] = saved
            if space == "html" and isinstance(name, str) and name in LEADING_LINE_FEED:
                built = without_leading_line_feed(built)
            if is_textarea:
                textarea_value = "".join(c for c in built if isinstance(c, str)) if type(built) is list else ""
            attrs_list.append(built)
        elif is_textarea:
            textarea_value = ""
        return Arguments(attrs_list, stand_in, name, space, textarea_value)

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


class Arguments:
    def __init__(self, items, stand_in, name, space, textarea_value):
        self.items, self.stand_in, self.name, self.space, self.textarea_value = (
            items,
            stand_in,
            name,
            space,
            textarea_value,
        )


def without_leading_line_feed(built):
    # The browser's parser drops the line feed right after <pre>.
    if type(built) is not list or not built or not isinstance(built[0], str) or not built[0].startswith("\n"):
        return built
    if leading_line_feed_shows(built[0]):
        return built
    return built[1:] if len(built[0]) == 1 else [built[0][1:], *built[1:]]


MISSING = object()


class ElementCall:
    def __init__(self, args, raise_missing):
        self.name = f"{args.name}"
        self.attribute = self.name
        if type(self.name) is str and keyword.iskeyword(self.name):
            self.attribute = self.name + "_"
        self.constructor = getattr(html, self.attribute, MISSING)
        self.generic = False
        if self.constructor is MISSING:
            if isinstance(self.name, str) and is_element_name(self.name):
                self.generic = True
            elif raise_missing:
                getattr(html, self.attribute)
        items = list(args.items)
        mended = None
        if items and isinstance(items[0], dict):
            mended = mended_attributes(items[0], self.name, args.space, args.textarea_value)
        elif args.stand_in and args.textarea_value is not None:
            mended = {"value": args.textarea_value}
        if mended is not None:
            items[0] = mended
        self.items = items

    def make(self, items):
        return vdom(self.name, *items) if self.generic else self.constructor(*items)


def build_element(args):
    call = ElementCall(args, True)
    try:
        return call.make(call.items)
    except Exception:
        # Void elements refuse the stand-in as a child, and script takes at
        # most one child: build such an element without it.
        if not args.stand_in or not call.items:
            raise
        return call.make(call.items[1:])


# Faithful pages (the native line_feeds.cpp, element_names.cpp and attribute_mends.cpp): the same tables and rules.

PREFORMATTED = frozenset(["pre", "textarea", "listing", "plaintext", "xmp"])
BLOCK_LEVEL = frozenset(
    """address article aside blockquote body br caption center col colgroup dd details dialog
    dir div dl dt fieldset figcaption figure footer form frame frameset h1 h2 h3 h4 h5 h6 head header hgroup hr
    html legend li listing main menu nav ol optgroup option p plaintext pre search section summary table tbody td
    tfoot th thead tr ul xmp""".split()
)
NO_TEXT_PARENTS = frozenset("head html table tbody thead tfoot tr colgroup select datalist optgroup frameset".split())
LEADING_LINE_FEED = frozenset(["pre", "textarea", "listing"])
DOCUMENT_PARTS = frozenset(["body", "head", "html"])
SVG_ELEMENTS = {
    n.lower(): n
    for n in """altGlyph altGlyphDef altGlyphItem animateColor animateMotion
    animateTransform clipPath feBlend feColorMatrix feComponentTransfer feComposite feConvolveMatrix
    feDiffuseLighting feDisplacementMap feDistantLight feDropShadow feFlood feFuncA feFuncB feFuncG feFuncR
    feGaussianBlur feImage feMerge feMergeNode feMorphology feOffset fePointLight feSpecularLighting feSpotLight
    feTile feTurbulence foreignObject glyphRef linearGradient radialGradient textPath""".split()
}
SVG_ATTRIBUTES = {
    n.lower(): n
    for n in """attributeName attributeType baseFrequency baseProfile calcMode
    clipPathUnits diffuseConstant edgeMode filterUnits glyphRef gradientTransform gradientUnits kernelMatrix
    kernelUnitLength keyPoints keySplines keyTimes lengthAdjust limitingConeAngle markerHeight markerUnits
    markerWidth maskContentUnits maskUnits numOctaves pathLength patternContentUnits patternTransform patternUnits
    pointsAtX pointsAtY pointsAtZ preserveAlpha preserveAspectRatio primitiveUnits refX refY repeatCount repeatDur
    requiredExtensions requiredFeatures specularConstant specularExponent spreadMethod startOffset stdDeviation
    stitchTiles surfaceScale systemLanguage tableValues targetX targetY textLength viewBox viewTarget
    xChannelSelector yChannelSelector zoomAndPan""".split()
}
MATH_ATTRIBUTES = {"definitionurl": "definitionURL"}
BOOLEAN_ATTRIBUTES = frozenset(
    """allowfullscreen async autofocus autoplay checked controls default defer disabled
    formnovalidate hidden inert ismap itemscope loop multiple muted nomodule novalidate open playsinline readonly
    required reversed selected shadowrootclonable shadowrootdelegatesfocus shadowrootserializable""".split()
)
AS_WRITTEN = frozenset(
    """spellcheck translate draggable autocorrect compact declare credentialless incremental webkitdirectory
    hspace vspace span size cols rows min max low high optimum""".split()
)
AS_WRITTEN_ON = frozenset(
    [("li", "value"), ("ol", "start"), ("select", "value"), ("meter", "value"), ("progress", "value")]
)
STATE_ATTRIBUTES = {("input", "checked"): "defaultChecked", ("option", "selected"): "defaultSelected"}

# The space the children being built are in: "html", "svg" or "math".
SPACE = ["html"]


def texts_as_in_dom(element):
    return getattr(type(element), "texts_as_in_dom", None) is True


def leading_line_feed_shows(text):
    if type(text) is str or not isinstance(text, str):
        return False
    parent = getattr(text, "parent", None)
    return (parent is not None and texts_as_in_dom(parent)) or getattr(text, "previous_sibling", None) is not None


def text_after_leading_comment(comment):
    parent = getattr(comment, "parent", None)
    if parent is None or texts_as_in_dom(parent) or getattr(comment, "previous_sibling", None) is not None:
        return None
    if getattr(parent, "name", None) not in LEADING_LINE_FEED:
        return None
    after = getattr(comment, "next_sibling", None)
    return after if isinstance(after, str) and after.startswith("\n") else None


def line_feed_shows(text, context):
    """`context` holds the parent of the texts of one walked sequence and
    whether it has a pre, textarea or listing above it."""
    parent = getattr(text, "parent", None)
    if parent is None:
        return False
    if texts_as_in_dom(parent):
        return True
    if list_item_beside(text, "previous_sibling") and list_item_beside(text, "next_sibling"):
        return True
    if inline_beside(text, "previous_sibling") and inline_beside(text, "next_sibling"):
        name = getattr(parent, "name", None)
        if not (isinstance(name, str) and name in NO_TEXT_PARENTS):
            return True
    if parent is not context[0]:
        context[1] = False
        at = parent
        while at is not None and not context[1]:
            name = getattr(at, "name", None)
            if isinstance(name, str) and name in DOCUMENT_PARTS:
                break  # nothing above body is preformatted
            context[1] = isinstance(name, str) and name in PREFORMATTED
            at = getattr(at, "parent", None)
        context[0] = parent
    return context[1]


def list_item_beside(node, side):
    sibling = getattr(node, side, None)
    return sibling is not None and not isinstance(sibling, str) and getattr(sibling, "name", None) == "li"


def inline_beside(node, side):
    while True:
        sibling = getattr(node, side, None)
        if sibling is not None:
            if isinstance(sibling, str):
                return True
            name = getattr(sibling, "name", None)
            return name is not None and not (isinstance(name, str) and name in BLOCK_LEVEL)
        parent = getattr(node, "parent", None)
        if parent is None:
            return False
        name = getattr(parent, "name", None)
        if not isinstance(name, str) or name in BLOCK_LEVEL:
            return False
        node = parent


def foreign_name(tag, parent):
    if not isinstance(tag, str):
        return tag, parent, parent
    if parent == "svg":
        fixed = SVG_ELEMENTS.get(tag)
        if fixed is None:
            return tag, "svg", "svg"
        return fixed, "svg", "html" if fixed == "foreignObject" else "svg"
    if tag == "svg":
        return tag, "svg", "svg"
    if parent == "html" and tag == "math":
        return tag, "math", "math"
    return tag, parent, parent


def is_element_name(name):
    if not name:
        return False
    first, rest = name[0], name[1:]
    if first.isascii() and first.isalpha():
        return not any(c in "\t\n\f\r />\x00" for c in rest)
    if not (first in ":_" or ord(first) >= 0x80):
        return False
    return all(ord(c) >= 0x80 or (c.isascii() and (c.isalnum() or c in "-._:")) for c in rest)


def folded(value):
    return value.lower() if value.isascii() else None


KEEP, DROP, RENAME, TO_TRUE, STATE = range(5)


def as_attribute(key):
    """The name the client sets as the attribute `key`, as written."""
    return "".join(c.upper() if "a" <= c <= "z" and (i == 0 or key[i - 1] == "_") else c for i, c in enumerate(key))


def decide(key, value, tag, space):
    if type(key) is not str:
        return KEEP, None
    if len(key) > 2 and key.startswith("on"):
        return DROP, None  # an inline handler
    if space != "html":
        fixed = (SVG_ATTRIBUTES if space == "svg" else MATH_ATTRIBUTES).get(key)
        return (KEEP, None) if fixed is None else (RENAME, fixed)
    if "_" in key:
        return RENAME, as_attribute(key)
    if key in BOOLEAN_ATTRIBUTES:
        state = STATE_ATTRIBUTES.get((tag, key))
        if state is not None:
            return STATE, state
        if isinstance(value, str) and (value == "" or folded(value) == key):
            return TO_TRUE, None
        return KEEP, None
    if key in AS_WRITTEN or (tag, key) in AS_WRITTEN_ON:
        return RENAME, as_attribute(key)
    return KEEP, None


def mended_attributes(attrs, name, space, textarea_value):
    decisions = [(k, v, decide(k, v, name, space)) for k, v in dict.items(attrs)]
    if textarea_value is None and not dict.__contains__(attrs, "key") and all(d[0] == KEEP for _, _, d in decisions):
        return None
    copy = {}
    for k, v, (mend, new_name) in decisions:
        if mend == KEEP:
            copy[k] = v
        elif mend == RENAME:
            copy[new_name] = v
        elif mend == TO_TRUE:
            copy[k] = True
        elif mend == STATE:
            copy[new_name] = True if isinstance(v, str) else bool(v)
    if textarea_value is not None:
        copy["value"] = textarea_value
    return copy


# Source text: each value written as a Python expression that evaluates equal
# to it, ReactPy elements as calls of their constructors where such a call
# makes exactly that element.

KEYWORDS = frozenset(keyword.kwlist)


def is_plain_name(text):
    return text.isascii() and text.isidentifier() and text not in KEYWORDS


class ConstructorFacts:
    """What ReactPy's constructors do, found out once on sample arguments."""

    def __init__(self):
        import reactpy.html as module
        from reactpy.core.vdom import vdom

        self.plain, self.childless, self.rejects_bare, self.rejects_before_text = {}, set(), set(), set()
        samples = [
            lambda: ({"title": "x"},),
            lambda: ({"title": "x", "key": "k"},),
            lambda: (["x"],),
            lambda: ({"title": "x", "key": "k"}, ["x", "y"]),
        ]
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


facts = None


def known():
    global facts
    if facts is None:
        facts = ConstructorFacts()
    return facts


def source_text(args):
    call = ElementCall(args, False)
    attribute = str.__str__(call.attribute)
    items = call.items
    if args.stand_in and items and not call.generic and rejects_stand_in(attribute, items[1:]):
        items = items[1:]
    if call.generic:
        return f"vdom({str.__repr__(call.name)}" + "".join(", " + source_of(a) for a in items) + ")"
    if is_plain_name(attribute):
        head = f"html.{attribute}("
    else:
        head = f"getattr(html, {str.__repr__(attribute)})("
    return head + ", ".join(source_of(a) for a in items) + ")"


def rejects_stand_in(tag, rest):
    k = known()
    children = rest[0] if len(rest) == 1 and type(rest[0]) is list else None
    if len(rest) > 1 or (len(rest) == 1 and children is None):
        return False
    if not children:
        return tag in k.rejects_bare
    return len(children) == 1 and isinstance(children[0], str) and tag in k.rejects_before_text


# The lists and dicts being written: one met inside itself is written as
# repr writes it, [...] or {...}.
WRITING = set()


def source_of(x):
    if isinstance(x, str):
        return str.__repr__(x)
    if x is None or x is True or x is False:
        return repr(x)
    if isinstance(x, (dict, list)):
        if id(x) in WRITING:
            return "{...}" if isinstance(x, dict) else "[...]"
        WRITING.add(id(x))
        try:
            return container_source(x)
        finally:
            WRITING.discard(id(x))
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


def container_source(x):
    if isinstance(x, list):
        return "[" + ", ".join(source_of(i) for i in x) + "]"
    if type(x) is dict:
        element = element_source(x)
        if element is not None:
            return element
    return mapping_source(x)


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
    attributes, children, key = e.get("attributes"), e.get("children"), e.get("key")
    if len(e) != 1 + (attributes is not None) + (children is not None) + (key is not None):
        return None
    if attributes is not None:
        if type(attributes) is not dict or not attributes or "key" in attributes or "tagName" in attributes:
            return None
        if any(callable(v) for v in attributes.values()):
            return None
    if children is not None and (type(children) is not list or not children):
        return None
    if children is not None and tag in k.childless:
        name = None  # html's constructor refuses them; vdom() makes the same element
    parts = []
    if attributes is not None:
        parts.append(mapping_source(attributes, ("key", key) if key is not None else None))
    elif key is not None:
        parts.append(mapping_source({}, ("key", key)))
    if children is not None:
        parts.append("[" + ", ".join(source_of(c) for c in children) + "]")
    if name is None:
        return f"vdom({str.__repr__(tag)}" + "".join(", " + p for p in parts) + ")"
    return f"html.{name}(" + ", ".join(parts) + ")"
