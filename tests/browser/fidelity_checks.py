"""What a reader sees of a page in Chromium, and how two such readings differ:
shared by the case-page test (tests/browser/test_fidelity.py) and the corpus
tool (tools/fidelity.py), so that both judge a served page the same way.

A reading holds the visible text of a root element (innerText), the text of
each `pre` below it, for each element in document order its name (with
`svg:` or `math:` before it outside the HTML namespace), its attributes, the
DOM properties that hold a control's state and its computed style, where each
link leads, and the page around the root: its place, title, the html and
body elements' attributes, the body's children and its visible text.
`differences` compares the reading of an original page with that of the same
page served through the package; each difference has a kind, and each kind
one cause.

Run as a script, this module serves one page through the package as a user's
script does, on the given host and port, with ./assets as its asset folder:

    python tests/browser/fidelity_checks.py [--tied] PAGE HOST PORT [browser]

("browser": the page is read as the browser reads it, veltra_reactpy.reading),
or serves a whole folder through the package's command:

    python tests/browser/fidelity_checks.py [--tied] [--follow-links] --site FOLDER HOST PORT

(--follow-links: the command's, which serves what links out of the folder
lead to). With --tied the process dies with the process that started it.
"""

from __future__ import annotations

import collections
import dataclasses
import json
import re
import sys
import urllib.parse
from pathlib import Path

# The corpora of real pages, by Debian package: the documentation of five
# generators, each page compared served and opened directly.
CORPORA = {
    "python3.11-doc": "/usr/share/doc/python3.11/html",
    "postgresql-doc-15": "/usr/share/doc/postgresql-doc-15/html",
    "libsdl2-doc": "/usr/share/doc/libsdl2-doc/html",
    "python-django-doc": "/usr/share/doc/python-django-doc/html",
    "mkdocs-doc": "/usr/share/doc/mkdocs/html",
}
# More that the tool knows by name, measured only on request: pages of
# other makers (asciidoc, texinfo, sqlite's own), on which nothing was tuned.
MORE_CORPORA = {
    "git-doc": "/usr/share/doc/git-doc",
    "bash-doc": "/usr/share/doc/bash",
    "sqlite3-doc": "/usr/share/doc/sqlite3",
}

# The served page's body: ReactPy's client mounts the live layout on the body
# itself (the page's HTML answer lends it the id the client looks for).
SERVED_ROOT = "body"
# The same body in the page's HTML response, which readers without scripts
# read (and everyone sees until the live layout takes over).
PAINTED_ROOT = "body"
# True once the live layout has taken over and the page's scripts have run.
LIVE = "() => window.veltraLive === true"

# DOM properties that hold what a control (or any element) shows; read where
# the element has them.
STATE_PROPERTIES = [
    "checked",
    "selected",
    "disabled",
    "value",
    "open",
    "hidden",
    "readOnly",
    "required",
    "multiple",
    "spellcheck",
    "translate",
    "draggable",
]

# Block elements that the HTML5 tree builder never leaves inside a p.
MISNESTED = ", ".join(
    f"p {tag}"
    for tag in "address article aside blockquote details dialog div dl fieldset figure footer form h1 h2 h3 "
    "h4 h5 h6 header hr main menu nav ol p pre section table ul".split()
)

# The computed style of each element that a reader sees: its font, colour,
# box and flow.
STYLES = [
    "display",
    "visibility",
    "position",
    "float",
    "font-family",
    "font-size",
    "font-weight",
    "font-style",
    "line-height",
    "color",
    "background-color",
    "margin-top",
    "margin-right",
    "margin-bottom",
    "margin-left",
    "white-space",
    "text-align",
]

