"""Component building: attribute flattening, the element builder, the body
component with its render function, and source text."""

import asyncio
import inspect
import keyword
import math
import re
import subprocess
import sys
import textwrap
import types
import unittest.mock

import flask
import pytest
import reactpy
from bs4 import BeautifulSoup
from conftest import assert_no_leak, twin_class
from bs4.element import NavigableString
from reactpy.core.layout import Layout

import veltra_reactpy.vdom_host as vh
from veltra_reactpy.vdom_host import VeltraVdomHost

# Where source text is evaluated: ReactPy's `html` and `vdom`.
SOURCE_GLOBALS = {"html": reactpy.html, "vdom": reactpy.vdom}


def walk(contents):
    """Content list of parsed nodes, built the way the contents walker does."""
    out = []
    for node in contents:
        if not node or node == "\n":
            continue
        if isinstance(node, str):
            out.append(node)
            continue
        out.append({node.name: [{"attrs": node.attrs}, walk(node.contents) if node.contents else []]})
    return out


def parse(page):
    return walk(BeautifulSoup(page, "html.parser").contents)


def element(tag, attrs=None, children=None):
    return {tag: [{"attrs": {} if attrs is None else attrs}, [] if children is None else children]}


def chain(depth):
    """A content list of `depth` nested div elements, made without recursion."""
    inner = []
    for _ in range(depth):
        inner = [element("div", children=inner)]
    return inner


# Tests that take `host` run on the plain-Python twin too (conftest.py).
TWIN = True


@pytest.fixture
def host(request):
    return twin_class()() if request.param == "twin" else VeltraVdomHost()


class Recorder:
    """Stands in for `html`: every constructor records its arguments."""

    def __init__(self, *tags):
        self.calls = []
        for tag in tags:
            setattr(self, tag, self._constructor(tag))

    def _constructor(self, tag):
        def make(*args):
            self.calls.append((tag, args))
            return (tag, args)

        return make


# ---------------------------------------------------------------- _find_lists


@pytest.mark.parametrize(
    "data, expected",
    [
        (["a", "b"], ["a b"]),
        ([], [""]),
        (["a b"], ["a b"]),
        ([["a", "b"], "c"], [["a b"], "c"]),
        ([1, "x"], [1, "x"]),
        ([[], [[]]], [[""], [[""]]]),
        ([NavigableString("p"), "q"], ["p q"]),
    ],
)
def test_find_lists_rebuilds_lists(host, data, expected):
    before = repr(data)
    result = host._find_lists(data)
    assert result == expected and result is not data
    assert repr(data) == before  # lists are never changed
    if all(isinstance(x, str) for x in data):
        assert type(result[0]) is str
    else:
        assert all(r is d for r, d in zip(result, data) if isinstance(d, str))


@pytest.mark.parametrize(
    "data, error",
    [
        # isinstance() honours __class__: a mock made with spec=str is a text to
        # join, one made with spec=list a list to walk (it cannot be iterated).
        (lambda: [unittest.mock.Mock(spec=str), "a"], "sequence item 0: expected str instance, Mock found"),
        (lambda: unittest.mock.Mock(spec=list), "'Mock' object is not iterable"),
    ],
)
def test_find_lists_takes_the_kind_of_data_as_isinstance_does(host, data, error):
    with pytest.raises(TypeError, match=re.escape(error)):
        host._find_lists(data())


def test_find_lists_hashes_each_key_once_as_update_does(host):
    class Key(str):
        hashed = 0

        def __hash__(self):
            Key.hashed += 1
            return str.__hash__(self)

    data = {}
    dict.__setitem__(data, Key("id"), "main")
    dict.__setitem__(data, Key("class"), ["a", "b"])
    Key.hashed = 0
    assert host._find_lists(data) == {"id": "main", "class": ["a b"]}
    assert Key.hashed == 2


def test_find_lists_compares_keys_as_update_does(host):
    # A key of the mapping with the hash of "id" stands before it: storing the
    # value of "id" again compares the two, as update() does, even for a str value.
    class Colliding:
        compared = 0

        def __hash__(self):
            return hash("id")

        def __eq__(self, other):
            Colliding.compared += 1
            return False

    def compares(find_lists):
        data = {Colliding(): ["a"], "id": "main"}
        Colliding.compared = 0
        find_lists(data)
        return Colliding.compared

    def by_update(data):
        for key, value in data.items():
            data.update({key: value})

    # How many compares update() makes depends on where the hash seed puts the keys.
    assert compares(host._find_lists) == compares(by_update) >= 1


def test_find_lists_reads_every_item_s_class(host):
    # isinstance(i, str) reads each item's own __class__, one by one.
    class Posing:
        reads = 0

        @property
        def __class__(self):
            Posing.reads += 1
            return Posing

    assert host._find_lists([Posing(), Posing(), Posing()]) is not None
    assert Posing.reads == 3 * 3  # the scan, then isinstance(data, list) and (data, dict) in each nested call


def test_find_lists_takes_a_dict_posing_as_a_list_for_a_list(host):
    class Posing(dict):
        @property
        def __class__(self):
            return list

    assert host._find_lists(Posing(a=1, b=2)) == ["a b"]


@pytest.mark.parametrize("data", ["text", None, 7, 2.5, ("a", "b"), {"a", "b"}, b"x"])
def test_find_lists_returns_other_values_unchanged(host, data):
    assert host._find_lists(data) is data


def test_find_lists_flattens_mappings_in_place(host):
    mapping = {"class": ["a", "b"], "id": "main", "rel": []}
    text = "main"
    result = host._find_lists([mapping, text])
    assert result[0] is mapping and result[1] is text
    assert mapping == {"class": ["a b"], "id": "main", "rel": [""]}
    assert list(mapping) == ["class", "id", "rel"]
    empty = {}
    assert host._find_lists(empty) is empty and empty == {}


def test_find_lists_flattens_beautiful_soup_attributes(host):
    attrs = BeautifulSoup('<a class="x  y" rel="nofollow" id="i">t</a>', "html.parser").a.attrs
    assert host._find_lists([attrs]) == [attrs]
    assert attrs == {"class": ["x y"], "rel": ["nofollow"], "id": "i"}
    again = host._find_lists([attrs])
    assert again == [{"class": ["x y"], "rel": ["nofollow"], "id": "i"}]


def test_find_lists_calls_itself_through_the_instance_depth_first():
    seen = []

    class Host(VeltraVdomHost):
        def _find_lists(self, data):
            seen.append(data if isinstance(data, str) else type(data).__name__)
            return super()._find_lists(data)

    Host()._find_lists([{"class": ["a", "b"], "id": "x"}, "t"])
    assert seen == ["list", "dict", "list", "x", "t"]


def test_find_lists_method_replaced_after_use_is_called_for_every_value():
    # The nested calls skip their dispatch only while `self._find_lists` is
    # the native method itself; replacing it on the class later is seen.
    class Host(VeltraVdomHost):
        pass

    host = Host()
    assert host._find_lists([{"id": "x", "class": ["a", "b"]}]) == [{"id": "x", "class": ["a b"]}]
    seen = []

    def spy(self, data):
        seen.append(data)
        return VeltraVdomHost._find_lists(self, data)

    Host._find_lists = spy
    VeltraVdomHost._find_lists(host, [{"id": "x", "class": ["a", "b"]}])
    assert seen == [{"id": "x", "class": ["a b"]}, "x", ["a", "b"]]


