"""Reference pages read from the sources themselves, so that they cannot drift.

``.. slitkit-c-header:: include/slitkit.h``
    Every declaration of the public C header as a C-domain entry: the entry
    points with their slot tables (taken from the header's slot block), the
    median and selection routines, the allocators and the typed wrappers,
    each with the comment that stands above it in the header.

``.. slitkit-idl-wrappers:: idl``
    The documentation header (``;+`` ... ``;-``) of every ``sk_*.pro`` file:
    first the wrappers of the entry points, then their helpers.

Paths are relative to the top of the repository. A header that changes
shape (an entry point without a slot table, a wrapper without a header)
stops the build with an error instead of leaving a page without it.
"""

import os
import re

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.errors import ExtensionError
from sphinx.util.docutils import SphinxDirective

ENTRY_POINTS = ["arrmedsigclip", "arrmedsigmask", "arrmedsclipwgt", "rectify", "invert_arc",
                "rebin2dspec", "vk_gsmooth", "arclincorr"]


def _repo(env):
    return os.path.normpath(os.path.join(env.srcdir, ".."))


# ---- the C header ---------------------------------------------------------

_DECL = re.compile(r"^(?P<ret>[A-Za-z_][\w ]*?[\s*]+)(?P<name>[A-Za-z_]\w*)\((?P<args>[^)]*)\)"
                   r"(?:\s*SLITKIT_NORETURN)?\s*;$")


def _slot_tables(text):
    """{entry: (title, [slot lines])} from the header's slot block."""
    block = text[text.index("/* ---- Entry points"):]
    block = block[:block.index("*/")]
    lines = [re.sub(r"^ ?\* ?", "", ln) for ln in block.splitlines()]
    tables, current = {}, None
    for ln in lines:
        m = re.match(r"^(\w+) \((\d+) slots\): (.*)$", ln)
        if m:
            current = m.group(1)
            tables[current] = (m.group(3), [])
            continue
        if current and ln.strip():
            tables[current][1].append(ln.rstrip())
        elif current and not ln.strip():
            current = None
    return tables


def _intro(text, heading):
    """The prose paragraphs of a comment block that opens with ``---- heading``."""
    block = text[text.index("/* ---- " + heading):]
    block = block[:block.index("*/")]
    out = []
    for ln in block.splitlines()[1:]:
        ln = re.sub(r"^ ?\* ?", "", ln)
        if re.match(r"^\w+ \(\d+ slots\)", ln):
            break
        out.append(ln)
    return "\n".join(out).strip()


def _literal(text):
    """Prose of the header with its C expressions (``nlo*nmid*nhi``, ``argv[i]``) as literals."""
    def one(tok):
        m = re.match(r"^([(\"]*)(.*?)([),;:\"]*\.?)$", tok)
        lead, core, trail = m.groups()
        if core.endswith("."):
            core, trail = core[:-1], "." + trail
        return f"{lead}``{core}``{trail}" if ("*" in core or "[" in core) else tok
    return "\n".join(" ".join(one(t) for t in ln.split(" ")) for ln in text.splitlines())


def _declarations(text):
    """[(comment, declaration)] of every function declared or defined in the
    header, in order, with the comment line(s) just above it."""
    out, comment, pending = [], [], None
    for raw in text.splitlines():
        ln = raw.strip()
        if pending is not None:
            pending += " " + ln
            if ln.endswith(";") or ln.endswith("{"):
                out.append((" ".join(comment), re.sub(r"\s+", " ", pending)))
                pending, comment = None, []
            continue
        if ln.startswith("/*") and ln.endswith("*/") and not ln.startswith("/* ----"):
            comment.append(ln[2:-2].strip())
            continue
        if (re.match(r"^(static inline )?[A-Za-z_][\w ]*[\s*]+\w+\(", ln) and not ln.startswith("#")
                and not ln.startswith("return ")):
            if ln.endswith(";") or ln.endswith("{") or ln.endswith("}"):
                out.append((" ".join(comment), ln))
                comment = []
            else:
                pending = ln
            continue
        if not ln:
            comment = [] if not out or comment == [] else comment
        elif not ln.startswith("/*"):
            comment = []
    return out


def _signature(decl):
    decl = decl.replace("static inline ", "").replace(" SLITKIT_NORETURN", "")
    decl = re.sub(r"\s*\{.*$", "", decl).rstrip(";").strip()
    return decl


