"""Benchmark inputs: the real pages of Debian's python3.11-doc package, and
generated pages and style declarations, seeded so every run sees the same text."""

import os
import random
from dataclasses import dataclass, field
from pathlib import Path

from bs4 import BeautifulSoup, Comment

DOCS = Path(os.environ.get("VELTRA_BENCH_DOCS", "/usr/share/doc/python3.11/html"))
MISSING_DOCS = (
    "The pages of Debian's python3.11-doc package were not found at {docs}: "
    "install them with `apt-get install -y python3.11-doc` (scripts/bench does this "
    "where apt is available) or point VELTRA_BENCH_DOCS at a folder of HTML pages. "
    "The rows on real pages are skipped."
)


def doc_files():
    """Every HTML page of the doc package, largest first; empty when it is missing."""
    if not DOCS.is_dir():
        return []
    files = [p for p in DOCS.rglob("*.html") if p.is_file() and not p.is_symlink()]
    return sorted(files, key=lambda p: (-p.stat().st_size, str(p)))


def spread(files, count):
    """`count` files evenly spread over the sizes, always with the largest."""
    if count is None or count >= len(files):
        return list(files)
    step = (len(files) - 1) / max(count - 1, 1)
    return [files[round(k * step)] for k in range(count)]


@dataclass
class Page:
    name: str
    text: str
    soup: BeautifulSoup = field(repr=False)
    elements: int

    @property
    def body(self):
        return self.soup.body.contents

    def attribute_mappings(self):
        return [tag.attrs for tag in self.soup.body.find_all(True)]


def parse(text):
    """The tree the host walks: html.parser, comments taken out."""
    soup = BeautifulSoup(text, "html.parser")
    for comment in soup.find_all(string=lambda text: isinstance(text, Comment)):
        comment.extract()
    return soup


def load(name, text):
    soup = parse(text)
    return Page(name, text, soup, len(soup.body.find_all(True)))


def load_file(path):
    return load(str(path.relative_to(DOCS)), path.read_text(encoding="utf-8"))


# Generated pages: documentation-like markup with a realistic mix of block and
# inline elements, multi-valued classes, links, tables, code and whitespace.
WORDS = (
    "the of and to a in is that for it as with was on be by this are from at or an "
    "which page value element function return list text module class object method "
    "default string number file name data attribute type argument call parser render"
).split()
INLINE_CLASSES = ["reference internal", "reference external", "xref py py-func", "pre", "docutils literal notranslate"]
BLOCK_CLASSES = [
    "section",
    "highlight-python3 notranslate",
    "admonition note",
    "body",
    "sphinxsidebar",
    "toctree-wrapper compound",
]


