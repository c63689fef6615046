"""Hostile callbacks: keys whose __hash__ and __eq__ run code in the middle of
a native lookup, first calls from two threads while the collector's
finalisers release the GIL, and types changed under a remembered fact.

The use-after-free cases are caught by AddressSanitizer (tools/asan-test runs
this file): each frees the object for real (past the interpreter's free lists)
while native code still holds it, and the freed memory is filled, so a read of
it by the interpreter's own uninstrumented code crashes too. A release build
may go on with corrupt memory or crash."""

import gc
import subprocess
import sys
import textwrap

import flask
import pytest

import veltra_reactpy.vdom_host as vh
from veltra_reactpy.vdom_host import VeltraVdomHost


def colliding(name, act, on=1, equal=False):
    """A str key that hashes like `name`; its `on`-th comparison once armed
    runs `act` and answers `equal`."""

    class Key(str):
        armed = False
        seen = 0

        def __hash__(self):
            return hash(name)

        def __eq__(self, other):
            if Key.armed:
                Key.seen += 1
                if Key.seen == on:
                    Key.armed = False
                    act()
                    return equal
            return str.__eq__(self, other)

    return Key


def fresh(text):
    """A str object of its own, held by nobody else (not interned; two
    characters at least, as one-character texts are shared)."""
    return "".join(list(text))


def give_new_dict(o):
    """Replaces `o.__dict__` with the dicts' free list full, so that the old
    one goes back to the allocator, where AddressSanitizer sees any later use."""
    new = {}
    junk = [{} for _ in range(200)]
    del junk
    o.__dict__ = new


# ---------------------------------------------------------------- borrows


def find_lists_value_freed():
    # A probe of the instance for its own `_find_lists` meets a key that
    # empties the mapping being flattened: its key and value must be held.
    # Which probe is the mapping's value's depends on the walk's order: each
    # of the first few is tried.
    for on in range(1, 5):
        data = {fresh("key"): fresh("value")}
        Key = colliding("_find_lists", data.clear, on=on, equal=True)
        host = VeltraVdomHost()
        host.__dict__[Key("other")] = None
        Key.armed = True
        # When the key answers the list's probe, the None it stands for is
        # called, as Python would.
        try:
            host._find_lists([data])
        except TypeError:
            pass


def writer_tag_freed():
    # Looking up "attributes" in an element meets a key that deletes its tag.
    Key = colliding("attributes", lambda: element.pop("tagName"))
    element = {"tagName": fresh("div"), "children": [fresh("xx")], Key("k"): 1}

    class Host(VeltraVdomHost):
        def _create_contents_list_component(self, contents_list):
            Key.armed = True
            return [element]

    Host()._create_contents_list_component_file([{"p": [{"attrs": {}}, ["c"]]}])


def configure_with_head(element):
    class Host(VeltraVdomHost):
        def _create_contents_list_component(self, contents_list):
            return [element]

    class Options:
        pass

    saved = vh.Options, vh.configure
    vh.Options, vh.configure = Options, lambda app, body, options: None
    try:
        Host()._configure(flask.Flask("hostile"), None, [], None)
    finally:
        vh.Options, vh.configure = saved


def head_attributes_freed():
    # Setting the joined value on the copy meets a key that takes the
    # attribute mapping out of the element while it is being walked.
    class Attributes(dict):  # freed for real: dict's free list takes exact dicts only
        pass

    Key = colliding("rel", lambda: element.pop("attributes"))
    attrs = Attributes({fresh("rel"): [fresh("aa")], Key("k"): [fresh("bb")], fresh("id"): [fresh("cc")]})
    element = {"tagName": "link", "attributes": attrs}
    del attrs
    Key.armed = True
    configure_with_head(element)


def head_children_freed():
    # A child's mend takes the children list out of its parent.
    Key = colliding("rel", lambda: parent.pop("children"))
    child = {"tagName": "link", "attributes": {fresh("rel"): [fresh("aa")], Key("k"): [fresh("bb")]}}
    parent = {"tagName": "noscript", "children": [child, {"tagName": "meta"}, {"tagName": "meta"}]}
    del child
    Key.armed = True
    configure_with_head(parent)


def line_feed_dict_replaced():
    # Reading a text node's parent from its instance dict meets a key that
    # gives the node a new dict: the old one is freed mid-lookup.
    class Text(str):
        pass

    text = Text("\n")
    Key = colliding("parent", lambda: give_new_dict(text))
    text.__dict__.update({Key("k"): 1, "parent": None, "previous_sibling": None, "next_sibling": None})
    Key.armed = True
    VeltraVdomHost()._parse_contents([text])


def mro_replaced():
    # The MRO walk for `items` meets a class key that reassigns __bases__:
    # the old MRO tuple is freed mid-walk (twenty items and more are past the
    # tuples' free list).
    Key = colliding("items", lambda: setattr(Mapping, "__bases__", Mapping.__bases__))
    base = dict
    for i in range(20):
        base = type(f"Base{i}", (base,), {})
    Mapping = type("Mapping", (base,), {Key("k"): 1})
    Key.armed = True
    VeltraVdomHost()._find_lists(Mapping(a=["x"]))


def instance_dict_replaced():
    # The probe of a dict subclass's own __dict__ meets a key that replaces it.
    class Mapping(dict):
        pass

    data = Mapping(a=["x"])
    Key = colliding("items", lambda: give_new_dict(data))
    data.__dict__[Key("k")] = 1
    Key.armed = True
    VeltraVdomHost()._find_lists(data)


