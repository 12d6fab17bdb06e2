"""Docstring text several public functions share."""

__all__ = []  # private module


def insert_doc(key, text):
    """Decorator putting `text` (indented as the docstring is) into the
    function's docstring in place of its line ``{key}``: for text several
    functions share."""

    def put(f):
        if f.__doc__ is not None:  # None under python -OO
            line = "    {" + key + "}"
            assert line in f.__doc__, (f.__name__, key)
            f.__doc__ = f.__doc__.replace(line, text, 1)
        return f

    return put
