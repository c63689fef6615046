"""Module initialisation of both native modules, each case in a fresh interpreter."""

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


@pytest.mark.parametrize("name, missing", [("veltra_reactpy.vdom_scan", "Comment"), ("veltra_reactpy.vdom_host", "Comment")])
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
