"""What the installed package holds, and how it fails on an interpreter it is not built for."""

import importlib.metadata
import subprocess
import sysconfig
from pathlib import Path

import veltra_reactpy

PACKAGE = Path(veltra_reactpy.__file__).parent
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
EDITABLE = not PACKAGE.is_relative_to(sysconfig.get_paths()["purelib"])


def test_the_install_holds_no_sources():
    # The wheel's own list of what it installed.
    files = [str(f) for f in importlib.metadata.files("veltra_reactpy")]
    assert not [
        f for f in files if f.endswith((".cpp", ".hpp", ".h", ".c", ".txt")) and not f.startswith("veltra_reactpy-")
    ]
    if not EDITABLE:
        package = sorted(
            f
            for f in files
            if f.startswith("veltra_reactpy/")
            and "__pycache__" not in f
            and not f.startswith("veltra_reactpy/example/")
        )
        assert package == [
            f"veltra_reactpy/{name}"
            for name in sorted(
                [
                    "__init__.py",
                    "__main__.py",
                    "cli.py",
                    "gunicorn_conf.py",
                    "reading.py",
                    "site.py",
                    f"vdom_host{SUFFIX}",
                    f"vdom_scan{SUFFIX}",
                ]
            )
        ]


def test_the_package_folder_holds_no_folders():
    # A folder beside a built module would be imported as a namespace package
    # by an interpreter the module is not built for.
    # The bundled example's folder holds no module names.
    assert [p.name for p in PACKAGE.iterdir() if p.is_dir() and p.name != "__pycache__"] == ["example"]
    assert not list((PACKAGE / "example").rglob("*.py"))


def test_import_on_another_interpreter_fails_naming_the_builds(other_python):
    code = f"""
import sys
sys.path.insert(0, {str(PACKAGE.parent)!r})
try:
    import veltra_reactpy.vdom_host
except ImportError as error:
    print(error.name)
    print(error)
    print("%d.%d" % sys.version_info[:2], sys.implementation.cache_tag)
else:
    print("imported")
"""
    proc = subprocess.run([other_python, "-I", "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    name, message, running = proc.stdout.splitlines()
    version, tag = running.split()
    assert name == "veltra_reactpy.vdom_host"
    builds = "none" if EDITABLE else f"vdom_host{SUFFIX}"
    assert message == (
        f"veltra_reactpy.vdom_host is not built for this interpreter (Python {version}, {tag}); "
        f"builds found: {builds}. Install the package with this interpreter."
    )