@pytest.mark.parametrize(
    "case",
    [
        find_lists_value_freed,
        writer_tag_freed,
        head_attributes_freed,
        head_children_freed,
        line_feed_dict_replaced,
        mro_replaced,
        instance_dict_replaced,
    ],
    ids=lambda f: f.__name__,
)
def test_a_key_running_code_mid_lookup_frees_nothing_in_use(case):
    case()
    gc.collect()


# ---------------------------------------------------------------- threads

# Thread A makes its first call; at the collection number N that A's
# allocations set off, a finaliser on A hands over to thread B, which makes
# its own first call while A waits with the GIL released. Wherever A is then
# (inside the making of a table, say), B must get through.
FIRST_CALLS = textwrap.dedent(
    """
    import gc, sys, threading
    import veltra_reactpy.vdom_host as vh

    which, n = sys.argv[1], int(sys.argv[2])
    host = vh.VeltraVdomHost()
    calls = {
        "walk": lambda: host._parse_contents(["a", "\\n"]),
        "build": lambda: host._create_contents_list_component([{"svg": [{"attrs": {}}, ["x"]]}]),
        "source": lambda: host._create_contents_list_component_file([{"p": [{"attrs": {}}, ["x"]]}]),
        "css": lambda: vh.VeltraVdomHost._css("a: 1"),
        "body": lambda: host._parse_body("<body><p>x</p></body>"),
    }
    go, b_done = threading.Event(), threading.Event()
    seen, calling = 0, False

    class Handover:
        def __init__(self):
            self.cycle = self
        def __del__(self):
            global seen
            # Only inside a's call: a collection inside go.set() itself would
            # take go's lock a second time.
            if b_done.is_set() or threading.current_thread() is not a or not calling:
                return
            seen += 1
            if seen == n:
                go.set()
                b_done.wait(20)

    def first_call_a():
        global calling
        # Frozen: a collection then looks at the objects made since, not the
        # whole heap, so a slow interpreter is slow, not seen as hung. Every
        # collection finalises a Handover made as it starts (one left to an
        # older generation would wait for a collection of that one); every
        # tracked allocation sets off a young collection, none an old one.
        gc.freeze()
        gc.callbacks.append(lambda phase, info: phase == "start" and Handover())
        gc.set_threshold(1, 10**6, 10**6)
        calling = True
        try:
            calls[which]()
        finally:
            calling = False
            go.set()

    def first_call_b():
        go.wait()
        calls[which]()
        b_done.set()

    a = threading.Thread(target=first_call_a, daemon=True)
    b = threading.Thread(target=first_call_b, daemon=True)
    b.start()
    a.start()
    a.join(120)
    b.join(120)
    assert not a.is_alive() and not b.is_alive(), "hung"
    print("ok", seen)
    """
)


@pytest.mark.parametrize("which, handovers", [("build", 12), ("source", 6), ("walk", 1), ("css", 2), ("body", 4)])
def test_two_threads_first_calls_never_hang(which, handovers):
    import concurrent.futures

    def run(n):
        try:
            done = subprocess.run(
                [sys.executable, "-c", FIRST_CALLS, which, str(n)], capture_output=True, text=True, timeout=300
            )
        except subprocess.TimeoutExpired:
            return f"hung at hand-over {n}"
        words = done.stdout.split()
        if len(words) == 2 and words[0] == "ok" and int(words[1]) <= n:
            return int(words[1])  # fewer: the call made fewer collections, so none to hand over at n
        return f"hand-over {n}: {done.stdout} {done.stderr[-1500:]}"

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(run, range(1, handovers + 1)))
    failures = [r for r in results if isinstance(r, str)]
    assert not failures, failures
    # On the product's interpreter every hand-over asked for happens, so the
    # test does put a collection inside the first call. The debug interpreter
    # (3.11) takes lists from its free list uncounted: its walk may make none.
    if sys.version_info[:2] == (3, 10):
        assert results == list(range(1, handovers + 1)), results


def test_a_daemon_thread_ended_at_exit_leaves_its_references_alone(run_python):
    # The interpreter ends a daemon thread that wakes while it finalizes by
    # unwinding its stack without the GIL: what the native frames hold is not
    # released then, so no finaliser runs on that thread.
    proc = run_python("""
        import os, sys, threading, time, types
        from veltra_reactpy.vdom_host import VeltraVdomHost

        class Held:
            def __del__(self, write=os.write):
                write(1, b"released without the GIL\\n")

        class View:  # held by the native frame alone
            def __init__(self):
                self.held = Held()
            def __iter__(self):
                return Spinning()

        inside = threading.Event()

        class Spinning:
            def __iter__(self):
                return self
            def __next__(self):
                inside.set()
                while True:
                    pass

        class Pairs(dict):
            def items(self):
                return View()

        class SleepsAtExit:  # lets the GIL go while the interpreter finalizes
            def __del__(self, sleep=time.sleep):
                sleep(0.2)

        threading.Thread(target=VeltraVdomHost()._find_lists, args=(Pairs(),), daemon=True).start()
        inside.wait()
        sys.modules["held_at_exit"] = types.ModuleType("held_at_exit")
        sys.modules["held_at_exit"].value = SleepsAtExit()
    """)
    assert proc.stdout == "" and proc.returncode == 0