class Generator:
    def __init__(self, elements, seed):
        self.rng = random.Random(seed)
        self.left = elements
        self.ids = 0

    def words(self, low, high):
        return " ".join(self.rng.choice(WORDS) for _ in range(self.rng.randint(low, high)))

    def take(self, count=1):
        """Reserves `count` elements of the page, all or none."""
        if self.left < count:
            return False
        self.left -= count
        return True

    def new_id(self):
        self.ids += 1
        return f"id{self.ids}"

    def inline(self, out):
        r = self.rng.random()
        if not self.take():
            return
        if r < 0.4:
            cls = self.rng.choice(INLINE_CLASSES)
            out.append(f'<a class="{cls}" href="#{self.words(1, 1)}-{self.ids}" title="{self.words(2, 4)}">')
            if self.rng.random() < 0.5 and self.take(2):
                out.append(
                    f'<code class="xref py py-func docutils literal"><span class="pre">{self.words(1, 2)}</span></code>'
                )
            else:
                out.append(self.words(1, 3))
            out.append("</a>")
        elif r < 0.6:
            out.append(f'<code class="docutils literal notranslate">{self.words(1, 2)}</code>')
        elif r < 0.75:
            tag = self.rng.choice(["em", "strong", "b", "i"])
            out.append(f"<{tag}>{self.words(1, 4)}</{tag}>")
        elif r < 0.9:
            out.append(f'<span class="{self.rng.choice(["n", "o", "p", "k", "s2"])}">{self.words(1, 2)}</span>')
        elif r < 0.95:
            out.append("<br/>")
        else:
            out.append(
                f'<img src="_images/{self.words(1, 1)}.png" alt="{self.words(1, 3)}" width="{self.rng.randint(16, 640)}"/>'
            )

    def paragraph(self, out, indent):
        if not self.take():
            return
        out.append(f"{indent}<p>{self.words(3, 12)}")
        for _ in range(self.rng.randint(0, 5)):
            out.append(" ")
            self.inline(out)
            out.append(" " + self.words(2, 10))
        out.append("</p>\n")

    def code_block(self, out, indent):
        if not self.take(2):
            return
        out.append(f'{indent}<div class="{self.rng.choice(BLOCK_CLASSES)}"><pre>')
        for _ in range(self.rng.randint(1, 12)):
            if not self.take():
                break
            out.append(f'<span class="{self.rng.choice(["k", "n", "p", "o", "mi", "s1"])}">{self.words(1, 1)}</span> ')
            if self.rng.random() < 0.3:
                out.append("\n")
        out.append("</pre></div>\n")

    def item_list(self, out, indent, depth):
        if not self.take():
            return
        tag = self.rng.choice(["ul", "ul", "ol"])
        out.append(f'{indent}<{tag} class="simple">\n')
        for _ in range(self.rng.randint(2, 8)):
            if not self.take():
                break
            out.append(f"{indent}  <li>")
            if depth < 3 and self.rng.random() < 0.2:
                out.append("\n")
                self.item_list(out, indent + "    ", depth + 1)
                out.append(indent + "  ")
            else:
                self.paragraph(out, "")
            out.append("</li>\n")
        out.append(f"{indent}</{tag}>\n")

    def table(self, out, indent):
        if not self.take(2):
            return
        out.append(f'{indent}<table class="docutils align-default">\n{indent}<tbody>\n')
        for _ in range(self.rng.randint(2, 10)):
            if not self.take():
                break
            out.append(f'{indent}<tr class="row-{self.rng.choice(["odd", "even"])}">')
            for _ in range(self.rng.randint(2, 4)):
                if not self.take():
                    break
                out.append("<td>")
                self.paragraph(out, "")
                out.append("</td>")
            out.append("</tr>\n")
        out.append(f"{indent}</tbody>\n{indent}</table>\n")

    def definition(self, out, indent):
        if not self.take(3):  # dl, dt and the dt's header link
            return
        ident = self.new_id()
        out.append(f'{indent}<dl class="py function">\n{indent}<dt class="sig sig-object py" id="{ident}">')
        self.inline(out)
        out.append(f'<a class="headerlink" href="#{ident}" title="Permalink to this definition">¶</a></dt>\n')
        if self.take():
            out.append(f"{indent}<dd>")
            self.paragraph(out, "")
            out.append("</dd>\n")
        out.append(f"{indent}</dl>\n")

    def section(self, out, indent, depth):
        if not self.take():
            return
        out.append(f'{indent}<section id="{self.new_id()}">\n')
        if self.take():
            out.append(f"{indent}<h{depth + 1}>{self.words(2, 5)}</h{depth + 1}>\n")
        if self.rng.random() < 0.1:
            out.append(f"{indent}<!-- {self.words(2, 6)} -->\n")
        for _ in range(self.rng.randint(3, 12)):
            if self.left <= 0:
                break
            r = self.rng.random()
            if r < 0.45:
                self.paragraph(out, indent)
            elif r < 0.6:
                self.item_list(out, indent, 0)
            elif r < 0.72:
                self.code_block(out, indent)
            elif r < 0.82:
                self.definition(out, indent)
            elif r < 0.88:
                self.table(out, indent)
            elif depth < 4:
                self.section(out, indent + "  ", depth + 1)
        out.append(f"{indent}</section>\n")

    def page(self):
        out = [
            '<!DOCTYPE html>\n<html lang="en">\n<head>\n'
            '<meta charset="utf-8"/>\n<title>Generated page</title>\n'
            '<link rel="stylesheet" href="_static/pygments.css" type="text/css"/>\n'
            "</head>\n<body>\n"
        ]
        self.take()
        out.append('<div class="body" role="main">\n')
        while self.left > 0:
            self.section(out, "  ", 1)
        out.append("</div>\n</body>\n</html>\n")
        return "".join(out)


def generated_page(elements, seed=20240501):
    """A page whose body holds exactly `elements` elements."""
    page = load(f"generated {elements:,}", Generator(elements, seed + elements).page())
    assert page.elements == elements, (page.elements, elements)
    return page


FONTS = ['"Helvetica Neue"', "Arial", "'Segoe UI'", "sans-serif", '"DejaVu Sans"', "monospace"]
PROPERTIES = ["color", "margin", "padding", "border", "background-color", "display", "line-height", "width"]


def css_text(declarations, seed=7):
    """Style declarations of the usual kinds: lengths, colours, whole numbers, font lists."""
    rng = random.Random(seed)
    parts = []
    for k in range(declarations):
        r = rng.random()
        if r < 0.15:
            fonts = ", ".join(rng.sample(FONTS, rng.randint(1, 4)))
            parts.append(f"font-family: {fonts}")
        elif r < 0.35:
            parts.append(f"z-index: {rng.randint(0, 9999)}")
        elif r < 0.55:
            parts.append(f"{rng.choice(PROPERTIES)}-{k % 97}: {rng.randint(0, 64)}px")
        elif r < 0.7:
            parts.append(f"  {rng.choice(PROPERTIES)}-{k % 89} :  #{rng.randrange(1 << 24):06x} ")
        else:
            parts.append(f"{rng.choice(PROPERTIES)}-{k}: {rng.choice(['auto', 'none', 'inherit', 'url(a:b.png)'])}")
    return ";\n".join(parts) + ";\n"
