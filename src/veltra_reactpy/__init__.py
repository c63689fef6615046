"""Serve the HTML text of a page as a live ReactPy page.

The work is done by two native modules: ``veltra_reactpy.vdom_host`` (the
class ``VeltraVdomHost``) and ``veltra_reactpy.vdom_scan`` (``VdomScan``).
"""