READ = """([selectors, properties, MISNESTED, STYLES]) => {
    // The first of the selectors that finds an element is the root; none: the body.
    const root = selectors.length ? selectors.map(s => document.querySelector(s)).find(e => e) : document.body;
    if (!root) return null;
    const SVG = 'http://www.w3.org/2000/svg', MATH = 'http://www.w3.org/1998/Math/MathML';
    const elements = [];
    // Each element with its path from the root: names and the count of
    // same-named siblings before, so that a lost element moves no other.
    const walk = (parent, path) => {
        const seen = {};
        for (const el of parent.children) {
            const prefix = el.namespaceURI === SVG ? 'svg:' : el.namespaceURI === MATH ? 'math:' : '';
            const name = prefix + el.localName;
            seen[name] = (seen[name] || 0) + 1;
            const here = path + '/' + name + '[' + seen[name] + ']';
            const attributes = {};
            for (const a of el.attributes) attributes[a.name] = a.value;
            // The same declarations, however the page or the client spelled them.
            if ('style' in attributes && el.style) attributes.style = el.style.cssText;
            const state = {};
            if (!prefix) for (const p of properties) if (p in el) state[p] = el[p];
            const computed = getComputedStyle(el);
            elements.push([name, attributes, state, here, STYLES.map(p => computed.getPropertyValue(p))]);
            walk(el, here);
        }
    };
    walk(root, '');
    // What each svg draws: the box of its content, in its own units, taken
    // from a copy laid out where no stylesheet hides it.
    const drawn = [...root.querySelectorAll('svg')].map(svg => {
        const copy = svg.cloneNode(true);
        copy.setAttribute('style', 'display: inline !important; position: absolute; visibility: hidden');
        document.documentElement.appendChild(copy);
        try { const box = copy.getBBox(); return [Math.round(box.width), Math.round(box.height)]; }
        catch (e) { return null; }
        finally { copy.remove(); }
    });
    // Where a text node of blanks only shows as a blank (it has a box),
    // named by its neighbours: what a lost line feed leaves out.
    const shown = {};
    const range = document.createRange();
    const near = n => n ? (n.nodeType === 1 ? n.localName : '#text') : '-';
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (!/^[ \\t\\n\\r\\f]+$/.test(n.data)) continue;
        range.selectNodeContents(n);
        if (![...range.getClientRects()].some(r => r.width > 0)) continue;
        const at = `between <${near(n.previousSibling)}> and <${near(n.nextSibling)}> in <${n.parentNode.localName}>`;
        shown[at] = (shown[at] || 0) + 1;
    }
    const body = document.body;
    const attributesOf = el => el ? Object.fromEntries([...el.attributes].map(a => [a.name, a.value])) : {};
    // As one text: Playwright's own transfer of a large value takes seconds.
    return JSON.stringify({
        text: root.innerText,
        // Where each link leads, as the browser resolves it: only an href of
        // http(s) or none (a path) leads to the same place from a file and
        // served; any other scheme, and what does not resolve, is taken as
        // written (an svg link's href is an animated value, resolved here as
        // the browser does).
        links: [...root.querySelectorAll('a[href], area[href]')].map(a => {
            const written = a.getAttribute('href');
            const scheme = /^[ \\t\\n\\r\\f]*([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(written);
            if (scheme && !/^https?$/i.test(scheme[1])) return written;
            try { return new URL(written, document.baseURI).href; }
            catch (e) { return written; }
        }),
        // The page around the root: what a reader or a `body > ...` selector meets.
        page: {
            location: location.href,
            title: document.title,
            html: attributesOf(document.documentElement),
            body: body ? body.localName : null,
            body_attributes: attributesOf(body),
            body_children: body ? [...body.children].map(e => e.localName) : [],
            // Quirks, limited quirks or none follow from the doctype, and
            // change the layout (compatMode tells only quirks apart).
            doctype: document.doctype ? [document.doctype.name, document.doctype.publicId, document.doctype.systemId] : null,
            mode: document.compatMode,
            text: body ? body.innerText : '',
        },
        pres: [...root.querySelectorAll('pre')].map(p => p.innerText),
        elements,
        drawn,
        shown,
        // What shows only while scripts are off.
        noscript: [...root.querySelectorAll('noscript')].map(e => e.innerText),
        in_noscript: [...root.querySelectorAll('noscript *')].map(e => e.localName),
        // Blocks inside a p, which no HTML5 tree builder makes.
        misnested: root.querySelectorAll(MISNESTED).length,
    });
}"""

# Attributes whose presence is all they say.
BOOLEAN_ATTRIBUTES = frozenset(
    "allowfullscreen async autofocus autoplay checked controls default defer disabled formnovalidate hidden "
    "inert ismap itemscope loop multiple muted nomodule novalidate open playsinline readonly required "
    "reversed selected".split()
)

