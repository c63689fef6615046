// The example page's script, served from assets/js. ReactPy owns the body,
// so this only marks the document as having loaded it.
document.documentElement.dataset.siteScript = "loaded";
