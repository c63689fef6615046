ran("deferred: " + document.querySelectorAll("pre").length + " pre");