# Attributes that only set a control's initial state: the client sets the
# state itself (a property) rather than the attribute, so they are judged
# by the state measure.
STATE_ATTRIBUTES = {"input": {"checked", "value"}, "option": {"selected"}}

# Elements that the browser's tree builder adds where the page leaves them out.
IMPLIED = {"tbody"}

# The values of an enumerated attribute that say no, and what the DOM writes
# back for a property set true.
OFF = {"off", "false", "no"}
ON = {"on", "true", "yes"}

HTML_PARSER = (
    "Beautiful Soup's html.parser does not follow the HTML5 tree-building rules: it leaves a "
    "block inside a p where the browser closes the p, and implies no tbody"
)

MEASURES = ["text", "pre", "elements", "attributes", "state", "svg", "styles", "links", "body", "title"]

# The measures that need the whole page and where it lies: a reading of a
# part of a page has no links to resolve against a site, no body or title.
PAGE_MEASURES = {"links", "body", "title"}

# Computed properties by what a reader notices of them.
STYLE_GROUPS = {
    "display": "box",
    "visibility": "box",
    "position": "box",
    "float": "box",
    "font-family": "font",
    "font-size": "font",
    "font-weight": "font",
    "font-style": "font",
    "line-height": "font",
    "color": "colour",
    "background-color": "colour",
    "margin-top": "margins",
    "margin-right": "margins",
    "margin-bottom": "margins",
    "margin-left": "margins",
    "white-space": "text flow",
    "text-align": "text flow",
}


@dataclasses.dataclass(frozen=True)
class Cause:
    text: str
    # None where the package can make the served page show what the original
    # does; otherwise why not.
    out_of_scope: str | None = None


# Every kind of difference the readings can show, with its cause. A kind not
# listed here has no known cause.
CAUSES = {
    "pre: line feeds lost": Cause("text nodes of exactly one line feed are dropped, also inside pre"),
    "pre: leading line feed kept": Cause(
        "the line feed right after <pre> that the browser's parser drops shows as a blank line"
    ),
    "pre: text differs": Cause("the text of a pre block differs otherwise"),
    "pre: block missing": Cause("a pre block of the original is not in the served page"),
    "pre: block added": Cause("the served page has a pre block the original lacks"),
    "text: blank lost": Cause(
        "a line feed that the page's stylesheet lets show (between elements it lays out inline) is dropped"
    ),
    "text: blank added": Cause("a blank shows between elements where the original shows none"),
    "text: noscript": Cause(
        "the original is read with scripts off, where noscript content shows; served, scripts run",
        out_of_scope="a property of the comparison: the served page needs scripts",
    ),
    "elements: implied by the browser's parser": Cause(HTML_PARSER, out_of_scope="html.parser"),
    "attributes: paired across html.parser's nesting": Cause(
        "elements that html.parser nests otherwise pair with other elements of the same name",
        out_of_scope="html.parser",
    ),
    "elements: inside noscript": Cause(
        "the original is read with scripts off, where noscript content is parsed as elements",
        out_of_scope="a property of the comparison: the served page needs scripts",
    ),
    "attributes: enumerated value inverted": Cause(
        "an enumerated attribute whose DOM property is a boolean is set from its text, which is true"
    ),
    "elements: nested as html.parser nests them": Cause(HTML_PARSER, out_of_scope="html.parser"),
    "text: blanks differ": Cause("line feeds between inline content are dropped, joining the words around them"),
    "text: whitespace differs": Cause(
        "the same words, with other whitespace between them as the browser lays it out (indentation, "
        "line feeds, blanks)"
    ),
    "styles: box": Cause(
        "an element's display, visibility, position or float differs: a stylesheet that did "
        "not load, a selector that no longer matches, an element that moved"
    ),
    "styles: font": Cause(
        "an element's font differs: a stylesheet or font that did not load, or a selector that no longer matches"
    ),
    "styles: colour": Cause("an element's colour or background differs"),
    "styles: margins": Cause("an element's margins differ"),
    "styles: text flow": Cause("an element's white-space or text-align differs"),
    "links: resolve elsewhere": Cause(
        "a link leads elsewhere from the served page than from the original file (the page is not served "
        "at its own path below the site, or its href was changed)"
    ),
    "links: count differs": Cause("the served page has another number of links"),
    "links: page ends elsewhere": Cause(
        "after its redirects the served page ends at another place in the site than the original"
    ),
    "body: attributes": Cause("the body element's own attributes do not reach the served body"),
    "body: children elsewhere": Cause(
        "the body's children are not the served body's children (they sit inside the client's mount), "
        "so `body > ...` selectors stop matching"
    ),
    "html: attributes": Cause("the html element's attributes (lang, dir, class) differ"),
    "page: rendering mode": Cause(
        "the served page has another doctype than the original, which puts the browser in another mode "
        "(quirks, limited quirks, no quirks) and changes the layout"
    ),
    "title: differs": Cause("the page's title differs"),
    "text: lost": Cause("text of the original is missing from the served page"),
    "text: added": Cause("the served page shows text the original does not"),
    "text: changed": Cause("text differs in another way"),
    "elements: lost": Cause("elements that reactpy.html has no constructor for vanish with their subtree"),
    "elements: name or namespace": Cause(
        "SVG and MathML elements lose the case of their names or land in the HTML namespace"
    ),
    "elements: MathML in the HTML namespace": Cause(
        "MathML elements are built under their names, but ReactPy 1.0's client (Preact) makes only SVG "
        "elements in a namespace of their own: the text shows, the layout of the formula does not",
        out_of_scope="ReactPy's client",
    ),
    "elements: count differs": Cause("an element appears a different number of times"),
    "elements: none served": Cause(
        "the served page shows no element at all, so that no attribute, state or style can be compared"
    ),
    "attributes: event handler left out": Cause(
        "inline event handlers cannot run through ReactPy's client and are left out of the built page",
        out_of_scope="by design: a click must not raise an error in the browser",
    ),
    "attributes: name case": Cause("SVG attribute names lose their case (viewBox arrives as viewbox)"),
    "attributes: missing": Cause("an attribute of the original is missing from the served element"),
    "attributes: added": Cause("the served element has an attribute the original lacks"),
    "attributes: value differs": Cause("an attribute's value differs"),
    "state: differs": Cause("a control's state (checked, selected, disabled, value, open, hidden...) differs"),
    "svg: draws differently": Cause("an svg's content has another size, or draws nothing"),
}