class CHeader(SphinxDirective):
    required_arguments = 1

    def run(self):
        path = os.path.join(_repo(self.env), self.arguments[0])
        self.env.note_dependency(path)
        text = open(path, encoding="utf-8").read()
        tables = _slot_tables(text)
        missing = [e for e in ENTRY_POINTS if e not in tables]
        if missing:
            raise ExtensionError(f"{self.arguments[0]}: no slot table for {', '.join(missing)}")
        decls = _declarations(text)
        rst = [".. c:type:: IDL_LONG", "",
               "   The host's 32-bit signed integer (``int32_t``): every count, dimension, flag and "
               "index.", "",
               "Entry points", "------------", "", *_literal(_intro(text, "Entry points")).splitlines(), ""]
        names = [re.search(r"(\w+)\(", d).group(1) for _, d in decls]
        by_name = dict(zip(names, decls))
        for entry in ENTRY_POINTS:
            if entry not in by_name:
                raise ExtensionError(f"{self.arguments[0]}: {entry} is not declared")
            comment, decl = by_name[entry]
            title, slots = tables[entry]
            rst += [f".. c:function:: {_signature(decl)}", "", f"   {_literal(comment)}", "",
                    f"   Slots ({title}):", "", "   .. code-block:: text", ""]
            rst += ["      " + s for s in slots]
            rst += ["", f"   Typed call: :c:func:`slitkit_{entry}`.", ""]
        groups = [("Median and selection", ("vector_median", "selip", "shell")),
                  ("Allocators and the error exit", None),
                  ("Typed calls", "slitkit_")]
        done = set(ENTRY_POINTS)
        alloc = [n for n in names if n not in done and not n.startswith("slitkit_")
                 and n not in ("vector_median", "selip", "shell")]
        for heading, which in groups:
            if which is None:
                chosen = alloc
            elif isinstance(which, str):
                chosen = [n for n in names if n.startswith(which) and not n.endswith("_")]
            else:
                chosen = list(which)
            rst += [heading, "-" * len(heading), ""]
            if heading == "Typed calls":
                rst += [*_literal(_intro(text, "Typed calls")).splitlines(), ""]
            if heading == "Allocators and the error exit":
                rst += ["Arrays indexed from caller-chosen bounds (each heap block starts with one "
                        "spare element), each with its ``free_`` routine; a block the heap refuses "
                        "ends the process through :c:func:`koerror`.", ""]
            for n in chosen:
                comment, decl = by_name[n]
                rst += [f".. c:function:: {_signature(decl)}", ""]
                if comment:
                    rst += [f"   {_literal(comment)}", ""]
                elif n.startswith("free_"):
                    rst += [f"   Releases what :c:func:`{n[5:]}` returned, given the same bounds.", ""]
                done.add(n)
        left = [n for n in names if n not in done and not n.endswith("_")]
        if left:
            raise ExtensionError(f"{self.arguments[0]}: declarations in no group: {', '.join(left)}")
        return self._parse(rst)

    def _parse(self, rst):
        node = nodes.section()
        node.document = self.state.document
        self.state.nested_parse(StringList(rst, source=self.arguments[0]), self.content_offset, node,
                                match_titles=True)
        return node.children


# ---- the IDL wrappers -------------------------------------------------------

_IDL_FIELDS = ("PURPOSE", "CALLING SEQUENCE", "INPUTS", "OPTIONAL INPUTS", "INPUT/OUTPUT", "KEYWORDS",
               "OUTPUTS", "RESULT", "NOTES", "EXAMPLE", "EXAMPLES")


def _idl_header(path):
    """[(field, [lines])] of the ;+ ... ;- header of one .pro file."""
    text = open(path, encoding="utf-8").read()
    m = re.search(r"^;\+\n(.*?)^;-", text, re.S | re.M)
    if not m:
        raise ExtensionError(f"{os.path.basename(path)} has no ;+ ... ;- documentation header")
    fields, current = [], None
    for ln in m.group(1).splitlines():
        ln = re.sub(r"^; ?", "", ln)
        head = re.match(r"^([A-Z][A-Z /]+):\s*(.*)$", ln)
        if head and not ln.startswith(" "):
            current = (head.group(1).strip(), [])
            fields.append(current)
            if head.group(2):
                current[1].append("  " + head.group(2))
        elif current is not None:
            current[1].append(ln.rstrip())
    return fields


class IdlWrappers(SphinxDirective):
    required_arguments = 1

    def run(self):
        folder = os.path.join(_repo(self.env), self.arguments[0])
        files = sorted(f for f in os.listdir(folder) if f.startswith("sk_") and f.endswith(".pro"))
        wrappers = [f"sk_{e}.pro" for e in ENTRY_POINTS]
        missing = [w for w in wrappers if w not in files]
        if missing:
            raise ExtensionError(f"{self.arguments[0]}: no wrapper {', '.join(missing)}")
        helpers = [f for f in files if f not in wrappers]
        rst = []
        for heading, group in (("Wrappers of the entry points", wrappers), ("Helpers", helpers)):
            rst += [heading, "-" * len(heading), ""]
            if heading == "Helpers":
                rst += ["Shared by the wrappers; ``sk_libpath`` is also useful on its own, to see "
                        "which library file the wrappers load.", ""]
            for f in group:
                path = os.path.join(folder, f)
                self.env.note_dependency(path)
                name = f[:-4]
                rst += [f".. _idl-{name}:", "", name, "~" * len(name), ""]
                for field, lines in _idl_header(path):
                    if field == "NAME":
                        continue
                    body = [ln for ln in lines]
                    while body and not body[-1].strip():
                        body.pop()
                    if not body:
                        continue
                    rst += [f"**{field.capitalize()}**", "", ".. code-block:: text", ""]
                    indent = min(len(b) - len(b.lstrip()) for b in body if b.strip())
                    rst += ["   " + b[indent:] if b.strip() else "" for b in body]
                    rst += [""]
        node = nodes.section()
        node.document = self.state.document
        self.state.nested_parse(StringList(rst, source=self.arguments[0]), self.content_offset, node,
                                match_titles=True)
        return node.children


def setup(app):
    app.add_directive("slitkit-c-header", CHeader)
    app.add_directive("slitkit-idl-wrappers", IdlWrappers)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