def test_find_lists_goes_through_a_custom_attribute_lookup():
    asked = []

    class Host(VeltraVdomHost):
        def __getattribute__(self, name):
            asked.append(name)
            return super().__getattribute__(name)

    Host()._find_lists([{"id": "x"}, "t"])
    assert asked == ["_find_lists"] * 4


def test_find_lists_override_on_instance_is_used(host):
    host._find_lists = lambda data: "replaced"
    assert VeltraVdomHost._find_lists(host, [["a"], "b"]) == ["replaced", "replaced"]
    assert VeltraVdomHost._find_lists(host, {"k": ["a"]}) == {"k": "replaced"}


def test_find_lists_override_on_instance_made_during_the_call_is_used(host):
    # The instance gains `_find_lists` while a nested value is read (its
    # __class__ runs code): every later nested call goes through it.
    class Sets:
        @property
        def __class__(self):
            host._find_lists = lambda data: "replaced"
            return Sets

    host.other = 1  # the instance dict is there before the call
    data = [{"id": "x"}, [Sets()], "y", {"id": "z"}]
    assert VeltraVdomHost._find_lists(host, data) == [{"id": "x"}, ["replaced"], "replaced", "replaced"]


def test_find_lists_override_made_while_a_mapping_is_flattened_is_used(host):
    # The old list of "b" is freed once its flattened one is set, and its
    # item's finaliser gives the instance a `_find_lists`: "c" goes through it.
    class Text(str):
        def __del__(self):
            host._find_lists = lambda data: "replaced"

    host.other = 1  # the instance dict is there before the call
    mapping = {"a": "x", "b": [Text("t")], "c": "y"}
    assert host._find_lists(mapping) == {"a": "x", "b": ["t"], "c": "replaced"}


def test_find_lists_dict_subclass_goes_through_items_and_update(host):
    log = []

    class Attrs(dict):
        def items(self):
            log.append("items")
            return super().items()

        def update(self, other):
            log.append(("update", dict(other)))
            super().update(other)

    mapping = Attrs({"class": ["a", "b"], "id": "x"})
    assert host._find_lists(mapping) is mapping
    assert log == ["items", ("update", {"class": ["a b"]}), ("update", {"id": "x"})]
    assert mapping == {"class": ["a b"], "id": "x"}


def test_find_lists_instance_attribute_items_on_dict_subclass_is_used(host):
    class Attrs(dict):
        pass

    mapping = Attrs({"a": ["x", "y"]})
    mapping.items = lambda: [("a", ["p", "q"])]
    host._find_lists(mapping)
    assert mapping == {"a": ["p q"]}


def _patch_class_update(cls, base, mapping, log):
    cls.update = lambda self, other: (log.append(dict(other)), dict.update(self, other))


def _patch_base_items(cls, base, mapping, log):
    base.items = lambda self: (log.append("items"), dict.items(self))[1]


def _patch_instance_update(cls, base, mapping, log):
    mapping.update = lambda other: (log.append(dict(other)), dict.update(mapping, other))


def _patch_bases(cls, base, mapping, log):
    class Logging(dict):
        def items(self):
            log.append("items")
            return super().items()

    cls.__bases__ = (Logging,)


@pytest.mark.parametrize(
    "patch, expected_log",
    [
        (_patch_class_update, [{"a": ["x y"]}]),
        (_patch_base_items, ["items"]),
        (_patch_instance_update, [{"a": ["x y"]}]),
        (_patch_bases, ["items"]),
    ],
)
def test_find_lists_dict_subclass_changed_after_use_is_seen(host, patch, expected_log):
    # A dict subclass whose methods are dict's own is walked in place; once a
    # method is replaced (on the class, a base, the instance, or by new bases)
    # the next pass must call it.
    class Base(dict):
        pass

    class Attrs(Base):
        pass

    first = Attrs({"a": ["x", "y"]})
    first.get("a")  # a lookup through the class, as the parser makes on its mappings
    assert host._find_lists(first) is first and first == {"a": ["x y"]}
    log = []
    mapping = Attrs({"a": ["x", "y"]})
    patch(Attrs, Base, mapping, log)
    assert host._find_lists(mapping) is mapping and mapping == {"a": ["x y"]}
    assert log == expected_log


def test_find_lists_change_is_seen_when_the_class_gets_its_old_version_tag_back(host):
    # sys._clear_type_cache() restarts the interpreter's version tags: the
    # same lookups after each clear give the class the same tag again.
    class Attrs(dict):
        pass

    def tag_anew():
        sys._clear_type_cache()
        Attrs.get

    tag_anew()
    assert host._find_lists(Attrs({"a": ["x", "y"]})) == {"a": ["x y"]}
    log = []
    Attrs.items = lambda self: (log.append("items"), dict.items(self))[1]
    tag_anew()
    assert host._find_lists(Attrs({"a": ["x", "y"]})) == {"a": ["x y"]}
    assert log == ["items"]


class OwnIteration(list):
    def __iter__(self):
        return iter([1, "q"])


@pytest.mark.parametrize(
    "value, expected",
    [
        (["a", "b"], ["a b"]),
        ([["a"], "b"], [["a"], "b"]),
        (OwnIteration(["a", "b"]), [1, "q"]),
    ],
)
def test_find_lists_flattens_each_value_of_a_mapping(host, value, expected):
    mapping = {"k": value, "id": "x"}
    assert host._find_lists(mapping) is mapping and mapping == {"k": expected, "id": "x"}


def test_find_lists_list_subclass_iteration_is_used(host):
    class Items(list):
        def __iter__(self):
            return iter([1, "q"])

    assert host._find_lists(Items(["a", "b"])) == [1, "q"]


def test_find_lists_dict_changing_size_raises(monkeypatch):
    class Host(VeltraVdomHost):
        def _find_lists(self, data):
            if data == "grow":
                target["new"] = "value"
                return "grown"
            return super()._find_lists(data)

    target = {"a": ["x", "y"], "b": "grow", "c": ["p", "q"]}
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        Host()._find_lists(target)
    assert target["a"] == ["x y"] and target["b"] == "grown" and target["c"] == ["p", "q"]


def test_find_lists_failure_propagates_and_keeps_replaced_values():
    class Host(VeltraVdomHost):
        def _find_lists(self, data):
            if data == "bad":
                raise ValueError("no")
            return super()._find_lists(data)

    mapping = {"a": ["x", "y"], "b": "bad", "c": ["p", "q"]}
    with pytest.raises(ValueError, match="no"):
        Host()._find_lists(mapping)
    assert mapping == {"a": ["x y"], "b": "bad", "c": ["p", "q"]}


def test_find_lists_reports_bad_pairs_of_dict_subclass(host):
    class Pairs(dict):
        def items(self):
            return [("a", 1, 2)]

    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        host._find_lists(Pairs(a=1))


@pytest.mark.parametrize("kind", ["list", "dict"])
def test_find_lists_self_containing_data_raises_recursion_error(host, kind):
    if kind == "list":
        data = ["a"]
        data.append(data)
    else:
        data = {}
        data["self"] = data
    with pytest.raises(RecursionError):
        host._find_lists(data)


# ------------------------------------------------------------------ builder


