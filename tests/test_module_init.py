"""Module initialisation of both native modules, each case in a fresh interpreter."""

import textwrap

import pytest

MODULES = ["veltra_reactpy.vdom_host", "veltra_reactpy.vdom_scan"]


@pytest.mark.parametrize("name", MODULES)
def test_import_again_after_removal_returns_the_same_module_without_rerunning(run_python, name):
    run_python(f"""
        import sys, importlib
        first = importlib.import_module("{name}")
        cls = first.VdomScan if hasattr(first, "VdomScan") else first.VeltraVdomHost
        first.marker = "kept"
        del sys.modules["{name}"]
        second = importlib.import_module("{name}")
        assert second is first
        assert second.marker == "kept"
        assert (second.VdomScan if hasattr(second, "VdomScan") else second.VeltraVdomHost) is cls
        """)


@pytest.mark.parametrize("name", MODULES)
def test_other_interpreter_is_refused(run_python, name):
    run_python(f"""
        import _xxsubinterpreters as interpreters
        import {name} as module
        interp = interpreters.create()
        # Load the very file, past any import hooks that could not run there.
        load = (
            "import importlib.machinery, importlib.util\\n"
            f"loader = importlib.machinery.ExtensionFileLoader({{module.__name__!r}}, {{module.__file__!r}})\\n"
            "spec = importlib.util.spec_from_file_location(loader.name, loader.path, loader=loader)\\n"
            "importlib.util.module_from_spec(spec)\\n"
        )
        try:
            interpreters.run_string(interp, load)
        except interpreters.RunFailedError as error:
            assert str(error) == "<class 'ImportError'>: Interpreter change detected - this module can only be loaded into one interpreter per process.", error
        else:
            raise AssertionError("imported in a second interpreter")
        """)


# Each module keeps its own record of its interpreter: loading one module
# in the main interpreter leaves the other free to load first elsewhere.
# lxml (which ReactPy imports) refuses any second interpreter, so vdom_host's
# run there has ReactPy blocked: its import then fails past the check, and
# leaves the module free for the main interpreter.
@pytest.mark.parametrize(
    "first, other, blocked",
    [
        ("veltra_reactpy.vdom_host", "veltra_reactpy.vdom_scan", None),
        ("veltra_reactpy.vdom_scan", "veltra_reactpy.vdom_host", "reactpy"),
    ],
)
def test_each_module_has_its_own_interpreter(run_python, first, other, blocked):
    # Run in the second interpreter: load the very file, past any import hooks that could not run there.
    load = textwrap.dedent(f"""
        import glob, importlib.machinery, importlib.util, os, sys, warnings
        warnings.simplefilter("ignore")
        blocked = {blocked!r}
        if blocked:
            sys.modules[blocked] = None
        loader = importlib.machinery.ExtensionFileLoader({other!r}, PATH)
        spec = importlib.util.spec_from_file_location(loader.name, loader.path, loader=loader)
        module = importlib.util.module_from_spec(spec)
        try:
            loader.exec_module(module)
        except ImportError as error:
            assert blocked and (error.name or "").split(".")[0] == blocked, error
        else:
            assert not blocked
        """)
    run_python(f"""
        import glob, os
        import _xxsubinterpreters as interpreters
        import {first} as loaded
        [path] = glob.glob(os.path.join(os.path.dirname(loaded.__file__), "{other.rsplit(".", 1)[1]}.*"))
        interpreters.run_string(interpreters.create(), "PATH = %r\\n" % path + {load!r})
        try:
            import {other}
        except ImportError as error:
            assert {blocked!r} is None, error
            assert str(error) == "Interpreter change detected - this module can only be loaded into one interpreter per process.", error
        else:
            assert {blocked!r} is not None, "{other} imported here after another interpreter"
        """)


