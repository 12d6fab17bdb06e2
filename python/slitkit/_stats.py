"""Statistics along one axis: clipped medians and the weighted clipped mean."""

import textwrap

import numpy as np

from . import _checks, _docs, _lib, _parallel

_CLIP = _checks.CLIP_DEFAULTS  # the defaults of the signatures below


# What each statistics routine's caller does with a numpy masked array.
_MASKED = {
    "arrmedsigclip": "use slitkit.arrmedsigmask, whose mask argument takes it "
    "(np.ma.getmaskarray(a).astype(np.uint8)), or slitkit.combine",
    "arrmedsigmask": "pass its values as array (np.ma.getdata(a)) and its mask through the mask "
    "argument (np.ma.getmaskarray(a).astype(np.uint8))",
    "arrmedsclipwgt": "give the masked values a variance of 0 (they then take no part) and pass "
    "np.ma.getdata(a), or use slitkit.combine",
}


def _columns(array, ax, name, routine):
    """An input of the statistics as float32, C-contiguous or in a layout
    the column blocks copy from piece by piece (:func:`_parallel.column_view`:
    a slab of rows of a stack, as a dask task's block), so that such a view
    is never copied whole."""
    a = _checks.as_input(array, np.float32, name, masked=_MASKED[routine], contiguous=False)
    return a if _parallel.column_view(a, ax) is not None else np.ascontiguousarray(a)


def _stack(array, axis, name="array", routine="arrmedsigclip"):
    """Convert the data, normalise the axis, and build the host's shape slots.

    Returns the data, the axis, the (ndim, dimvec, dim) slots and the shape
    of the result.
    """
    a = _checks.as_input(array, np.float32, name, masked=_MASKED[routine], contiguous=False)
    ax = _checks.collapsed_axis(a.ndim, axis, name)
    a = _columns(a, ax, name, routine)
    ndim = _checks.long_scalar(a.ndim, "ndim")
    dimvec = _lib.host_dims(a.shape)
    dim = _checks.long_scalar(a.ndim - ax, "axis")  # host axis, counted from 1
    out_shape = a.shape[:ax] + a.shape[ax + 1 :]
    return a, ax, (ndim, dimvec, dim), out_shape


_THREADS_DOC = """\
Largest number of threads (default 1). With more than one, the columns
are split into blocks, each one library call on a thread pool; the
result is bit for bit that of one call. No more threads are started
than the process has CPUs that other running tasks leave free at the
time of the call, and no block holds less than {minmb} MB of
input, so a small array is one call whatever `threads` says. Blocks
of whole rows of the dimensions before `axis` are views of the arrays,
without copies. When the split has to cut the dimensions after `axis`
(for example ``axis=0``), each block's columns of {arrays} are copied
into buffers of at most {mb} MB each (more only when one column alone
is larger) that each thread reuses: with N threads, up to N such sets
exist at once. Results are written in place."""


def _threads_doc(arrays):
    """The description of `threads` (naming the arrays it copies) put into
    the docstring at its ``{threads}`` line."""
    text = textwrap.fill(
        _THREADS_DOC.format(
            arrays=arrays, mb=_parallel.BLOCK_BYTES >> 20, minmb=_parallel.MIN_BLOCK_BYTES >> 20
        ),
        width=78,
        initial_indent=" " * 8,
        subsequent_indent=" " * 8,
    )
    return _docs.insert_doc("threads", "    threads : int, optional\n" + text)


def _result(x):
    """A 0-d result (1-d input) comes back as a numpy scalar, as numpy's reductions do."""
    return x[()] if x.ndim == 0 else x