@pytest.mark.parametrize(
    "page, shape, children",
    [
        ('<div id="main">t</div>', ("attrs", "children"), ["t"]),
        ('<div id="main"></div>', ("attrs",), None),
        ("<div>a<b>x</b></div>", ("", "children"), ["a", ("b", ("", ["x"]))]),
        ("<div></div>", ("",), None),
    ],
)
@pytest.mark.native_only
def test_builder_argument_shapes(host, monkeypatch, page, shape, children):
    recorder = Recorder("div", "b")
    monkeypatch.setattr(vh, "html", recorder)
    contents = parse(page)
    attrs = contents[0]["div"][0]["attrs"]
    [(tag, args)] = host._create_contents_list_component(contents)
    assert tag == "div" and len(args) == len(shape)
    for arg, kind in zip(args, shape):
        if kind == "attrs":
            assert arg is attrs
        elif kind == "":
            assert arg == "" and type(arg) is str
        else:
            assert arg == children


def test_builder_reads_an_element_entry_in_order(monkeypatch):
    log = []

    class Wrapper(dict):
        def get(self, key):
            log.append(("get", key))
            return super().get(key)

    class ElementList(list):
        def __getitem__(self, index):
            log.append(("item", index))
            return super().__getitem__(index)

    class Host(VeltraVdomHost):
        def __getattribute__(self, name):
            if name.startswith("_create"):
                log.append(("lookup", name))
            return super().__getattribute__(name)

        def _find_lists(self, data):
            if isinstance(data, list):
                log.append(("flatten", list(data)))
            return super()._find_lists(data)

    def div(*args):
        log.append(("div", args))
        return "built"

    monkeypatch.setattr(vh, "html", types.SimpleNamespace(div=div))
    entry = {"div": ElementList([Wrapper(attrs={"id": "i"}), ["t"]])}
    assert Host()._create_contents_list_component([entry]) == ["built"]
    assert log == [
        ("lookup", "_create_contents_list_component"),
        ("item", 0),
        ("get", "attrs"),
        ("item", 0),
        ("get", "string"),
        ("flatten", [{"id": "i"}]),
        ("item", 1),
        ("lookup", "_create_contents_list_component"),
        ("item", 1),
        ("div", ({"id": "i"}, ["t"])),
    ]


def test_builder_builds_real_elements(host):
    contents = parse('<div id="main" class="a b">hi<br><p>x</p><img src="q.png"></div>')
    built = host._create_contents_list_component(contents)
    assert built == [
        {
            "tagName": "div",
            "attributes": {"id": "main", "class": ["a b"]},
            "children": [
                "hi",
                {"tagName": "br"},
                {"tagName": "p", "children": ["", "x"]},
                {"tagName": "img", "attributes": {"src": "q.png"}},
            ],
        }
    ]
    assert contents[0]["div"][0]["attrs"]["class"] == ["a b"]  # flattened in place
    assert built[0]["children"][0] is contents[0]["div"][1][0]
    assert host._create_contents_list_component(contents) == built


def test_builder_keeps_text_entries_as_they_are(host):
    # isinstance(i, str) honours __class__: a mock made with spec=str is a text.
    texts = [NavigableString("a"), "b", NavigableString(" \n "), unittest.mock.Mock(spec=str)]
    built = host._create_contents_list_component(texts)
    assert built == texts and built is not texts
    assert all(x is y for x, y in zip(built, texts))
    assert host._create_contents_list_component([]) == []


@pytest.mark.parametrize("make", [tuple, iter, lambda items: (x for x in items)])
def test_builder_accepts_any_iterable(host, make):
    contents = [element("p", children=["x"]), "t"]
    assert host._create_contents_list_component(make(contents)) == host._create_contents_list_component(contents)


class Raising:
    def __getattr__(self, name):
        raise ValueError(name)


class RaisingItems:
    def items(self):
        raise LookupError("items")


class NoGet:
    pass


@pytest.mark.parametrize(
    "bad",
    [
        None,
        5,
        ["p", "q"],
        {"no such": [{"attrs": {}}, []]},  # no element can have this name
        {"div": []},
        {"div": [NoGet(), []]},
        {"div": [{"attrs": {}}, 5]},
        {"br": [{"attrs": {}}, ["x"]]},
        {1: [{"attrs": {}}, []]},
        Raising(),
        RaisingItems(),
        types.SimpleNamespace(items=lambda: [("div",)]),
    ],
    ids=repr,
)
def test_builder_leaves_out_entries_that_fail(host, bad):
    contents = [element("p", children=["before"]), bad, element("b", children=["after"])]
    built = host._create_contents_list_component(contents)
    assert built == [reactpy.html.p("", ["before"]), reactpy.html.b("", ["after"])]


def test_builder_leaves_out_children_that_fail(host):
    contents = [element("div", {"id": "x"}, ["a", element("no such"), None, element("i", children=["b"])])]
    assert host._create_contents_list_component(contents) == [
        reactpy.html.div({"id": "x"}, ["a", reactpy.html.i("", ["b"])])
    ]


def test_builder_leaves_out_child_whose_child_list_cannot_be_walked(host):
    contents = [element("div", children=[element("p", children=5)]), "t"]
    assert host._create_contents_list_component(contents) == [reactpy.html.div("", []), "t"]


def test_builder_keeps_earlier_pairs_of_a_failing_mapping(host):
    entry = {"i": [{"attrs": {}}, ["x"]], "no such": [{"attrs": {}}, []], "b": [{"attrs": {}}, ["y"]]}
    assert host._create_contents_list_component([entry]) == [reactpy.html.i("", ["x"])]


@pytest.mark.native_only
def test_builder_element_entry_with_string_part(host, monkeypatch):
    recorder = Recorder("p")
    monkeypatch.setattr(vh, "html", recorder)
    host._create_contents_list_component([{"p": [{"attrs": {}, "string": ["s", "t"]}, []]}])
    host._create_contents_list_component([{"p": [{"attrs": {"id": "i"}, "string": "s"}, ["c"]]}])
    assert recorder.calls == [("p", (["s t"],)), ("p", ({"id": "i"}, "s", ["c"]))]


def test_builder_tag_names_are_formatted(host):
    class Tag:
        def __format__(self, spec):
            return "span"

    assert host._create_contents_list_component([{Tag(): [{"attrs": {}}, []]}]) == [reactpy.html.span("")]


@pytest.mark.parametrize("contents", [None, 5, object()])
def test_builder_content_list_that_cannot_be_walked_raises(host, contents):
    with pytest.raises(TypeError):
        host._create_contents_list_component(contents)


