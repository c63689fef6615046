window.ran = function (what) { (window.log = window.log || []).push(what); };
ran("early");