@_threads_doc("`array`")
def arrmedsigclip(
    array,
    axis=0,
    *,
    sigrejlo=_CLIP.sigrejlo,
    sigrejhi=_CLIP.sigrejhi,
    maxiter=_CLIP.maxiter,
    gain=_CLIP.gain,
    rn=_CLIP.rn,
    threads=1,
):
    """Sigma-clipped median along one axis under a CCD noise model.

    For every column along `axis` (for example every pixel of a stack of
    exposures) the median is taken, a clipping width is predicted from it by
    the noise model, and passes keep the values strictly inside
    ``median - sigrejlo*sigma < v < median + sigrejhi*sigma`` and take their
    median again. Each pass tests the whole column, so a value rejected once
    may be accepted again by a later pass.

    Parameters
    ----------
    array : array_like
        The data, N-dimensional (N >= 1), converted to float32 (no copy when
        it already is C-contiguous float32; a float32 slab of rows of a
        C-ordered stack collapsed along its first axis, ``stack[:, r0:r1]``,
        is copied in the pieces `threads` describes, never whole). Values in
        detector counts.
    axis : int, optional
        The axis to collapse (negative values count from the end, as in
        numpy). Its length must be at least 1.
    sigrejlo, sigrejhi : float, optional
        Rejection limits below and above the median, in units of sigma
        (rounded to float32); at least 0, or ``inf`` for no limit on that
        side.
    maxiter : int, optional
        Largest number of clipping passes; 0 or less gives the plain median.
        This is the only bound on the passes: because rejected values can come
        back, a column's accepted count can alternate between two values and
        then runs all `maxiter` passes. Do not pass a huge `maxiter` meaning
        "until converged".
    gain : float, optional
        Detector gain, electrons per count (rounded to float32); finite and
        greater than 0.
    rn : float, optional
        Read noise, electrons (rounded to float32); finite and at least 0.
    {threads}

    Returns
    -------
    numpy.ndarray of float32
        The clipped medians, with the shape of `array` less `axis` (a numpy
        float32 scalar for 1-d input).

    Notes
    -----
    The sigma of a median m is ``sqrt(|m/gain + ((rn*rn)/gain)/gain|)``: the
    argument formed in float32 in that order, the square root taken in double
    and rounded to float32. The limits are float32 with each product rounded
    before it is added (no fused multiply-add). The median of an even count is
    ``(a + b) * 0.5`` in float32. Iteration stops when a pass accepts as many
    values as the pass before (the earlier pass's median is kept), accepts
    none (the previous median is kept), accepts one (that value), or after
    `maxiter` passes.

    NaN, infinite values and values beyond +-1e30 take no part in a median,
    though they count towards the column's length; a median is NaN when too
    few finite values remain. A clipping pass never accepts NaN. NaN limits (a
    NaN median, or ``inf`` times a sigma of 0) make the first pass accept
    nothing, so the output is the median of the whole column.

    Examples
    --------
    >>> import numpy as np, slitkit
    >>> stack = np.array([100, 101, 99, 100, 400], dtype=np.float32)[:, None]
    >>> slitkit.arrmedsigclip(stack, axis=0, gain=1.0, rn=0.0)
    array([100.], dtype=float32)
    >>> slitkit.arrmedsigclip([9.0, 25.0, 30.0], sigrejlo=1, sigrejhi=1)
    25.0
    """
    a, ax, frame, out_shape = _stack(array, axis)
    clip = _checks.clip_slots(sigrejlo, sigrejhi, maxiter, gain, rn)
    medarr = np.empty(out_shape, dtype=np.float32)
    if medarr.size == 0:
        return _result(medarr)
    _checks.check_has_values(a.shape, ax, axis)
    _parallel.by_columns(
        "arrmedsigclip",
        lambda nd, dv, dm, a, medarr: (nd, dv, a, dm, *clip, medarr),
        threads,
        frame,
        a.shape,
        ax,
        [a, medarr],
        "io",
    )
    return _result(medarr)


@_threads_doc("`array` and `mask`")
def arrmedsigmask(
    array,
    mask,
    axis=0,
    *,
    sigrejlo=_CLIP.sigrejlo,
    sigrejhi=_CLIP.sigrejhi,
    maxiter=_CLIP.maxiter,
    gain=_CLIP.gain,
    rn=_CLIP.rn,
    threads=1,
):
    """Masked sigma-clipped median along one axis; rejections are written into `mask`.

    Like :func:`arrmedsigclip`, but only values whose mask byte is 0 enter the
    first median, a value once rejected stays rejected for the rest of its
    column, and every pass sets the mask byte of each value it does not
    accept to 1.

    Parameters
    ----------
    array : array_like
        The data, N-dimensional (N >= 1), converted to float32.
    mask : numpy.ndarray of uint8
        Same shape as `array`, C-contiguous and writeable; 0 marks a good
        value, any other byte a bad one. **Updated in place**: in every column
        that ran at least one clipping pass, every value the last pass did not
        accept (those masked on entry included) reads 1 afterwards. Bytes of
        other columns are left as they were; no byte is ever set to 0. It is
        never copied: a wrong dtype, shape or layout raises.
    axis : int, optional
        The axis to collapse (negative values count from the end).
    sigrejlo, sigrejhi, gain, rn : float, optional
        As in :func:`arrmedsigclip`.
    maxiter : int, optional
        Largest number of clipping passes; 0 or less gives the median of the
        unmasked values and leaves the mask alone. Unlike in
        :func:`arrmedsigclip`, a rejected value stays rejected, so each pass
        after the first accepts fewer values than the one before or ends the
        iteration: a column stops after at most one pass more than it has
        unmasked values, whatever `maxiter` is.
    {threads}

    Returns
    -------
    numpy.ndarray of float32
        The clipped medians, with the shape of `array` less `axis` (a numpy
        float32 scalar for 1-d input). A column with no unmasked value gives
        0.0; one with a single unmasked value gives that value (no pass runs in
        either case, and the mask is not written).

    Notes
    -----
    The sigma of a median m is ``sqrtf(m/gain + ((rn*rn)/gain)/gain)``, all in
    float32 and without an absolute value: a median below ``-rn**2/gain``
    gives a NaN sigma, a first pass that accepts nothing, the whole column set
    to 1 in the mask, and the median of the values unmasked on entry. Limits,
    strict tests, the even-count median and the stopping rule are those of
    :func:`arrmedsigclip`.

    Examples
    --------
    >>> import numpy as np, slitkit
    >>> data = np.array([100, 900, 101, 99], dtype=np.float32)
    >>> mask = np.array([0, 255, 0, 0], dtype=np.uint8)
    >>> slitkit.arrmedsigmask(data, mask)
    100.0
    >>> mask
    array([0, 1, 0, 0], dtype=uint8)
    """
    a, ax, frame, out_shape = _stack(array, axis, routine="arrmedsigmask")
    _checks.check_not_masked(mask, "mask", "pass np.ma.getdata(mask), a plain uint8 array")
    m = _checks.as_output(mask, np.uint8, a.shape, "mask")
    _checks.check_disjoint([("mask", m)], [("array", a)])
    clip = _checks.clip_slots(sigrejlo, sigrejhi, maxiter, gain, rn)
    medarr = np.empty(out_shape, dtype=np.float32)
    if medarr.size == 0:
        return _result(medarr)
    _parallel.by_columns(
        "arrmedsigmask",
        lambda nd, dv, dm, a, m, medarr: (nd, dv, a, dm, *clip, medarr, m),
        threads,
        frame,
        a.shape,
        ax,
        [a, m, medarr],
        "iwo",
    )
    return _result(medarr)