def test_builder_does_not_absorb_keyboard_interrupt(host):
    class Interrupting:
        def items(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        host._create_contents_list_component([Interrupting()])


@pytest.mark.native_only
def test_builder_looks_up_navigable_string_per_entry(host, monkeypatch):
    monkeypatch.delattr(vh, "NavigableString")
    assert host._create_contents_list_component([]) == []
    with pytest.raises(NameError, match="NavigableString"):
        host._create_contents_list_component(["plain text"])


@pytest.mark.native_only
def test_builder_takes_navigable_string_as_bound_at_each_call(host, monkeypatch):
    entry = element("p")
    assert len(host._create_contents_list_component([entry])) == 1

    class AnythingMeta(type):
        def __instancecheck__(cls, instance):
            return True

    class Anything(metaclass=AnythingMeta):
        pass

    monkeypatch.setattr(vh, "NavigableString", Anything)
    built = host._create_contents_list_component([entry])
    assert built[0] is entry and built[1]["tagName"] == "p"


@pytest.mark.native_only
def test_builder_uses_rebound_navigable_string(host, monkeypatch):
    class Marker:
        def items(self):
            return []

    monkeypatch.setattr(vh, "NavigableString", Marker)
    entry = Marker()
    assert host._create_contents_list_component([entry]) == [entry]


def test_builder_calls_go_through_the_instance():
    calls = []

    class Host(VeltraVdomHost):
        def _find_lists(self, data):
            calls.append(("flatten", len(data)))
            return super()._find_lists(data)

        def _create_contents_list_component(self, contents_list):
            calls.append(("build", len(contents_list)))
            return super()._create_contents_list_component(contents_list)

    Host()._create_contents_list_component(parse("<div><p>a</p><p>b</p></div>"))
    assert calls == [
        ("build", 1),
        ("flatten", 0),
        ("build", 2),
        ("flatten", 0),
        ("build", 1),
        ("flatten", 0),
        ("build", 1),
    ]


@pytest.mark.parametrize("how", ["instance attribute", "attribute lookup"])
def test_builder_nested_calls_see_methods_replaced_on_the_instance(host, how):
    calls = []

    def spy(name, method):
        def called(arg):
            calls.append(name)
            return method(arg)

        return called

    names = ("_find_lists", "_create_contents_list_component")

    class Host(type(host)):
        if how == "attribute lookup":

            def __getattribute__(self, name):
                found = super().__getattribute__(name)
                return spy(name, found) if name in names else found

    replaced = Host()
    if how == "instance attribute":
        for name in names:
            setattr(replaced, name, spy(name, getattr(replaced, name)))
    built = type(host)._create_contents_list_component(replaced, parse("<div><p>a</p></div>"))
    assert built == host._create_contents_list_component(parse("<div><p>a</p></div>"))
    assert calls == ["_find_lists", "_create_contents_list_component"] * 2


def test_builder_sees_methods_set_on_the_instance_after_a_build(host):
    host.label = "kept"  # the instance has a dict when the first build reads it
    contents = [element("p", {"class": ["a", "b"]}, ["t"])]
    host._create_contents_list_component(contents)
    calls = []
    host._find_lists = lambda data: calls.append(("_find_lists", list(data))) or data
    host._create_contents_list_component = lambda child_list: calls.append(("build", child_list)) or ["u"]
    built = type(host)._create_contents_list_component(host, contents)
    assert calls == [("_find_lists", [{"class": ["a b"]}]), ("build", ["t"])]
    assert built[0]["children"] == ["u"]


def test_builder_flattens_attributes_of_a_dict_subclass_through_its_items(host):
    log = []

    class Attrs(dict):
        def items(self):
            log.append(self["class"])  # as it stands when it is asked
            return super().items()

    built = host._create_contents_list_component([element("p", Attrs({"class": ["a", "b"]}))])
    assert log[0] == ["a", "b"]
    assert built[0]["attributes"] == {"class": ["a b"]}


def test_builder_keeps_key_attribute_for_later_builds(host):
    contents = parse('<ul><li key="one">a</li><li key="two">b</li></ul>')
    first = host._create_contents_list_component(contents)
    assert [li["key"] for li in first[0]["children"][1:]] == ["one", "two"]
    assert host._create_contents_list_component(contents) == first
    assert contents[0]["ul"][1][0]["li"][0]["attrs"] == {"key": "one"}


# --------------------------------------------------- void and script elements


class FlatList(list):
    pass


@pytest.mark.parametrize(
    "page, expected, flat_as",
    [
        ("<br>", {"tagName": "br"}, None),
        ("<hr/>", {"tagName": "hr"}, None),
        ("<img>", {"tagName": "img"}, None),
        ("<input>", {"tagName": "input"}, None),
        ('<br class="c">', {"tagName": "br", "attributes": {"class": ["c"]}}, None),
        ('<img src="a.png">', {"tagName": "img", "attributes": {"src": "a.png"}}, None),
        ("<script>go()</script>", {"tagName": "script", "children": ["go()"], "key": "go()"}, None),
        ('<script src="a.js"></script>', {"tagName": "script", "attributes": {"src": "a.js"}, "key": "a.js"}, None),
        ("<script></script>", {"tagName": "script", "children": [""], "key": ""}, None),
        ("<div></div>", {"tagName": "div", "children": [""]}, None),
        ("<wbr>", {"tagName": "wbr", "children": [""]}, None),
        # an override of _find_lists that gives its list back as a tuple or a
        # list subclass: the stand-in is still found, and left out
        ("<br>", {"tagName": "br"}, tuple),
        ('<img src="a.png">', {"tagName": "img", "attributes": {"src": "a.png"}}, FlatList),
        ("<img>", {"tagName": "img"}, FlatList),
    ],
)
def test_void_and_script_elements_are_built(host, page, expected, flat_as):
    if flat_as:

        class Host(type(host)):
            def _find_lists(self, data):
                found = super()._find_lists(data)
                # the argument list alone: its items are mappings, or none
                return flat_as(found) if type(data) is list and all(type(d) is not str for d in data) else found

        host = Host()
    assert host._create_contents_list_component(parse(page)) == [expected]
    [source] = host._create_contents_list_component_file(parse(page))
    assert eval(source, SOURCE_GLOBALS) == expected


@pytest.mark.parametrize(
    "entry",
    [
        element("br", children=["x"]),
        element("script", children=["a", "b"]),
        element("script", children=[element("b", children=["x"])]),
    ],
    ids=["void with a child", "script with two texts", "script with an element"],
)
def test_elements_rejected_for_other_reasons_stay_out(host, entry):
    assert host._create_contents_list_component(["t", entry]) == ["t"]


def test_void_element_whose_children_all_fail_is_built(host):
    assert host._create_contents_list_component([element("br", children=[None])]) == [{"tagName": "br"}]


@pytest.mark.native_only
def test_retry_without_stand_in_only_after_rejection(host, monkeypatch):
    calls = []

    def picky(*args):
        calls.append(args)
        if "" in args:
            raise TypeError("no stand-in")
        return ("made", args)

    def failing(*args):
        calls.append(args)
        raise TypeError("never")

    monkeypatch.setattr(vh, "html", types.SimpleNamespace(picky=picky, failing=failing))
    built = host._create_contents_list_component([element("picky"), element("picky", {"id": "i"})])
    assert built == [("made", ()), ("made", ({"id": "i"},))]
    assert calls == [("",), (), ({"id": "i"},)]
    calls.clear()
    assert host._create_contents_list_component([element("failing", {"id": "i"}), element("failing")]) == []
    assert calls == [({"id": "i"},), ("",), ()]


# -------------------------------------------------------- component factory


@pytest.mark.native_only
def test_render_function_is_a_plain_nested_function(host, monkeypatch):
    received = []
    monkeypatch.setattr(vh, "comp", lambda f: received.append(f) or "component")
    contents = []
    assert host._create_component(contents) == "component"
    [render] = received
    assert render.__name__ == "create_component"
    assert render.__qualname__ == "VeltraVdomHost._create_component.<locals>.create_component"
    assert render.__module__ == "veltra_reactpy.vdom_host"
    assert inspect.signature(render) == inspect.Signature([])
    with pytest.raises(TypeError):
        render(1)
    host._create_component(contents)
    assert received[1] is not render


def test_render_builds_at_each_render_from_the_captured_list(monkeypatch):
    builds = []

    class Host(VeltraVdomHost):
        def _create_contents_list_component(self, contents_list):
            builds.append(contents_list)
            return super()._create_contents_list_component(contents_list)

    monkeypatch.setattr(vh, "comp", lambda f: f)
    contents = ["a"]
    render = Host()._create_component(contents)
    assert builds == []
    first = render()
    assert first == {"tagName": "div", "children": ["a"]}
    contents.append(element("b", children=["x"]))
    second = render()
    assert second == {"tagName": "div", "children": ["a", {"tagName": "b", "children": ["", "x"]}]}
    assert second is not first and [b for b in builds if b is contents] == [contents, contents]


@pytest.mark.native_only
def test_render_fails_for_a_content_list_that_cannot_be_walked(host, monkeypatch):
    monkeypatch.setattr(vh, "comp", lambda f: f)
    render = host._create_component(None)
    with pytest.raises(TypeError):
        render()


@pytest.mark.native_only
def test_create_component_fails_without_comp(host, monkeypatch):
    monkeypatch.delattr(vh, "comp")
    with pytest.raises(NameError, match="comp"):
        host._create_component([])


def render_with_layout(component):
    async def run():
        async with Layout(component()) as layout:
            return await layout.render()

    return asyncio.run(run())["model"]


@pytest.mark.parametrize(
    "page, children",
    [
        ("", None),
        ('t<p id="x">y</p>', ["t", {"tagName": "p", "attributes": {"id": "x"}, "children": ["y"]}]),
        ("<br><script>go()</script>", [{"tagName": "br"}, {"tagName": "script", "key": "go()", "children": ["go()"]}]),
    ],
)
def test_component_renders_through_reactpy_layout(host, page, children):
    component = host._create_component(parse(page))
    model = render_with_layout(component)
    [root] = model["children"]
    assert root["tagName"] == "div"
    assert root.get("children") == children


# -------------------------------------------------------------- source text

AWKWARD_PAGES = [
    "<p>plain</p>",
    "<div></div>",
    '<div id="main" class="a b c">text</div>',
    """<p title='He said "hi"' data-x="it's">q"uo'te</p>""",
    r'<p data-path="C:\new\table" title="\\">back\slash \n</p>',
    '<p lang="zh" title="日本語 ü ß €">汉字 😀 \u2028 \x7f</p>',
    '<div aria-label="Close" data-foo-bar="1" role="button"></div>',
    """<div a"b='1' x:y="2" @click="3" {w}="4" ü="5" [z]="6" data-="7"></div>""",
    "<div data-empty='' hidden disabled></div>",
    '<p title="line\nbreak\ttab\r">\r\n</p>',
    "<ul><li>1</li><li>2<ul><li>2.1</li></ul></li></ul>",
    "<br><hr><img><input><area><embed><source><wbr>",
    '<img src="a.png" alt=""><input type="checkbox" checked>',
    "<script>if (a < b && c) { x = '\\u00e9'; }</script>",
    '<script src="x.js"></script><script></script>',
    "<table><tr><td>1</td><td>2</td></tr></table>",
    "<svg><path d='M0'></path></svg>",
    "<del>old</del><ins>new</ins><custom>c</custom><my-tag>m</my-tag>",
    "<p>a<custom>b</custom>c<del>d</del></p>",
    '<ol><li key="k1">x</li><li key="k2">y</li></ol>',
    "<p>&amp; &lt; &gt; &quot; &nbsp;</p>",
    "<p>" + "<b>" * 40 + "deep" + "</b>" * 40 + "</p>",
    "<div><script>a</script><script>b</script><br></div>",
]


def entries_round_trip(host, page):
    """(source, built) per top-level entry, each from its own fresh parse."""
    count = len(parse(page))
    for index in range(count):
        built = host._create_contents_list_component([parse(page)[index]])
        source = host._create_contents_list_component_file([parse(page)[index]])
        yield source, built


@pytest.mark.parametrize("page", AWKWARD_PAGES)
def test_source_text_evaluates_to_the_built_element(host, page):
    for source, built in entries_round_trip(host, page):
        assert len(source) == 1
        [text] = source
        if isinstance(text, NavigableString):
            assert built == [text]
            continue
        compile(text, "<source>", "eval")
        if built:
            assert eval(text, SOURCE_GLOBALS) == built[0]
        else:
            with pytest.raises((AttributeError, TypeError, ValueError)):
                eval(text, SOURCE_GLOBALS)


@pytest.mark.parametrize(
    "attrs",
    [
        {"n": 1, "f": 2.5, "z": -0.0, "big": 10**30, "t": True, "none": None},
        {"inf": math.inf, "ninf": -math.inf},
        {"style": {"color": "red", "margin-top": 2}, "list": [1, ["a"], {"b": (1,)}], "tuple": (1, "a"), "empty": ()},
        {"\"'\\": "\"'\\", "\x00": "\x00", "\ud800": "\udfff"},
        {"key": "k", "id": "i"},
        {"tagName": "x"},
    ],
)
def test_source_text_of_odd_values(host, attrs):
    entry = lambda: [element("div", dict(attrs), ["t", element("span", dict(attrs))])]  # noqa: E731
    [text] = host._create_contents_list_component_file(entry())
    assert eval(text, SOURCE_GLOBALS) == host._create_contents_list_component(entry())[0]


def test_source_text_writes_a_value_inside_itself_as_repr_does(host):
    looped = []
    looped.append(looped)
    mapping = {"l": looped}
    mapping["m"] = mapping
    value = (looped, mapping)  # a tuple: _find_lists leaves it as it is
    source = host._create_contents_list_component_file([element("div", {"data-x": value}), "after"])
    assert source == ["html.div({'data-x': %r})" % (value,), "after"]
    assert "[[...]]" in source[0] and "{...}" in source[0]


def test_source_text_marks_its_own_containers_apart_from_repr(host):
    # An odd value's own repr of the list being written is repr's business:
    # the writer's marks do not reach into it.
    class Odd:
        def __repr__(self):
            return "Odd(%r)" % (holder,)

    holder = [Odd()]
    [source] = host._create_contents_list_component_file([element("div", {"data-x": (holder,)})])
    assert source == "html.div({'data-x': ([Odd([Odd([...])])],)})"


def test_source_text_writes_children_as_constructor_calls(host):
    [text] = host._create_contents_list_component_file(parse('<div><p class="a b">x</p><br><del>d</del></div>'))
    assert text == "html.div('', [html.p({'class': ['a b']}, ['x']), html.br(), html.del_(['', 'd'])])"


@pytest.mark.native_only
def test_source_text_falls_back_to_literals_for_other_elements(host, monkeypatch):
    odd = {"tagName": "p", "children": []}
    monkeypatch.setattr(vh, "html", types.SimpleNamespace(p=lambda *a: odd, div=reactpy.html.div))
    [text] = host._create_contents_list_component_file([element("div", children=[element("p")])])
    assert text == "html.div('', [{'tagName': 'p', 'children': []}])"


@pytest.mark.parametrize(
    "tag, expected",
    [
        # html has no constructor: ReactPy's generic one, with the tag name.
        ("custom", "vdom('custom', '')"),
        ("my-tag", "vdom('my-tag', '')"),
        ("ﬁ", "vdom('ﬁ', '')"),
        ("a();__import__('os');html.b", "vdom(\"a();__import__('os');html.b\", '')"),
        # a Python keyword: ReactPy's own name for it
        ("del", "html.del_('')"),
        # no element can have the name: the builder drops it
        (7, "getattr(html, '7')('')"),
        ("no such", "getattr(html, 'no such')('')"),
    ],
)
def test_source_text_of_tags_without_constructor(host, tag, expected):
    assert host._create_contents_list_component_file([element(tag)]) == [expected]
    built = host._create_contents_list_component([element(tag)])
    if expected.startswith("getattr"):
        assert built == []
    else:
        assert built == [eval(expected, SOURCE_GLOBALS)]


@pytest.mark.parametrize(
    "attrs, children",
    [
        (None, None),
        (None, ["x"]),
        (None, ["x", "y"]),
        (None, [element("b", children=["z"])]),
        ({"id": "i"}, None),
        ({"id": "i"}, ["x"]),
        (None, [None]),
    ],
)
def test_source_text_agrees_with_builder_for_every_constructor(host, attrs, children):
    for name in reactpy.html.__all__:
        make = lambda: [element(name, attrs and dict(attrs), children and list(children))]  # noqa: E731
        built = host._create_contents_list_component(make())
        [text] = host._create_contents_list_component_file(make())
        try:
            evaluated = eval(text, SOURCE_GLOBALS)
        except Exception:
            assert built == [], text
        else:
            assert built == [evaluated], text


def test_source_list_keeps_texts_and_skips_failed_entries(host):
    first, second = NavigableString("a"), "b"
    contents = [first, None, element("div", children=["x"]), 5, second, {"div": []}]
    source = host._create_contents_list_component_file(contents)
    assert source == [first, "html.div('', ['x'])", second]
    assert source[0] is first and source[2] is second


def test_source_text_children_built_through_the_instance():
    class Host(VeltraVdomHost):
        def _create_contents_list_component(self, contents_list):
            return ["replaced"]

    assert Host()._create_contents_list_component_file([element("div", children=["x"])]) == [
        "html.div('', ['replaced'])"
    ]


@pytest.mark.native_only
def test_create_component_file_prints_and_returns_the_list(host, monkeypatch):
    printed = []
    monkeypatch.setattr(vh, "print", lambda *a, **k: printed.append((a, k)), raising=False)
    contents = parse("t<p>x</p>")
    result = host._create_component_file(contents)
    assert printed == [((result,), {})]
    assert result[0] == "t" and result[1] == "html.p('', ['x'])"


@pytest.mark.native_only
def test_create_component_file_prints_with_builtin_print(host, capsys):
    assert host._create_component_file([]) == []
    assert capsys.readouterr().out == "[]\n"
    with pytest.raises(TypeError):
        host._create_component_file(None)
    assert capsys.readouterr().out == ""


def test_create_component_file_uses_the_instance_generator(capsys):
    class Host(VeltraVdomHost):
        def _create_contents_list_component_file(self, contents_list):
            return ["own"]

    assert Host()._create_component_file(None) == ["own"]
    assert capsys.readouterr().out == "['own']\n"


# ------------------------------------------------------------ deep nesting

DEEP_SCRIPT = textwrap.dedent(
    """
    import os
    import sys
    sys.setrecursionlimit(10**6)
    from veltra_reactpy.vdom_host import VeltraVdomHost
    import veltra_reactpy.vdom_host as vh

    def chain(depth):
        inner = []
        for _ in range(depth):
            inner = [{"div": [{"attrs": {}}, inner]}]
        return inner

    def depth_of(built):
        depth = 0
        while isinstance(built, dict):
            depth += 1
            built = built.get("children", [None])[-1]
        return depth

    host = VeltraVdomHost()
    deep = chain(200_000)
    built = host._create_contents_list_component(deep)
    assert len(built) == 1 and 10 < depth_of(built[0]) < 200_000, depth_of(built[0])
    source = host._create_contents_list_component_file(deep)
    # Under AddressSanitizer the writer's frames outgrow the builder's, so the
    # writer can meet the stack's end where the builder did not: the entry is
    # then left out, as any entry that cannot be written is.
    sanitized = "libasan" in os.environ.get("LD_PRELOAD", "")
    assert (len(source) == 1 and source[0].startswith("html.div('', [html.div(")) or (sanitized and source == [])

    vh.comp = lambda f: f
    root = host._create_component(deep)()
    assert root["tagName"] == "div" and depth_of(root) > 10

    nested = []
    for _ in range(200_000):
        nested = [nested]
    try:
        host._find_lists(nested)
    except RecursionError:
        pass
    else:
        raise AssertionError("no RecursionError")

    loop = []
    loop.append(loop)
    try:
        host._find_lists(loop)
    except RecursionError:
        pass
    else:
        raise AssertionError("no RecursionError")
    print("ok")
    """
)


def test_deep_nesting_never_crashes():
    done = subprocess.run([sys.executable, "-c", DEEP_SCRIPT], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "ok"


THREAD_STACK_SCRIPT = textwrap.dedent(
    """
    import sys, threading
    sys.setrecursionlimit(10**6)
    from veltra_reactpy.vdom_host import VeltraVdomHost

    inner = []
    for _ in range(5000):
        inner = [{"div": [{"attrs": {}}, inner]}]
    depth = []
    def build():
        [node] = VeltraVdomHost()._create_contents_list_component(inner)
        while isinstance(node, dict):
            depth.append(1)
            node = node.get("children", [None])[-1]
    threading.stack_size(int(sys.argv[1]) * 1024)
    thread = threading.Thread(target=build)
    thread.start()
    thread.join()
    print(len(depth))
    """
)


@pytest.mark.native_only
@pytest.mark.parametrize("kib", [64, 256, 257, 1024])
def test_deep_nesting_on_any_thread_stack_leaves_out_only_the_deepest_elements(kib):
    # The guard keeps its reserve (or half of a small stack) free: a deep page
    # neither overflows the stack nor loses its outer elements.
    done = subprocess.run(
        [sys.executable, "-c", THREAD_STACK_SCRIPT, str(kib)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr[-2000:]
    # a stack of 64 KiB keeps 32 KiB for a few levels (fewer still under AddressSanitizer)
    assert (10 if kib >= 256 else 1) < int(done.stdout) < 5000


def test_nesting_beyond_the_recursion_limit_leaves_out_the_deepest_elements(host):
    [node] = host._create_contents_list_component(chain(5000))
    depth = 0
    while isinstance(node, dict):
        depth += 1
        node = node.get("children", [None])[-1]
    assert 10 < depth < sys.getrecursionlimit()


# ------------------------------------------------------------ reference leaks

PAGE = '<div id="m" class="a b">t<p>x<br></p><script>s()</script><custom>c</custom><img src="i"></div>'


def leak_cases():
    host = VeltraVdomHost()
    loop = []
    loop.append(loop)
    bad = [None, 5, Raising(), RaisingItems(), element("nosuch"), {"div": []}, element("br", children=["x"])]
    # Parsed once: Beautiful Soup's own allocations would blur the counts.
    page = parse(PAGE) + bad + [element("my-tag")]

    def flatten():
        host._find_lists([{"class": ["a", "b"], "x": [["y"]]}, "t"])

    def flatten_recursion():
        with pytest.raises(RecursionError):
            host._find_lists(loop)

    def build():
        host._create_contents_list_component(page)

    def build_error():
        with pytest.raises(TypeError):
            host._create_contents_list_component(None)

    def source():
        host._create_contents_list_component_file(page)

    def source_file():
        vh.print = lambda *a: None
        try:
            host._create_component_file(page)
        finally:
            del vh.print

    def component():
        # The render function itself; ReactPy's Layout and asyncio blur the counts.
        host._create_component(page).__wrapped__()

    return [flatten, flatten_recursion, build, build_error, source, source_file, component]


@pytest.mark.parametrize("case", leak_cases(), ids=lambda f: f.__name__)
def test_no_reference_leaks(case):
    assert_no_leak(case)


# ------------------------------------------- faithful pages

html, vdom = reactpy.html, reactpy.vdom


def native_parse(page):
    soup = BeautifulSoup(page, "html.parser")
    return soup, VeltraVdomHost()._parse_contents(soup.contents)


@pytest.mark.parametrize(
    "page, expected",
    [
        # every element is built: html's constructor, ReactPy's own name for a
        # keyword, else the generic vdom(tag, ...)
        ("<tt>t</tt>", vdom("tt", "", ["t"])),
        ("<del>d</del>", html.del_("", ["d"])),
        ("<my-widget a='b'>w</my-widget>", vdom("my-widget", {"a": "b"}, ["w"])),
        ("<center><font color=red>f</font></center>", vdom("center", "", [vdom("font", {"color": "red"}, ["f"])])),
        # SVG: the tree builder's names, HTML again below foreignObject
        (
            "<svg viewbox='0 0 1 1' preserveaspectratio='none'><lineargradient gradientunits=u></lineargradient>"
            "<clippath><rect></rect></clippath><use href='#a'></use>"
            "<foreignobject><p viewbox=k>f</p></foreignobject></svg>",
            html.svg(
                {"viewBox": "0 0 1 1", "preserveAspectRatio": "none"},
                [
                    vdom("linearGradient", {"gradientUnits": "u"}),
                    vdom("clipPath", "", [vdom("rect", "")]),
                    vdom("use", {"href": "#a"}),
                    vdom("foreignObject", "", [html.p({"viewbox": "k"}, ["f"])]),
                ],
            ),
        ),
        ("<math definitionurl=u><mi>x</mi></math>", html.math({"definitionURL": "u"}, [vdom("mi", "", ["x"])])),
        # the line feed the browser drops after <pre>, <textarea>, <listing>
        ("<pre>\nfirst</pre>", html.pre("", ["first"])),
        ("<pre>\n<b>x</b>\n</pre>", html.pre("", [html.b("", ["x"]), "\n"])),
        ("<listing>\nl</listing>", vdom("listing", "", ["l"])),
        # attributes as the browser's DOM reads them
        ("<input type=checkbox checked>", html.input({"type": "checkbox", "defaultChecked": True})),
        ("<option selected=selected>o</option>", html.option({"defaultSelected": True}, ["o"])),
        ("<details open><summary>s</summary></details>", html.details({"open": True}, [html.summary("", ["s"])])),
        (
            "<p hidden=HIDDEN disabled='' data-x=''>h</p>",
            html.p({"hidden": True, "disabled": True, "data-x": ""}, ["h"]),
        ),
        # set as the attribute the page wrote, where the client would go
        # through a property or rewrite the name: a capital that the DOM lowers
        (
            "<p spellcheck=false translate=no draggable=TRUE autocorrect=off>s</p>",
            html.p({"Spellcheck": "false", "Translate": "no", "Draggable": "TRUE", "Autocorrect": "off"}, ["s"]),
        ),
        (
            "<p foo_bar=1 data_x=2 data-a_b=3 _x=4 a__b=5 x_1=6>u</p>",
            html.p({"Foo_Bar": "1", "Data_X": "2", "Data-a_B": "3", "_X": "4", "A__B": "5", "X_1": "6"}, ["u"]),
        ),
        ("<ol start=x><li value=y>a</li></ol>", html.ol({"Start": "x"}, [html.li({"Value": "y"}, ["a"])])),
        # booleans and numbers that Chromium reflects as same-named properties
        (
            "<div><dl compact><dt>t</dt></dl><ul compact=compact></ul><img hspace=5px vspace=''>"
            "<meter value=x></meter></div>",
            html.div(
                "",
                [
                    html.dl({"Compact": ""}, [html.dt("", ["t"])]),
                    html.ul({"Compact": "compact"}),
                    html.img({"Hspace": "5px", "Vspace": ""}),
                    html.meter({"Value": "x"}),
                ],
            ),
        ),
        (
            "<select value=b><option value=b>b</option></select>",
            html.select({"Value": "b"}, [html.option({"value": "b"}, ["b"])]),
        ),
        ("<svg foo_bar=1></svg>", html.svg({"foo_bar": "1"})),
        ("<button onclick='go()' onmouseover='x()' title=t>b</button>", html.button({"title": "t"}, ["b"])),
        ("<textarea name=n>\nhi</textarea>", html.textarea({"name": "n", "value": "hi"}, ["hi"])),
        ("<textarea></textarea>", html.textarea({"value": ""})),
        ("<li key=k hidden>x</li>", html.li({"key": "k", "hidden": True}, ["x"])),
    ],
)
def test_faithful_elements_and_their_source_text(host, page, expected):
    soup, contents = native_parse(page)
    attrs_before = [dict(t.attrs) for t in soup.find_all(True)]
    texts_before = [(s, str(s)) for s in soup.find_all(string=True)]
    assert host._create_contents_list_component(contents) == [expected]
    [source] = host._create_contents_list_component_file(contents)
    assert eval(source, SOURCE_GLOBALS) == expected, source
    render_with_layout(host._create_component(contents))
    # the content list and the parse tree keep the page's own values
    assert [t.attrs for t in soup.find_all(True)] == [
        {k: [" ".join(v)] if isinstance(v, list) else v for k, v in a.items()} for a in attrs_before
    ]
    assert [(s, str(s)) for s in soup.find_all(string=True)] == texts_before
    assert native_parse(page)[1] == parse_flattened(page)


def parse_flattened(page):
    """The content list of a fresh parse after a build: lists of texts joined."""
    _, contents = native_parse(page)
    VeltraVdomHost()._create_contents_list_component(contents)
    return contents


class SuperBuilder(VeltraVdomHost):
    def _create_contents_list_component(self, contents_list):
        return super()._create_contents_list_component(contents_list)


@pytest.mark.parametrize("builder", [VeltraVdomHost, SuperBuilder], ids=["own", "override"])
def test_head_keeps_attributes_as_written(builder):
    # ReactPy writes the head out as HTML text, where "" already means true
    # and an inline handler runs: nothing is mended there, and a list of
    # texts is written as HTML writes it, at every level and through super().
    soup, head = native_parse(
        "<link rel=preload href=a.css onload=\"this.rel='stylesheet'\"><script async src=a.js></script>"
        "<noscript><link rel='stylesheet alternate' href=p.css></noscript>"
    )

    class Options:
        pass

    calls = []
    old = vh.Options, vh.configure
    vh.Options, vh.configure = Options, lambda app, body, options: calls.append(options.head)
    try:
        builder()._configure(flask.Flask("page"), None, head, None)
    finally:
        vh.Options, vh.configure = old
    link, script, noscript = calls[0][:3]
    assert link["attributes"] == {"rel": "preload", "href": "a.css", "onload": "this.rel='stylesheet'"}
    assert script["attributes"]["async"] == ""
    assert noscript["children"][-1]["attributes"]["rel"] == "stylesheet alternate"
    assert head[0]["link"][0]["attrs"]["rel"] == ["preload"]  # the content list keeps its flattened lists
    # the body's rules again once the head is built
    assert VeltraVdomHost()._create_contents_list_component(native_parse("<script async></script>")[1]) == [
        html.script({"async": True})
    ]


def test_patched_names_and_overrides_are_honoured(host, monkeypatch):
    made = []
    monkeypatch.setattr(vh, "vdom", lambda tag, *args: made.append(tag) or vdom(tag, *args))
    monkeypatch.setattr(vh, "html", types.SimpleNamespace(svg=html.svg, div=html.div, tt=lambda *a: "own tt"))

    class Sub(VeltraVdomHost):
        builds = 0

        def _create_contents_list_component(self, contents_list):
            Sub.builds += 1
            return super()._create_contents_list_component(contents_list)

    _, contents = native_parse("<div><tt>t</tt><svg><lineargradient></lineargradient></svg><b>b</b></div>")
    built = Sub()._create_contents_list_component(contents)
    assert built == [html.div("", ["own tt", html.svg("", [vdom("linearGradient", "")]), vdom("b", "", ["b"])])]
    assert made == ["linearGradient", "b"] and Sub.builds == 5
    [source] = Sub()._create_contents_list_component_file(contents)
    assert source.startswith("html.div(")


@pytest.mark.native_only
def test_keyword_tags_are_looked_up_with_a_trailing_underscore(host, monkeypatch):
    names = [*keyword.kwlist, "define", "Falsey", "yields", "d", "zz", "-x"]
    monkeypatch.setattr(vh, "html", types.SimpleNamespace(**{f"{k}_": (lambda k: lambda *a: k)(k) for k in names}))
    built = host._create_contents_list_component([element(k) for k in names])
    # The others have no constructor here: generic elements, and "-x" none at all.
    assert built == [*keyword.kwlist, *(vdom(k, "") for k in names[len(keyword.kwlist) : -1])]


class HtmlWithProperty(types.ModuleType):
    @property
    def div(self):
        return lambda *args: "property's div"


def html_module(module, **entries):
    module.__dict__.update(entries)
    return module


@pytest.mark.native_only
@pytest.mark.parametrize(
    "make_html, tag, expected",
    [
        # A module subclass's own attributes come before its dict.
        (lambda: html_module(HtmlWithProperty("html"), div=lambda *a: "dict's div"), "div", ["property's div"]),
        # So do the module type's: html.__dict__ is the dict, no constructor.
        (lambda: html_module(types.ModuleType("html"), __dict__=lambda *a: "dict's"), "__dict__", []),
        # A name the dict lacks goes to the module's __getattr__.
        (lambda: html_module(types.ModuleType("html"), __getattr__=lambda name: lambda *a: name), "div", ["div"]),
    ],
)
def test_constructors_are_found_as_the_attribute_lookup_finds_them(host, monkeypatch, make_html, tag, expected):
    monkeypatch.setattr(vh, "html", make_html())
    assert host._create_contents_list_component([element(tag)]) == expected


@pytest.mark.native_only
def test_builder_reads_html_as_bound_at_each_element(host, monkeypatch):
    def p(*args):
        monkeypatch.setattr(vh, "html", types.SimpleNamespace(p=lambda *a: "rebound p"))
        return "first p"

    monkeypatch.setattr(vh, "html", types.SimpleNamespace(p=p))
    assert host._create_contents_list_component([element("p"), element("p")]) == ["first p", "rebound p"]


# ------------------------------------------- pages deeper than the client renders


def inner_html_below(page, reader=None):
    """The HTML handed to the client for the children of the first element
    deep enough to get it, with `page` nested 200 levels deep."""
    text = "<div>" * 200 + page + "</div>" * 200
    soup = (reader or BeautifulSoup)(text, "html.parser")
    element = VeltraVdomHost()._create_contents_list_component(VeltraVdomHost()._parse_contents(soup.contents))[0]
    depth = 0
    while "dangerouslySetInnerHTML" not in element.get("attributes", {}):
        element = element["children"][-1]
        depth += 1
    return depth, element["attributes"]["dangerouslySetInnerHTML"]["__html"]


@pytest.mark.parametrize(
    "page, written",
    [
        (
            "<p class='a b' title='say \"hi\" &amp; go' onclick='x()'>1 &lt; 2&nbsp;&gt;</p>",
            '<p class="a b" title="say &quot;hi&quot; &amp; go">1 &lt; 2&nbsp;&gt;</p>',
        ),
        ("<br><img src=a.png><input disabled>", '<br><img src="a.png"><input disabled="">'),
        (
            "<script>if (a < b && c) x();</script><style>p > b {}</style>",
            "<script>if (a < b && c) x();</script><style>p > b {}</style>",
        ),
        (
            "<pre>\n\nx</pre><textarea>a &amp; &lt;b></textarea>",
            "<pre>\n\nx</pre><textarea>a &amp; &lt;b&gt;</textarea>",
        ),
        (
            "<svg viewBox='0 0 1 1'><lineargradient></lineargradient></svg>",
            '<svg viewbox="0 0 1 1"><lineargradient></lineargradient></svg>',
        ),
    ],
)
def test_deep_children_reach_the_client_as_html(page, written):
    depth, html_text = inner_html_below(page)
    assert depth == 128
    assert html_text == "<div>" * 71 + written + "</div>" * 71


@pytest.mark.parametrize("reading", ["html.parser", "browser"])
def test_an_svg_with_namespaced_attributes_reaches_the_client_as_html(reading):
    # The client sets attributes by name alone, in no namespace (and makes an
    # svg xlink:href an href): the browser's parser of the HTML puts them in theirs.
    from veltra_reactpy import reading as browser_reading

    page = (
        "<p><svg><a xlink:href='#a' xlink:title=t><text xml:space=preserve>a  b</text></a></svg><svg><rect/></svg></p>"
    )
    soup = BeautifulSoup(page, "html.parser") if reading == "html.parser" else browser_reading.BeautifulSoup(page)
    host = VeltraVdomHost()
    [p] = host._create_contents_list_component(host._parse_contents([soup.find("p")]))
    named, plain = [c for c in p["children"] if isinstance(c, dict)]
    assert "children" not in named
    assert named["attributes"]["dangerouslySetInnerHTML"]["__html"] == (
        '<a xlink:href="#a" xlink:title="t"><text xml:space="preserve">a  b</text></a>'
    )
    assert [c["tagName"] for c in plain["children"] if isinstance(c, dict)] == ["rect"]


def test_the_element_whose_children_go_as_html_keeps_its_attributes():
    soup = BeautifulSoup("<div id='d' class='a b'>" * 130 + "</div>" * 130, "html.parser")
    host = VeltraVdomHost()
    element = host._create_contents_list_component(host._parse_contents(soup.contents))[0]
    for _ in range(128):
        element = element["children"][-1]
    assert element["attributes"]["id"] == "d" and element["attributes"]["class"] == ["a b"]
    assert element["attributes"]["dangerouslySetInnerHTML"]["__html"].startswith('<div id="d" class="a b">')


def test_deep_children_of_the_browser_s_tree_keep_the_line_feed_the_parser_kept():
    from veltra_reactpy import reading

    # the browser's tree has already dropped one line feed: the HTML holds two again
    _, html_text = inner_html_below("<pre>\n\nx</pre>", reading.BeautifulSoup)
    assert "<pre>\n\nx</pre>" in html_text


def test_a_walk_cut_at_the_recursion_limit_is_reported(run_python):
    out = run_python("""
        import sys, warnings
        from bs4 import BeautifulSoup
        from veltra_reactpy.vdom_host import VeltraVdomHost
        soup = BeautifulSoup("<div>" * 300 + "x" + "</div>" * 300, "html.parser")
        sys.setrecursionlimit(150)
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            VeltraVdomHost()._parse_contents(soup.contents)
        sys.setrecursionlimit(1000)
        print([str(w.message)[:45] for w in seen])
    """)
    assert out.stdout.strip() == "['veltra_reactpy: the page nests deeper than th']"