@dataclasses.dataclass(frozen=True)
class Difference:
    measure: str
    kind: str
    detail: str

    @property
    def cause(self) -> Cause | None:
        return CAUSES.get(self.kind)


def _arguments(selector):
    selectors = [] if selector is None else [selector] if isinstance(selector, str) else list(selector)
    return [selectors, STATE_PROPERTIES, MISNESTED, STYLES]


def read(page, selector=None):
    """The reading of a page (Playwright's sync page) below `selector` (or
    the first of several that finds an element), or of its body."""
    return _loaded(page.evaluate(READ, _arguments(selector)))


async def read_async(page, selector=None):
    return _loaded(await page.evaluate(READ, _arguments(selector)))


def _loaded(text):
    if text is None:
        raise LookupError("the page has no such root element")
    return json.loads(text)


def blanks(text):
    """Visible text with every run of whitespace counted as one blank."""
    return re.sub(r"[ \t\n\r\f]+", " ", text).strip()


def _short(text, limit=70):
    text = repr(text)
    return text if len(text) <= limit else text[: limit - 3] + "..."


def _text_kind(original, served):
    if re.sub(r"\s", "", original) == re.sub(r"\s", "", served):
        return "text: blanks differ"
    a, b = collections.Counter(original.split()), collections.Counter(served.split())
    if not b - a:
        return "text: lost"
    if not a - b:
        return "text: added"
    return "text: changed"


def _blank_changes(original, served):
    """Whether texts that differ in blanks alone lose blanks, and whether they gain any."""
    i = j = 0
    lost = added = False
    while i < len(original) and j < len(served):
        if original[i] == served[j]:
            i, j = i + 1, j + 1
        elif original[i] == " ":
            lost, i = True, i + 1
        else:
            added, j = True, j + 1
    return lost or i < len(original), added or j < len(served)


def _first_change(original, served, width=30):
    """Where two texts first part, with a little context on each side."""
    i = 0
    while i < min(len(original), len(served)) and original[i] == served[i]:
        i += 1
    start = max(0, i - width)
    return f"{_short(original[start : i + width])} shows as {_short(served[start : i + width])}"


