"""Serve the HTML text of a page as a live ReactPy page.

The work is done by two native modules: ``veltra_reactpy.vdom_host`` (the
class ``VeltraVdomHost``) and ``veltra_reactpy.vdom_scan`` (``VdomScan``).
"""

# The one check this package makes: that its modules are built for the
# interpreter importing them, so that a build for another interpreter fails
# here, saying so, and not later and obscurely. vdom_host is for Linux only.
import importlib.util as _util
import os as _os
import sys as _sys

for _name in ("vdom_host", "vdom_scan") if _sys.platform.startswith("linux") else ("vdom_scan",):
    _spec = _util.find_spec(f"{__name__}.{_name}")
    if _spec is None or _spec.submodule_search_locations is not None:
        _builds = sorted(f for d in __path__ if _os.path.isdir(d) for f in _os.listdir(d) if f.startswith(_name + "."))
        raise ImportError(
            f"{__name__}.{_name} is not built for this interpreter "
            f"(Python {_sys.version_info[0]}.{_sys.version_info[1]}, {_sys.implementation.cache_tag}); "
            f"builds found: {', '.join(_builds) or 'none'}. Install the package with this interpreter.",
            name=f"{__name__}.{_name}",
        )

del _util, _os, _sys, _name, _spec
