"""The ``slitkit`` parsers as the command-line reference shows them.

:func:`parser` is :func:`slitkit.cli.build_parser` with the description and
epilog of every parser that lays out its own text
(``RawDescriptionHelpFormatter``: examples, aligned lists) turned into
literal blocks, so that the page shows them as ``--help`` does instead of
reading them as reStructuredText.
"""

import argparse

from slitkit.cli import build_parser


def _literal(text):
    if not text:
        return text
    body = "\n".join("    " + ln if ln.strip() else "" for ln in text.splitlines())
    return ".. code-block:: text\n\n" + body + "\n"


def _raw(p):
    if issubclass(p.formatter_class, argparse.RawDescriptionHelpFormatter):
        p.description = _literal(p.description)
        p.epilog = _literal(p.epilog)


def parser():
    top = build_parser()
    _raw(top)
    for action in top._actions:
        if isinstance(action, argparse._SubParsersAction):
            for sub in action.choices.values():
                _raw(sub)
    return top