def _pre_kind(original, served):
    if original.replace("\n", "") == served.replace("\n", ""):
        if served == "\n" + original:
            return "pre: leading line feed kept"
        return "pre: line feeds lost"
    return "pre: text differs"


def _normal(name, attributes):
    tag = name.rpartition(":")[2]
    kept_apart = STATE_ATTRIBUTES.get(tag, ())
    return {
        k: ("" if k in BOOLEAN_ATTRIBUTES and tag == name else v) for k, v in attributes.items() if k not in kept_apart
    }


def _common(a, b, limit):
    """Index pairs of a longest common subsequence of `a` and `b` (Myers' diff,
    fast where the sequences differ in few places), or None past `limit` edits."""
    n, m = len(a), len(b)
    v = {1: 0}
    trace = []
    for d in range(min(n + m, limit) + 1):
        trace.append(dict(v))
        for k in range(-d, d + 1, 2):
            x = v[k + 1] if k == -d or (k != d and v[k - 1] < v[k + 1]) else v[k - 1] + 1
            y = x - k
            while x < n and y < m and a[x] == b[y]:
                x, y = x + 1, y + 1
            v[k] = x
            if x >= n and y >= m:
                pairs = []
                for back in range(d, -1, -1):
                    v = trace[back]
                    k = x - y
                    before = k + 1 if k == -back or (k != back and v[k - 1] < v[k + 1]) else k - 1
                    px = v[before] if back else 0
                    py = px - before if back else 0
                    while x > px and y > py:
                        x, y = x - 1, y - 1
                        pairs.append((x, y))
                    x, y = px, py
                return pairs[::-1]
    return None


def _pairs(original, served):
    """Pairs of (original element, served element) that stand for each other:
    the elements of a longest common subsequence of names, or where the
    pages differ too much for that, those at the same path from the root."""
    a = [e[0] for e in original]
    b = [e[0] for e in served]
    if a == b:
        return list(zip(original, served))
    start = 0
    while start < min(len(a), len(b)) and a[start] == b[start]:
        start += 1
    end = 0
    while end < min(len(a), len(b)) - start and a[-1 - end] == b[-1 - end]:
        end += 1
    middle = _common(a[start : len(a) - end], b[start : len(b) - end], 1000)
    if middle is None:
        at = {e[3]: e for e in served}
        return [(e, at[e[3]]) for e in original if e[3] in at]
    pairs = list(zip(original[:start], served[:start]))
    pairs += [(original[start + i], served[start + j]) for i, j in middle]
    if end:
        pairs += zip(original[-end:], served[-end:])
    return pairs


def site_path(url, base):
    """A URL below `base` (a site's root) as its path from there, unquoted;
    any other URL as it is."""
    if base and url.startswith(base):
        return urllib.parse.unquote(url[len(base) :])
    return url


def unsteady(first, second):
    """The attributes that two readings of the same page set otherwise, as
    (element path, name): what the page's scripts make anew on every load
    (ids from the clock or from random numbers), which no served page can
    repeat."""
    at = {e[3]: e[1] for e in second["elements"]}
    found = set()
    for _, attributes, _, path, _ in first["elements"]:
        other = at.get(path)
        if other is None:
            continue
        found.update((path, key) for key in set(attributes) | set(other) if attributes.get(key) != other.get(key))
    return found


