"""Page text read as the browser reads it, into a Beautiful Soup tree.

``vdom_host`` parses pages with whatever its module namespace calls
``BeautifulSoup``; bound there, :func:`BeautifulSoup` below gives it the tree
that the browser builds from the same text, by the HTML standard's tree
builder (html5lib through Beautiful Soup)::

    from veltra_reactpy import reading, vdom_host
    vdom_host.BeautifulSoup = reading.BeautifulSoup

What that tree has and ``html.parser``'s has not: the elements the browser
implies (``html``, ``head``, ``body``, ``tbody``), closes or moves (a block
closes the open ``p``, an unclosed ``dd`` ends at the next one), character
references read as the browser reads them (``&notit;`` in text,
``?a=1&copy=2`` left alone in an attribute), the text of ``textarea``,
``title``, ``xmp`` and the like as text, the first of two same-named
attributes, every attribute value as written (``class="a\\tb "`` is not split
into a list), and every text node with its whitespace as the DOM has it (no
run of blanks is folded, the line feed that the parser drops after ``<pre>``
is already gone). Past 512 open elements Chromium's parser nests no deeper:
an element it meets there goes beside the one it would have gone in, and so
it does here.
"""

import bs4
from bs4.builder._html5lib import HTML5TreeBuilder, TreeBuilderForHtml5lib
from bs4.element import Doctype, NavigableString, Tag
from html5lib.treebuilders.base import ActiveFormattingElements

__all__ = ["BeautifulSoup", "BrowserDoctype", "BrowserTag"]


class BrowserTag(Tag):
    """An element of a tree read as the browser reads it.

    ``texts_as_in_dom`` tells the native walker and builder that the text
    nodes below are the DOM's own, so their rules for what ``html.parser``
    keeps or folds (which lone line feeds render, the line feed after
    ``<pre>``) do not apply. They read it from the type, never from an
    element (an unknown attribute of a Tag is a search of its subtree).
    """

    texts_as_in_dom = True


class BrowserDoctype(Doctype):
    """A doctype as the browser's tokenizer reads it. Its text is Beautiful
    Soup's; ``doctype_token`` holds what the rendering mode and
    ``document.doctype`` follow from, which that text can lose (a
    malformed doctype forces quirks mode, an identifier may hold a quote):
    ``(name, public_id, system_id, force_quirks)``, a missing identifier as
    None."""

    doctype_token = None


class _FormattingElements(ActiveFormattingElements):
    # Beautiful Soup hands html5lib attribute views that are never equal, so
    # the cap of three equal entries in the list of active formatting
    # elements (that stops <u>a<u>b<u>c<u>d from being reopened four deep in
    # every later block) never applied; the browser's attributes are compared.
    def nodesEqual(self, node1, node2):
        return node1.nameTuple == node2.nameTuple and dict(node1.attributes) == dict(node2.attributes)


class _TreeBuilder(TreeBuilderForHtml5lib):
    def reset(self):
        super().reset()
        self.activeFormattingElements = _FormattingElements()

    def insertDoctype(self, token):
        name, public_id, system_id = token["name"] or "", token["publicId"], token["systemId"]
        doctype = BrowserDoctype(Doctype.for_name_and_ids(name, public_id, system_id))
        doctype.doctype_token = (name, public_id, system_id, not token["correct"])
        self.soup.object_was_parsed(doctype)


class _Builder(HTML5TreeBuilder):
    def prepare_markup(self, markup, user_specified_encoding=None, document_declared_encoding=None, **_):
        # A page that begins <?xml ...?> (XHTML) is HTML to the browser, and
        # read as HTML on purpose: no XMLParsedAsHTMLWarning that it is.
        self.user_specified_encoding = user_specified_encoding
        yield (markup, None, None, False)

    def create_treebuilder(self, namespaceHTMLElements):
        self.underlying_builder = _TreeBuilder(
            namespaceHTMLElements, self.soup, store_line_numbers=self.store_line_numbers
        )
        return self.underlying_builder


# Chromium's parser attaches an element met while more elements than this are
# open to the parent of the element it would have gone in.
MAX_DEPTH = 512


def BeautifulSoup(markup="", features=None):
    """The Beautiful Soup tree of `markup` (text or bytes) as the browser
    builds it. `features` is accepted for the calls that name a parser
    (``vdom_host`` asks for "html.parser") and does not change the reading."""
    soup = bs4.BeautifulSoup(markup, builder=_Builder(multi_valued_attributes=None), element_classes={Tag: BrowserTag})
    _drop_leading_line_feeds_in_cells(soup)
    _flatten_past_max_depth(soup)
    return soup


def _drop_leading_line_feeds_in_cells(soup):
    """The line feed right after <pre>, <listing> or <textarea> that html5lib
    keeps inside a table cell or caption, where the browser drops it as
    anywhere else: html5lib's cell and caption modes hand the start tag to its
    body mode, which would drop the line feed, but read the line feed
    themselves, which do not."""
    for element in soup.find_all(["pre", "listing", "textarea"]):
        at = element.parent
        while at is not None and at.name not in ("td", "th", "caption", "template", "body", "html"):
            at = at.parent
        if at is None or at.name not in ("td", "th", "caption") or not element.contents:
            continue
        first = element.contents[0]
        if type(first) is NavigableString and first.startswith("\n"):
            if len(first) == 1:
                first.extract()
            else:
                first.replace_with(NavigableString(first[1:]))


def _flatten_past_max_depth(soup):
    """Moves every element deeper than MAX_DEPTH + 1 (the html element is at
    depth 1) beside the deepest one the parser nests, in document order; texts
    stay where they are, as the parser leaves them."""
    # The elements at depth MAX_DEPTH + 1 (children of the last that nests),
    # found without recursion.
    stack = [(soup, 0)]
    last_nested = []
    while stack:
        node, depth = stack.pop()
        for child in reversed(node.contents):
            if isinstance(child, Tag):
                if depth + 1 == MAX_DEPTH + 1:
                    last_nested.append(child)
                else:
                    stack.append((child, depth + 1))
    # Deepest first, each put right after the top one: each moves without
    # elements below it, which keeps the moves linear in the depth.
    for top in last_nested:
        for element in reversed([d for d in top.descendants if isinstance(d, Tag)]):
            element.extract()
            top.insert_after(element)
