"""CSS declarations, as text or from a file, to a style mapping."""

import os
import random
import sys

import pytest
from conftest import assert_no_leak, twin_class

import veltra_reactpy.vdom_host as vdom_host
from method_cases import CASES, UNPACK
from veltra_reactpy.vdom_host import VeltraVdomHost

css = VeltraVdomHost._css
# The plain-Python twin's (bench/baseline.py): the declarations loop written with str methods.
reference = twin_class()._css


@pytest.mark.parametrize("case", [c for c in CASES if c.id.startswith("_css/text ")], ids=lambda c: c.id[5:])
def test_table(case):
    # CSS_CASES in tests/method_cases.py: items in order, or the exact error.
    case.check(None)


def test_static_method():
    host = VeltraVdomHost()
    assert host._css("a: 1") == VeltraVdomHost._css(css="a: 1") == {"a": 1}
    with pytest.raises(TypeError, match=r"_css\(\) takes exactly 1 positional argument \(2 given\)"):
        VeltraVdomHost._css(host, "a: 1")


def test_str_subclass_methods_are_used():
    class Loud(str):
        def strip(self, *chars):
            return Loud(str.strip(self, *chars).upper())

        def split(self, *args):
            return [Loud(piece) for piece in str.split(self, *args)]

    assert css(Loud(" a: b ; font-family: x , y ")) == {"A": "B", "FONT-FAMILY": "X , Y"}

    class Plain(str):
        pass

    assert css(Plain("a: 1; b: c")) == {"a": 1, "b": "c"}


def outcome(function, text):
    try:
        return list(function(text).items())
    except ValueError as error:
        # The twin's unpacking says it as 3.10 does; the class has its own words.
        message = str(error)
        return ("ValueError", UNPACK if message == "not enough values to unpack (expected 2, got 1)" else message)


def test_same_as_the_plain_python_twin_on_random_text():
    pieces = [
        ";",
        ":",
        ",",
        '"',
        "'",
        " ",
        "\t",
        "\n",
        "\u2003",
        "\x1c",
        "\x85",
        "\u00a0",
        "0",
        "7",
        "\u0663",
        "\u00b2",
        "a",
        "Z",
        "\u00e9",
        "\U0001f600",
        "font-family",
        "font-family:",
        "12",
        "px",
    ]
    rng = random.Random(1234)
    for _ in range(5000):
        text = "".join(rng.choice(pieces) for _ in range(rng.randrange(0, 16)))
        assert outcome(css, text) == outcome(reference, text), repr(text)


# ---- files ----


def test_file_is_read_as_utf8(tmp_path):
    path = tmp_path / "site.css"
    path.write_text("color: blue;\nfont-family: \u00c9l\u00e9gante, serif;", encoding="utf-8")
    assert (
        css(str(path))
        == css(path.read_text(encoding="utf-8"))
        == {"color": "blue", "font-family": ["\u00c9l\u00e9gante", "serif"]}
    )
    assert css(path) == css(str(path))  # any path os.path.isfile and open accept


def test_folder_is_read_as_declarations(tmp_path):
    with pytest.raises(ValueError, match=UNPACK):
        css(str(tmp_path))
    assert css(str(tmp_path) + ": x") == {str(tmp_path): "x"}


@pytest.fixture
def opened(monkeypatch):
    """Every file object `open` gives to _css."""
    files = []

    def recording_open(*args, **kwargs):
        f = open(*args, **kwargs)
        files.append((args, kwargs, f))
        return f

    monkeypatch.setattr(vdom_host, "open", recording_open, raising=False)
    return files


def test_file_is_opened_and_closed(tmp_path, opened):
    path = tmp_path / "a.css"
    path.write_text("a: 1")
    assert css(str(path)) == {"a": 1}
    [(args, kwargs, f)] = opened
    assert args == (str(path), "r") and kwargs == {"encoding": "utf-8"}
    assert f.closed


def test_undecodable_file_is_closed(tmp_path, opened):
    path = tmp_path / "latin1.css"
    path.write_bytes(b"font-family: \xe9l\xe9gante")
    with pytest.raises(UnicodeDecodeError):
        css(str(path))
    [(_, _, f)] = opened
    assert f.closed