def differences(original, served, site=None, scripts_differ=False, unsteady_attributes=frozenset()):
    """Every difference between the reading of an original page and of its
    served page. `site` holds the root URLs of the original's site and of the
    served site, for a reading of whole pages: links and the page's place are
    then compared as paths below them, with the body and the title.
    `scripts_differ` says that the original was read with scripts off and
    the served page with scripts on. The attributes of `unsteady_attributes`
    (see unsteady()) are left out of the comparison."""
    found = []
    add = lambda measure, kind, detail: found.append(Difference(measure, kind, detail))  # noqa: E731

    whole = site is not None
    raw_a = original["page"]["text"] if whole else original["text"]
    raw_b = served["page"]["text"] if whole else served["text"]
    a, b = blanks(raw_a), blanks(raw_b)
    if raw_a != raw_b and a == b:
        add("text", "text: whitespace differs", _first_change(raw_a, raw_b))
    elif a != b:
        kind = _text_kind(a, b)
        without = a
        for hidden in original["noscript"]:
            without = blanks(without.replace(blanks(hidden), " ", 1))
        shown_a, shown_b = collections.Counter(original["shown"]), collections.Counter(served["shown"])
        if scripts_differ and original["noscript"] and without == b:
            add("text", "text: noscript", _first_change(a, b))
        elif kind == "text: blanks differ" and shown_a != shown_b:
            lost, added = _blank_changes(a, b)
            for at, n in sorted((shown_a - shown_b).items()) if lost else ():
                add("text", "text: blank lost", f"{at} ×{n}")
            for at, n in sorted((shown_b - shown_a).items()) if added else ():
                add("text", "text: blank added", f"{at} ×{n}")
        else:
            add("text", kind, _first_change(a, b))

    pres_a, pres_b = original["pres"], served["pres"]
    for a, b in zip(pres_a, pres_b):
        if a != b:
            add("pre", _pre_kind(a, b), _first_change(a, b))
    for a in pres_a[len(pres_b) :]:
        add("pre", "pre: block missing", _short(a))
    for b in pres_b[len(pres_a) :]:
        add("pre", "pre: block added", _short(b))

    counts_a = collections.Counter(e[0] for e in original["elements"])
    counts_b = collections.Counter(e[0] for e in served["elements"])
    in_noscript = collections.Counter(original["in_noscript"] if scripts_differ else ())
    misnested = set()  # names whose elements html.parser nests otherwise
    lowered = collections.Counter()
    for name, n in counts_b.items():
        lowered[name.rpartition(":")[2].lower()] += n
    for name in sorted(set(counts_a) | set(counts_b)):
        n_a, n_b = counts_a[name], counts_b[name]
        if n_a == n_b:
            continue
        if n_b == 0 and ":" in name and lowered[name.rpartition(":")[2].lower()] >= n_a:
            kind = (
                "elements: MathML in the HTML namespace" if name.startswith("math:") else "elements: name or namespace"
            )
            add("elements", kind, f"{name} ×{n_a}")
        elif n_b == 0 and name in IMPLIED:
            add("elements", "elements: implied by the browser's parser", f"{name} ×{n_a}")
        elif n_b == 0:
            add("elements", "elements: lost", f"{name} ×{n_a}")
        elif n_a == 0 and any(name.lower() == other.rpartition(":")[2].lower() for other in counts_a if ":" in other):
            continue  # the other side of a name or namespace difference
        elif n_a - n_b == in_noscript[name]:
            add("elements", "elements: inside noscript", f"{name} {n_a} in the original, {n_b} served")
        elif served["misnested"] > original["misnested"]:
            misnested.add(name)
            add("elements", "elements: nested as html.parser nests them", f"{name} {n_a} in the original, {n_b} served")
        else:
            add("elements", "elements: count differs", f"{name} {n_a} in the original, {n_b} served")

    if original["elements"] and not served["elements"]:
        # Nothing to pair: the measures of paired elements cannot hold.
        for measure in ("attributes", "state", "styles"):
            add(measure, "elements: none served", f"{len(original['elements'])} elements in the original")
    styles = collections.Counter()
    for (name, attrs_a, state_a, path, style_a), (_, attrs_b, state_b, _, style_b) in _pairs(
        original["elements"], served["elements"]
    ):
        if unsteady_attributes:
            attrs_a = {k: v for k, v in attrs_a.items() if (path, k) not in unsteady_attributes}
            attrs_b = {k: v for k, v in attrs_b.items() if (path, k) not in unsteady_attributes}
        if style_a != style_b:
            for prop, value_a, value_b in zip(STYLES, style_a, style_b):
                if value_a != value_b:
                    styles[
                        STYLE_GROUPS[prop], f"<{name}> {prop}: {_short(value_a, 40)} served as {_short(value_b, 40)}"
                    ] += 1
        attrs_a, attrs_b = _normal(name, attrs_a), _normal(name, attrs_b)
        if attrs_a != attrs_b and name in misnested:
            add("attributes", "attributes: paired across html.parser's nesting", f"<{name}>")
        elif attrs_a != attrs_b:
            lower_b = {k.lower(): k for k in attrs_b}
            for key in sorted(set(attrs_a) | set(attrs_b)):
                if key in attrs_a and key in attrs_b:
                    if attrs_a[key] != attrs_b[key] and attrs_a[key] in OFF and attrs_b[key] in ON:
                        add(
                            "attributes",
                            "attributes: enumerated value inverted",
                            f"<{name} {key}>: {attrs_a[key]!r} served as {attrs_b[key]!r}",
                        )
                    elif attrs_a[key] != attrs_b[key]:
                        add(
                            "attributes",
                            "attributes: value differs",
                            f"<{name} {key}>: {_short(attrs_a[key], 40)} served as {_short(attrs_b[key], 40)}",
                        )
                elif key in attrs_a:
                    if key.startswith("on"):
                        add("attributes", "attributes: event handler left out", f"<{name} {key}>")
                    elif key != key.lower() and lower_b.get(key.lower()) == key.lower():
                        add("attributes", "attributes: name case", f"<{name} {key}> served as {key.lower()}")
                    else:
                        add("attributes", "attributes: missing", f"<{name} {key}>")
                elif not (key == key.lower() and any(k.lower() == key and k != key for k in attrs_a)):
                    add("attributes", "attributes: added", f"<{name} {key}={_short(attrs_b[key], 40)}>")
        if state_a != state_b:
            for key in sorted(set(state_a) | set(state_b)):
                if state_a.get(key) != state_b.get(key):
                    add(
                        "state",
                        "state: differs",
                        f"<{name}>.{key}: {_short(state_a.get(key), 30)} served as {_short(state_b.get(key), 30)}",
                    )

    for a, b in zip(original["drawn"], served["drawn"]):
        if a != b:
            add("svg", "svg: draws differently", f"content box {a} served as {b}")
    if len(original["drawn"]) != len(served["drawn"]):
        add("svg", "svg: draws differently", f"{len(original['drawn'])} svg, {len(served['drawn'])} served")

    # One difference per way a property differs, however many elements show it.
    for (group, detail), n in sorted(styles.items()):
        add("styles", f"styles: {group}", f"{detail} ×{n}")

    if whole:
        _page_differences(original, served, site, add)
    return found