@_threads_doc("`array` and `var`")
def arrmedsclipwgt(array, var, weight, scale=None, axis=0, *, sigrej=_CLIP.sigrej, threads=1):
    """Weighted mean along one axis after one variance-based clipping pass.

    For every column the median of the values with a positive variance is
    taken; a value passes when ``|v - median| < sqrt(var) * sigrej * scale``
    (strict); the output is the weighted mean of the passing values and the
    variance of that mean. There is no iteration.

    Parameters
    ----------
    array : array_like
        The data, N-dimensional (N >= 1), converted to float32.
    var : array_like
        The variance of each value, same shape as `array`, float32. A value
        whose variance is not greater than 0 (or NaN) takes no part.
    weight : array_like
        One weight per position along `axis` (length ``array.shape[axis]``),
        float32, for example one per exposure.
    scale : array_like, optional
        One scale factor per position along `axis`, float32; defaults to ones.
        It multiplies the standard deviation in the threshold (with its sign)
        and enters the variance squared; the mean uses the values unscaled.
    axis : int, optional
        The axis to collapse (negative values count from the end).
    sigrej : float, optional
        Rejection limit in units of the scaled standard deviation (rounded
        to float32); at least 0, or ``inf`` for no limit.
    {threads}

    Returns
    -------
    mean, variance : numpy.ndarray of float32
        Each with the shape of `array` less `axis` (numpy float32 scalars for
        1-d input). ``mean = f1/f2`` and ``variance = (v1/f2)/f2`` with
        ``f1 = sum(w*x)``, ``f2 = sum(w)``, ``v1 = sum((((var*w)*w)*s)*s)`` over
        the passing values, all in float32. A column where nothing remains
        gives 0.0 and -1.0 (a computed variance is never negative).

    Notes
    -----
    The deviation is formed in float32; the threshold in double from the
    widened variance, `sigrej` and scale, products left to right; the
    comparison in double. Weight and scale are looked up by position along
    the axis. Passing weights summing to 0 give infinities or NaN. A NaN value
    with a positive variance enters the median but never passes.

    Examples
    --------
    >>> import numpy as np, slitkit
    >>> x = np.array([10, 12, 30], dtype=np.float32)
    >>> slitkit.arrmedsclipwgt(x, np.full(3, 4.0), weight=[1, 3, 1])
    (11.5, 2.5)
    """
    a, ax, frame, out_shape = _stack(array, axis, routine="arrmedsclipwgt")
    v = _columns(var, ax, "var", "arrmedsclipwgt")
    _checks.check_same_shape(v, "var", a, "array")
    w, s = _checks.weight_scale(weight, scale, a.shape[ax], axis)
    rej = _checks.sigrej_slot(sigrej)
    medarr = np.empty(out_shape, dtype=np.float32)
    finvar = np.empty(out_shape, dtype=np.float32)
    if medarr.size == 0:
        return _result(medarr), _result(finvar)
    _parallel.by_columns(
        "arrmedsclipwgt",
        lambda nd, dv, dm, a, v, medarr, finvar: (nd, dv, a, v, dm, rej, medarr, finvar, w, s),
        threads,
        frame,
        a.shape,
        ax,
        [a, v, medarr, finvar],
        "iioo",
    )
    return _result(medarr), _result(finvar)