@pytest.mark.skipif(hasattr(os, "geteuid") and os.geteuid() == 0, reason="root opens any file")
def test_unreadable_file(tmp_path):
    path = tmp_path / "secret.css"
    path.write_text("a: 1")
    path.chmod(0)
    with pytest.raises(PermissionError):
        css(str(path))


class Manager:
    """A context manager that records the protocol calls made on it."""

    def __init__(self, log, read, swallow=False, exit_error=None):
        self.log, self.text, self.swallow, self.exit_error = log, read, swallow, exit_error

    def __enter__(self):
        self.log.append("enter")
        return self

    def read(self, *args):
        self.log.append(("read", args))
        if isinstance(self.text, BaseException):
            raise self.text
        return self.text

    def __exit__(self, *info):
        self.log.append(("exit", info[:2], sys.exc_info()[1]))
        if self.exit_error:
            raise self.exit_error
        return self.swallow


@pytest.fixture
def fake_file(monkeypatch):
    """Makes os.path.isfile true and open return a recording manager."""
    log = []
    manager = {}

    class Path:
        @staticmethod
        def isfile(path):
            log.append(("isfile", path))
            return True

    class FakeOs:
        path = Path

    def fake_open(*args, **kwargs):
        log.append(("open", args, kwargs))
        return Manager(log, **manager)

    monkeypatch.setattr(vdom_host, "os", FakeOs)
    monkeypatch.setattr(vdom_host, "open", fake_open, raising=False)

    def use(**options):
        manager.update(options)
        return log

    return use


def test_context_protocol_on_success(fake_file):
    log = fake_file(read="a: 2")
    assert css("name.css") == {"a": 2}
    assert log == [
        ("isfile", "name.css"),
        ("open", ("name.css", "r"), {"encoding": "utf-8"}),
        "enter",
        ("read", ()),
        ("exit", (None, None), None),
    ]


def test_context_protocol_on_error(fake_file):
    error = KeyError("read failed")
    log = fake_file(read=error)
    with pytest.raises(KeyError) as raised:
        css("name.css")
    assert raised.value is error
    assert log[-1] == ("exit", (KeyError, error), error)  # __exit__ runs while it is being handled


def test_exit_that_swallows_the_error(fake_file):
    fake_file(read=KeyError("read failed"), swallow=True)
    # Nothing was read: the argument itself is the declarations text.
    assert css("name.css: x") == {"name.css": "x"}


def test_error_from_exit_has_the_read_error_as_context(fake_file):
    error = KeyError("read failed")
    fake_file(read=error, exit_error=RuntimeError("close failed"))
    with pytest.raises(RuntimeError) as raised:
        css("name.css")
    assert raised.value.__context__ is error
    assert sys.exc_info() == (None, None, None)


def test_interrupt_while_reading_still_closes(fake_file):
    log = fake_file(read=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        css("name.css")
    assert log[-1][0] == "exit"


def test_no_reference_leaks(tmp_path):
    path = tmp_path / "a.css"
    path.write_text("color: blue; font-family: a, b; width: 10")
    texts = ["color: red; font-size: 12; font-family: \"A\", 'B'; x: y:z;;", str(path)]

    def once():
        for text in texts:
            css(text)
        for bad in ("color", "x: \u00b2", b"a: b", str(tmp_path)):
            try:
                css(bad)
            except (ValueError, TypeError):
                pass

    assert_no_leak(once)


# ---- whole numbers ----


@pytest.mark.parametrize("key", ["k", "\u0100k", "\U0001f600k"])  # one, two and four bytes a character
@pytest.mark.parametrize(
    "digits",
    [
        "0",
        "007",
        "9" * 18,
        "1" + "0" * 18,
        "9" * 19,
        "0" * 40 + "5",
        "12345678901234567890123",
        "1\u0662",
        "\u0663" * 20,
    ],
)
def test_whole_numbers_of_every_length_and_width(key, digits):
    text = f"{key}: {digits}; {key}2: x{digits}"
    assert outcome(css, text) == outcome(reference, text)
    assert type(css(text)[key]) is int


def test_int_is_looked_up_when_used(monkeypatch):
    calls = []

    def recording_int(value):
        calls.append((type(value), value))
        return len(value)

    monkeypatch.setattr(vdom_host, "int", recording_int, raising=False)
    assert css("a: 12; b: 0034; c: " + "9" * 30) == {"a": 2, "b": 4, "c": 30}
    assert calls == [(str, "12"), (str, "0034"), (str, "9" * 30)]