def _page_differences(original, served, site, add):
    base_a, base_b = site
    page_a, page_b = original["page"], served["page"]
    # A root-absolute href leads, from a file, to the disk's root; served,
    # to the site's: both are taken as the same path from the root.
    links_a = [site_path(u, base_a) for u in original["links"]]
    links_a = [u[len("file:///") :] if u.startswith("file:///") else u for u in links_a]
    links_b = [site_path(u, base_b) for u in served["links"]]
    if len(links_a) != len(links_b):
        add("links", "links: count differs", f"{len(links_a)} in the original, {len(links_b)} served")
    else:
        moved = [(x, y) for x, y in zip(links_a, links_b) if x != y]
        if moved:
            add(
                "links",
                "links: resolve elsewhere",
                f"{_short(moved[0][0], 50)} served as {_short(moved[0][1], 50)} (of {len(moved)} links)",
            )
    at_a, at_b = site_path(page_a["location"], base_a), site_path(page_b["location"], base_b)
    if at_a.partition("#")[0] != at_b.partition("#")[0]:
        add("links", "links: page ends elsewhere", f"{_short(at_a, 50)} served at {_short(at_b, 50)}")

    body_a, body_b = _normal("body", page_a["body_attributes"]), _normal("body", page_b["body_attributes"])
    for key in sorted(set(body_a) | set(body_b)):
        if body_a.get(key) != body_b.get(key):
            add(
                "body",
                "body: attributes",
                f"{key}: {_short(body_a.get(key), 40)} served as {_short(body_b.get(key), 40)}",
            )
    if page_a["body_children"] != page_b["body_children"]:
        add(
            "body",
            "body: children elsewhere",
            f"body > {_short(' '.join(page_a['body_children']), 50)} served as "
            f"{_short(' '.join(page_b['body_children']), 50)}",
        )
    html_a, html_b = page_a["html"], page_b["html"]
    for key in sorted(set(html_a) | set(html_b)):
        if html_a.get(key) != html_b.get(key):
            add(
                "body",
                "html: attributes",
                f"{key}: {_short(html_a.get(key), 40)} served as {_short(html_b.get(key), 40)}",
            )
    mode_a, mode_b = _mode(page_a), _mode(page_b)
    if mode_a != mode_b:
        add(
            "body",
            "page: rendering mode",
            f"{_doctype(page_a.get('doctype'))} ({mode_a}) served as {_doctype(page_b.get('doctype'))} ({mode_b})",
        )
    if page_a["title"] != page_b["title"]:
        add("title", "title: differs", f"{_short(page_a['title'], 50)} served as {_short(page_b['title'], 50)}")