# The check compares the interpreter that runs a module with the one it was
# built for: a 3.10 build is loaded by another version (warnings as errors
# stop the import at the warning, before any code that needs the 3.10 layout).
@pytest.mark.parametrize("name", MODULES)
def test_another_interpreter_version_is_warned_about(other_python, name):
    import importlib
    import subprocess

    module = importlib.import_module(name)
    code = textwrap.dedent(f"""
        import importlib.machinery, importlib.util, sys
        loader = importlib.machinery.ExtensionFileLoader({name!r}, {module.__file__!r})
        spec = importlib.util.spec_from_file_location(loader.name, loader.path, loader=loader)
        try:
            loader.exec_module(importlib.util.module_from_spec(spec))
        except RuntimeWarning as warning:
            print(warning)
        else:
            print("no warning")
        print("%d.%d" % sys.version_info[:2])
        """)
    proc = subprocess.run(
        [other_python, "-I", "-W", "error::RuntimeWarning", "-c", code], capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
    message, version = proc.stdout.splitlines()
    assert message == (f"compile time Python version 3.10 of module '{name}' does not match runtime version {version}")


@pytest.mark.parametrize("name, short", [(m, m.rsplit(".", 1)[1]) for m in MODULES])
def test_executing_on_another_module_object_is_refused(run_python, name, short):
    run_python(f"""
        import ctypes, importlib, types
        module = importlib.import_module("{name}")
        library = ctypes.PyDLL(module.__file__)
        init = getattr(library, "PyInit_{short}")
        init.restype = ctypes.c_void_p
        definition = init()
        api = ctypes.pythonapi
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        try:
            api.PyModule_ExecDef(types.ModuleType("other"), definition)
        except RuntimeError as error:
            assert str(error) == "Module '{short}' has already been imported. Re-initialisation is not supported.", error
        else:
            raise AssertionError("executed twice")
        """)


@pytest.mark.parametrize(
    "name, blocked",
    [
        ("veltra_reactpy.vdom_host", "veltra_log"),
        ("veltra_reactpy.vdom_host", "veltra_timer"),
        ("veltra_reactpy.vdom_host", "flask"),
        ("veltra_reactpy.vdom_scan", "requests"),
        ("veltra_reactpy.vdom_scan", "bs4"),
    ],
)
def test_missing_dependency_fails_the_import_and_a_later_import_starts_afresh(run_python, name, blocked):
    run_python(f"""
        import importlib, sys
        sys.modules["{blocked}"] = None
        try:
            importlib.import_module("{name}")
        except ImportError as error:
            assert "{blocked}" in str(error), error
        else:
            raise AssertionError("imported without {blocked}")
        assert "{name}" not in sys.modules
        del sys.modules["{blocked}"]
        module = importlib.import_module("{name}")
        assert hasattr(module, "VdomScan") or hasattr(module, "VeltraVdomHost")
        """)


@pytest.mark.parametrize(
    "name, missing", [("veltra_reactpy.vdom_scan", "Comment"), ("veltra_reactpy.vdom_host", "Comment")]
)
def test_from_import_of_a_missing_name(run_python, name, missing):
    run_python(f"""
        import importlib, bs4
        del bs4.{missing}
        try:
            importlib.import_module("{name}")
        except ImportError as error:
            assert str(error) == "cannot import name {missing}", error
        else:
            raise AssertionError("imported")
        """)


def test_from_import_falls_back_to_the_registry(run_python):
    run_python("""
        import sys, types, bs4
        original = bs4.Comment
        del bs4.Comment
        sys.modules["bs4.Comment"] = stand_in = types.SimpleNamespace()
        import veltra_reactpy.vdom_scan as scan
        assert scan.Comment is stand_in
        """)


def test_failure_in_an_imported_module_propagates_unchanged(run_python):
    run_python("""
        import sys, types
        class Exploding(types.ModuleType):
            def __getattr__(self, name):
                raise KeyError("boom")
        sys.modules["veltra_timer"] = Exploding("veltra_timer")
        try:
            import veltra_reactpy.vdom_host
        except KeyError as error:
            assert error.args == ("boom",)
        else:
            raise AssertionError("imported")
        """)