# The public ids of the doctypes that put the browser in limited-quirks
# mode (the others only with a system id); compatMode tells only quirks apart.
LIMITED_QUIRKS = ("-//w3c//dtd xhtml 1.0 frameset//", "-//w3c//dtd xhtml 1.0 transitional//")
LIMITED_QUIRKS_WITH_SYSTEM = ("-//w3c//dtd html 4.01 frameset//", "-//w3c//dtd html 4.01 transitional//")


def _mode(page):
    """The rendering mode that the page's doctype set: quirks, limited quirks or no quirks."""
    if page.get("mode") == "BackCompat":
        return "quirks"
    _, public, system = page.get("doctype") or (None, "", "")
    public = public.lower()
    if public.startswith(LIMITED_QUIRKS) or (system and public.startswith(LIMITED_QUIRKS_WITH_SYSTEM)):
        return "limited quirks"
    return "no quirks"


def _doctype(doctype):
    if doctype is None:
        return "no doctype"
    name, public, system = doctype
    return _short(
        f"<!DOCTYPE {name}" + (f' PUBLIC "{public}"' if public else "") + (f' "{system}"' if system else "") + ">", 90
    )


def serve(page, host, port, reading="html.parser"):
    """Serves `page` as examples/serve.py does, but from the working folder,
    whose "assets" is the asset folder, with one asset rule per folder in it.
    With `reading` "browser" the page is read as the browser reads it
    (veltra_reactpy.reading)."""
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
    import logging

    from serve import build, run

    if reading == "browser":
        from veltra_reactpy import reading as browser_reading
        from veltra_reactpy import vdom_host

        vdom_host.BeautifulSoup = browser_reading.BeautifulSoup
    logging.basicConfig(level=logging.INFO, format="%(message)s")
    assets = Path("assets")
    folders = sorted(p.name for p in assets.iterdir() if p.is_dir()) if assets.is_dir() else []
    host_object, app = build(Path(page).read_text(encoding="utf-8"), folders)
    # Debian's documentation links its shared scripts (jquery.js) from
    # /usr/share/javascript: links out of the asset folder are the site's own.
    app.config["VELTRA_ASSET_LINKS_OUT"] = True
    run(host_object, Path(page).name, host, port)


def tie_to_parent():
    """Has the kernel kill this process when the process that started it ends,
    however it ends: a reader's server never outlives the reader."""
    import ctypes
    import os
    import signal

    parent = os.getppid()
    if ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL) != 0:  # PR_SET_PDEATHSIG
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG)")
    if os.getppid() != parent:  # the parent ended before the tie
        sys.exit(1)


def serve_site(folder, host, port, follow_links=False):
    """Serves `folder` as a user does, through the package's command."""
    import os

    command = [sys.executable, "-m", "veltra_reactpy", "serve", str(folder), "--host", host, "--port", str(port)]
    os.execv(sys.executable, command + ["--follow-links"] * follow_links)


if __name__ == "__main__":
    # PAGE HOST PORT, or [--follow-links] --site FOLDER HOST PORT; --tied
    # first: the process dies with its parent.
    arguments = sys.argv[1:]
    if arguments[:1] == ["--tied"]:
        tie_to_parent()
        arguments = arguments[1:]
    follow_links = arguments[:1] == ["--follow-links"]
    arguments = arguments[follow_links:]
    if arguments[:1] == ["--site"]:
        serve_site(arguments[1], arguments[2], int(arguments[3]), follow_links)
    else:
        serve(arguments[0], arguments[1], int(arguments[2]), *arguments[3:4])
