"""slitkit on dask arrays: the same results, on every core or on a cluster.

Each function here takes :mod:`dask.array` inputs (numpy arrays are accepted
too and wrapped), builds a graph in which every task is one call of the
library on one block, and returns dask arrays: nothing runs until the
result is computed, on whichever scheduler is active (threads by default, or
a ``distributed`` cluster once a ``Client`` exists). The results are bit for
bit those of one call of the numpy function on the whole arrays, because
every output element depends only on inputs that stay together in one block:

- statistics (:func:`arrmedsigclip`, :func:`arrmedsigmask`,
  :func:`arrmedsclipwgt`): each block holds whole columns, the collapsed axis
  in one chunk;
- :func:`rectify` and :func:`invert_arc`: each block holds whole image
  columns with all their rows, split across columns;
- :func:`vk_gsmooth`: each block holds some output pixels and all the
  samples;
- :func:`arclincorr`: one library call per quadratic trial.

Where the caller's chunks split the axis that must stay whole, the input is
rechunked first (see each function's Notes for what that costs).

This module is ``slitkit.dask``; it is not imported by ``import slitkit`` and
needs Debian's ``python3-dask`` (and ``python3-distributed`` for clusters).
"""

import math
import operator

import dask
import dask.array as da
import numpy as np

import slitkit
from slitkit import _checks, _docs, _parallel

__all__ = [
    "arrmedsigclip",
    "arrmedsigmask",
    "arrmedsclipwgt",
    "rectify",
    "invert_arc",
    "vk_gsmooth",
    "arclincorr",
]

_CLIP = _checks.CLIP_DEFAULTS  # the defaults of the signatures below

# the Notes paragraph of the functions that may rechunk their input
_RECHUNK_NOTE = """\
    Where the chunks of the input split the axis that must stay whole, the
    input is rechunked: that axis into one chunk, the other axes sized so
    that a block holds about as many bytes as the largest input block. A
    rechunk is an all-to-all exchange along that axis: every output block is
    assembled from pieces of every input block it overlaps, so the whole
    array is copied once (over the network, on a cluster), and while a block
    is assembled its pieces and the block are in memory together. Chunk the
    data with that axis whole from the start (for example when reading it) to
    avoid it."""


# the Notes paragraph of the statistics functions on how a numpy input is split
_STACK_NOTE = """\
    An input that is not a dask array yet (a numpy array, or anything with a
    shape and a dtype that can be sliced) is split here, not by dask's
    default of 128 MiB blocks (which gives a 250 MB stack four tasks): `axis`
    whole and the other dimensions, slowest first, cut into one block per
    CPU of the machine, each of 8 to 64 MB (whole rows of the fastest
    dimensions as long as they fit; a larger stack gets a multiple of the
    CPUs, a smaller one fewer blocks of 8 MB). A 15 x 2048 x 2048 float32
    stack collapsed along axis 0 gives, with 15 CPUs, blocks of 15 x 137 x
    2048: 15 tasks, one per worker (measured faster than 8, 30 or 60 blocks:
    where the block's columns are not contiguous, as here, a task copies
    it in pieces of a few MB, one call each, and more tasks only add
    waiting for the interpreter lock and the pool's workers). Arrays of the
    same shape given with it (the mask, the variance) get the same blocks.
    Building the graph does not read them: each gets a new unique name, not
    dask's hash of its bytes (which takes longer than the whole combine on
    all cores), so two graphs built from one array hold it under two names
    and computed together do not share their tasks."""


# ---- shared helpers --------------------------------------------------------


def _as_dask(x, name, dtypes=None, chunks=None):
    """`x` as a dask array of known chunk sizes holding real numbers (when
    `dtypes` is given: of one of those dtypes), checked as the numpy layer
    checks its inputs. An array that is not yet a dask array (numpy, or
    anything with a shape and a dtype that can be sliced) is chunked by
    `chunks(shape, itemsize)` when given, others as dask chooses.

    Such an array is named by a new unique key rather than by a hash of its
    bytes: dask's default reads the whole array to hash it (SHA-1, about
    170 ms for a 252 MB stack, several times what combining it takes on 15
    cores). A graph built twice from one array then holds it under two
    names (the bytes are not copied), and the two share no tasks."""
    if isinstance(x, da.Array):
        a = x
    elif chunks is not None and hasattr(x, "shape") and hasattr(x, "dtype"):
        a = da.from_array(x, chunks=chunks(tuple(x.shape), np.dtype(x.dtype).itemsize), name=False)
    elif isinstance(x, np.ndarray):
        a = da.from_array(x, chunks="auto", name=False)
    else:
        a = da.asarray(x)
    if dtypes is None:
        _checks.check_real(a.dtype, name)
    elif a.dtype not in dtypes:
        raise TypeError(
            f"{name} must have dtype {' or '.join(str(np.dtype(d)) for d in dtypes)}, " f"got {a.dtype}"
        )
    if any(math.isnan(s) for s in a.shape):
        raise ValueError(f"{name} has unknown chunk sizes; call compute_chunk_sizes() first")
    return a


# Blocks made from a numpy array: one per CPU, so that each worker of the
# threaded scheduler runs one task. Measured on a 15 x 2048 x 2048 float32
# stack at 15 workers (arrmedsigclip, medians of 21 runs in turn with the
# all-core read floor of 9.4 ms): 15 blocks 42 ms, 30 blocks 49 ms, 45
# blocks 51 ms, 60 blocks 55 ms; 8 blocks 1.4 times as long as 15. A task
# calls the numpy function on its block, which copies it in pieces when its
# columns are not contiguous (a C-ordered stack collapsed along axis 0: each
# frame's part is a run of its own); every further task or call costs its
# worker the interpreter lock twice more, and the pool's idle workers wake
# one after another (the last starts 2-30 ms after the first on a busy
# machine), so more, smaller tasks only add waiting. The pieces of a copied
# block (at most _parallel.BLOCK_BYTES each) took one task's call 0.8 times
# as long as a copy of the whole block, the whole compute as long within
# the noise, with a quarter of the peak memory (58 against 254 MB). Pieces
# of 1 MB were slower (each costs its worker the interpreter lock again).
# No block holds less than _STACK_BLOCK_BYTES (a call of that size costs
# far more than its task) unless the array does, and none more than
# _STACK_MAX_BLOCK_BYTES: a large stack gets a multiple of the CPUs.
_STACK_BLOCK_BYTES = 8 << 20
_STACK_MAX_BLOCK_BYTES = 64 << 20


def _stack_chunks(axis):
    """chunks(shape, itemsize) for a stack collapsed along `axis`: the axis
    whole, the other dimensions split slowest first into blocks of about the
    array's size over this machine's CPUs, within [_STACK_BLOCK_BYTES,
    _STACK_MAX_BLOCK_BYTES] (whole rows of the fastest ones as long as
    possible). When only one dimension is split into at least as many blocks
    as this machine has CPUs, their count is rounded to a multiple of that
    number, so that the threaded scheduler's workers run out of blocks
    together."""

    def chunks(shape, itemsize):
        try:
            ax = _checks.collapsed_axis(len(shape), axis)
        except (ValueError, IndexError):
            return "auto"  # the caller reports the bad axis
        ncpu = _parallel.cpu_count()
        target = min(
            max(_STACK_BLOCK_BYTES, math.prod(shape) * itemsize // ncpu),
            max(_STACK_BLOCK_BYTES, _STACK_MAX_BLOCK_BYTES),
        )
        out = list(shape)
        split = []
        for d in range(len(shape)):
            nbytes = math.prod(out) * itemsize
            if d == ax or nbytes <= target or shape[d] == 0:
                continue
            out[d] = max(1, target // (nbytes // shape[d]))
            split.append(d)
        if len(split) == 1:
            d = split[0]
            pieces = -(-shape[d] // out[d])
            if pieces >= ncpu:
                pieces = max(ncpu, round(pieces / ncpu) * ncpu)
                out[d] = -(-shape[d] // pieces)
        return tuple(out)

    return chunks


def _chunks_of(target):
    """chunks(shape, itemsize): those of `target` for an array of its shape."""
    return lambda shape, itemsize: target.chunks if tuple(shape) == target.shape else "auto"


def _whole_axis(x, axis, name="array"):
    """`x` (called `name`) with `axis` in one chunk, other blocks about as
    large as before. That axis goes whole into every library call, so its
    length is checked now rather than inside a task."""
    _checks.check_shape((x.shape[axis],), name)
    if len(x.chunks[axis]) <= 1:
        return x
    # the largest chunk along each axis gives (at least) the largest block
    largest = math.prod(max(c) if c else 0 for c in x.chunks) * x.dtype.itemsize
    rechunk_to = {i: ("auto" if i != axis else -1) for i in range(x.ndim)}
    return x.rechunk(rechunk_to, block_size_limit=max(largest, x.shape[axis] * x.dtype.itemsize))


def _like(x, target):
    """`x` rechunked to exactly the chunks of `target` (same shape)."""
    return x if x.chunks == target.chunks else x.rechunk(target.chunks)


def _meta(ndim, dtype):
    return np.empty((0,) * ndim, dtype=dtype)


def _clip_params(sigrejlo, sigrejhi, maxiter, gain, rn):
    # checked now, so that a bad value fails here and not inside a task
    _checks.clip_slots(sigrejlo, sigrejhi, maxiter, gain, rn)
    return dict(sigrejlo=sigrejlo, sigrejhi=sigrejhi, maxiter=maxiter, gain=gain, rn=rn)


def _collapsed(func, x, drop, *args, dtype=np.float32, **kwargs):
    """The blockwise result of `func` on the blocks of `x` (and of the
    further (array, index) pairs in `args`), with axis `drop` dropped: one
    task per block, which makes the call and returns its result without that
    axis; `kwargs` go to `func`.

    dask hands a dropped axis over as the list of its blocks (one: the axis is
    whole); `func` takes the block out of that list, where a concatenation of
    the list would copy it, and returns the result as it is, so that no
    further layer of tasks removes the axis afterwards.
    """
    ind = tuple(range(x.ndim))
    kept = tuple(i for i in ind if i != drop)
    return da.blockwise(
        func, kept, x, ind, *args, concatenate=False, dtype=dtype, meta=_meta(x.ndim - 1, dtype), **kwargs
    )


def _split(pair, dtypes):
    """The arrays of a blockwise result whose blocks are tuples of arrays of
    the blocks' shape."""
    return tuple(
        pair.map_blocks(operator.getitem, i, dtype=dtype, meta=_meta(pair.ndim, dtype))
        for i, dtype in enumerate(dtypes)
    )


# ---- block functions (module level, so that workers can unpickle them) -----


# The statistics' blocks come as lists of one block along the collapsed axis
# (see _collapsed), the calls' results are returned without that axis.


def _sigclip_block(blocks, axis, kw):
    (block,) = blocks
    return np.asarray(slitkit.arrmedsigclip(block, axis=axis, **kw))


def _sigmask_block(block, mask, axis, kw):
    # the mask keeps the axis, so this block is not collapsed by dask: the
    # medians keep it too (length 1), dropped by _sigmask_medians
    # a task must not change its input block: work on a copy of the mask
    m = np.array(mask, dtype=np.uint8, order="C", copy=True)
    med = np.asarray(slitkit.arrmedsigmask(block, m, axis=axis, **kw))
    return np.expand_dims(med, axis), m


def _sigmask_medians(pairs, axis):
    (pair,) = pairs
    return np.squeeze(pair[0], axis)


def _sclipwgt_block(blocks, vars, weight, scale, axis, sigrej):
    (block,), (var,) = blocks, vars
    mean, variance = slitkit.arrmedsclipwgt(block, var, weight, scale, axis=axis, sigrej=sigrej)
    return np.asarray(mean), np.asarray(variance)


def _rectify_block(org, map, out=None):
    # accumulate inside the library call (adding afterwards would round differently)
    acc = None if out is None else np.array(out, dtype=np.float64, order="C", copy=True)
    return slitkit.rectify(org, map, out=acc)


def _invert_arc_block(wav, map):
    return slitkit.invert_arc(wav, map)


def _gsmooth_block(wave, dwv, subwv, subfx, fwhm):
    return slitkit.vk_gsmooth(wave, subwv, dwv, subfx, fwhm)


def _arclincorr_block(center, model, npix, n01, guesses, weight):
    # one library call per quadratic trial; the slabs are contiguous in the result
    out = np.empty(n01 + (len(guesses),), dtype=np.float32, order="F")
    for k, g in enumerate(guesses):
        out[:, :, k] = slitkit.arclincorr(center, model, npix, n01 + (1,), g, weight)[:, :, 0]
    return out


def _arclincorr_whole(center, model, npix, counts, guess, weight):
    return slitkit.arclincorr(center, model, npix, counts, guess, weight)


# ---- statistics along one axis ----------------------------------------------


@_docs.insert_doc("rechunk", _RECHUNK_NOTE)
@_docs.insert_doc("numpy", _STACK_NOTE)
def arrmedsigclip(
    array,
    axis=0,
    *,
    sigrejlo=_CLIP.sigrejlo,
    sigrejhi=_CLIP.sigrejhi,
    maxiter=_CLIP.maxiter,
    gain=_CLIP.gain,
    rn=_CLIP.rn,
):
    """Sigma-clipped median along one axis of a dask array.

    As :func:`slitkit.arrmedsigclip`, one library call per block; the result
    is a lazy float32 dask array with the shape of `array` less `axis`, bit
    for bit equal to the numpy function's on the whole array.

    Parameters
    ----------
    array : dask.array.Array or array_like
        The data; each block is converted to float32 when it runs.
    axis, sigrejlo, sigrejhi, maxiter, gain, rn
        As in :func:`slitkit.arrmedsigclip`.

    Returns
    -------
    dask.array.Array of float32

    Notes
    -----
    Every block holds whole columns: `axis` in one chunk, the blocks split
    along the other axes as the input is.

    {numpy}

    {rechunk}

    Examples
    --------
    >>> import dask.array as da, slitkit.dask
    >>> stack = da.random.RandomState(0).normal(100, 10, (15, 2048, 2048),
    ...                                         chunks=(15, 256, 2048)).astype("f4")
    >>> med = slitkit.dask.arrmedsigclip(stack, axis=0)   # lazy
    >>> med.compute().shape
    (2048, 2048)
    """
    x = _as_dask(array, "array", chunks=_stack_chunks(axis))
    ax = _checks.collapsed_axis(x.ndim, axis)
    kw = _clip_params(sigrejlo, sigrejhi, maxiter, gain, rn)
    _checks.check_has_values(x.shape, ax, axis)
    x = _whole_axis(x, ax)
    return _collapsed(_sigclip_block, x, ax, axis=ax, kw=kw)


@_docs.insert_doc("rechunk", _RECHUNK_NOTE)
@_docs.insert_doc("numpy", _STACK_NOTE)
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
):
    """Masked sigma-clipped median along one axis of a dask array.

    As :func:`slitkit.arrmedsigmask`, one library call per block. A dask
    array cannot be written in place, so the updated mask is returned as a
    second dask array instead; `mask` itself is never changed.

    Parameters
    ----------
    array : dask.array.Array or array_like
        The data (float32 when each block runs).
    mask : dask.array.Array or array_like of uint8 (or bool)
        Same shape as `array`; 0 marks a good value, any other byte a bad
        one. Rechunked to the chunks of the data.
    axis, sigrejlo, sigrejhi, maxiter, gain, rn
        As in :func:`slitkit.arrmedsigmask`.

    Returns
    -------
    medians : dask.array.Array of float32
        Shape of `array` less `axis`.
    mask : dask.array.Array of uint8
        The mask as the numpy function leaves it: 1 at every value that the
        last pass of a column did not accept, other bytes as on entry.
        Computing both together (``dask.compute(medians, mask)``) runs each
        block once.

    Notes
    -----
    Every block holds whole columns of both data and mask. Each task copies
    its mask block before the call (one extra block of bytes per task).

    {numpy}

    {rechunk}

    Examples
    --------
    >>> import dask, dask.array as da, numpy as np, slitkit.dask
    >>> data = da.from_array(np.array([[100, 900, 101, 99]], "f4").T, chunks=(4, 1))
    >>> mask = da.from_array(np.array([[0, 255, 0, 0]], "u1").T, chunks=(4, 1))
    >>> med, newmask = slitkit.dask.arrmedsigmask(data, mask)
    >>> dask.compute(med, newmask)
    (array([100.], dtype=float32), array([[0],
           [1],
           [0],
           [0]], dtype=uint8))
    """
    x = _as_dask(array, "array", chunks=_stack_chunks(axis))
    m = _as_dask(mask, "mask", (np.uint8, np.bool_), chunks=_chunks_of(x))
    _checks.check_same_shape(m, "mask", x, "array")
    ax = _checks.collapsed_axis(x.ndim, axis)
    kw = _clip_params(sigrejlo, sigrejhi, maxiter, gain, rn)
    x = _whole_axis(x, ax)
    m = _like(m, x)
    ind = tuple(range(x.ndim))
    pair = da.blockwise(
        _sigmask_block, ind, x, ind, m, ind, axis=ax, kw=kw, dtype=np.float32, meta=_meta(x.ndim, np.float32)
    )
    medians = _collapsed(_sigmask_medians, pair, ax, axis=ax)
    return medians, pair.map_blocks(operator.getitem, 1, dtype=np.uint8, meta=_meta(x.ndim, np.uint8))


@_docs.insert_doc("rechunk", _RECHUNK_NOTE)
@_docs.insert_doc("numpy", _STACK_NOTE)
def arrmedsclipwgt(array, var, weight, scale=None, axis=0, *, sigrej=_CLIP.sigrej):
    """Weighted clipped mean along one axis of a dask array, with its variance.

    As :func:`slitkit.arrmedsclipwgt`, one library call per block.

    Parameters
    ----------
    array, var : dask.array.Array or array_like
        The data and its variance, same shape; `var` is rechunked to the
        chunks of the data.
    weight, scale : array_like, length ``array.shape[axis]``
        Per-position weight and scale (scale defaults to ones); small, held
        whole in every task (a dask array here is computed first).
    axis, sigrej
        As in :func:`slitkit.arrmedsclipwgt`.

    Returns
    -------
    mean, variance : dask.array.Array of float32
        Shape of `array` less `axis`.

    Notes
    -----
    Every block holds whole columns of data and variance.

    {numpy}

    {rechunk}

    Examples
    --------
    The same bits as one call of the numpy function:

    >>> import dask, dask.array as da, numpy as np, slitkit, slitkit.dask
    >>> data = np.random.default_rng(1).normal(100, 10, (5, 8)).astype("f4")
    >>> var, weight = np.full((5, 8), 100, "f4"), np.ones(5, "f4")
    >>> mean, mvar = slitkit.dask.arrmedsclipwgt(da.from_array(data, chunks=(5, 4)),
    ...                                          da.from_array(var, chunks=(5, 4)), weight)
    >>> [np.array_equal(a, b) for a, b in zip(dask.compute(mean, mvar),
    ...                                       slitkit.arrmedsclipwgt(data, var, weight))]
    [True, True]
    """
    x = _as_dask(array, "array", chunks=_stack_chunks(axis))
    v = _as_dask(var, "var", chunks=_chunks_of(x))
    _checks.check_same_shape(v, "var", x, "array")
    ax = _checks.collapsed_axis(x.ndim, axis)
    w, s = _checks.weight_scale(weight, scale, x.shape[ax], axis)
    _checks.sigrej_slot(sigrej)
    x = _whole_axis(x, ax)
    v = _like(v, x)
    ind = tuple(range(x.ndim))
    pair = _collapsed(_sclipwgt_block, x, ax, v, ind, w, None, s, None, axis=ax, sigrej=sigrej)
    return _split(pair, (np.float32, np.float32))


# ---- resampling and smoothing -----------------------------------------------


def _image(x, name):
    a = _as_dask(x, name)
    if a.ndim != 2:
        raise ValueError(f"{name} must be 2-dimensional, got shape {a.shape}")
    return a


def _image_pair(a, b, aname, bname):
    """Two images of one shape: `a` with its rows in one chunk, `b` chunked as `a`."""
    x = _image(a, aname)
    y = _image(b, bname)
    _checks.check_same_shape(y, bname, x, aname)
    x = _whole_axis(x, 0, aname)
    return x, _like(y, x)


@_docs.insert_doc("rechunk", _RECHUNK_NOTE)
def rectify(org, map, out=None):
    """Shift the columns of a dask image by fractional row offsets.

    As :func:`slitkit.rectify`, one library call per block of whole columns.
    A dask array cannot be accumulated into in place: `out` (if given) is
    read, each of its blocks copied and accumulated into inside the library
    call, and the sum returned as a new dask array; `out` is left unchanged.

    Parameters
    ----------
    org, map : dask.array.Array or array_like, shape (nrow, ncol)
        Image and row offsets, ``img[row, col]``; float64 when each block
        runs.
    out : dask.array.Array or array_like of float64, shape (nrow, ncol), optional
        Image to accumulate onto; defaults to zeros.

    Returns
    -------
    dask.array.Array of float64, shape (nrow, ncol)

    Notes
    -----
    Every block holds whole columns with all their rows (rows in one chunk),
    split across columns as `org` is; `map` and `out` are rechunked to the
    chunks of `org`. Each task holds one block of each input and its result.

    {rechunk}

    Examples
    --------
    >>> import dask.array as da, numpy as np, slitkit, slitkit.dask
    >>> org = np.random.default_rng(1).normal(size=(6, 4))
    >>> shift = np.full((6, 4), 0.5)
    >>> moved = slitkit.dask.rectify(da.from_array(org, chunks=(6, 2)),
    ...                              da.from_array(shift, chunks=(6, 2)))
    >>> np.array_equal(moved.compute(), slitkit.rectify(org, shift))
    True
    """
    o, m = _image_pair(org, map, "org", "map")
    args = [o, "ij", m, "ij"]
    if out is not None:
        a = _image(out, "out")
        if a.dtype != np.float64:
            raise TypeError(f"out must have dtype float64, got {a.dtype}")
        if a.shape != o.shape:
            raise ValueError(f"out must have shape {o.shape}, got {a.shape}")
        args += [_like(a, o), "ij"]
    return da.blockwise(_rectify_block, "ij", *args, dtype=np.float64, meta=_meta(2, np.float64))


@_docs.insert_doc("rechunk", _RECHUNK_NOTE)
def invert_arc(wav, map):
    """Sample a dask image at fractional row positions.

    As :func:`slitkit.invert_arc`, one library call per block of whole
    columns.

    Parameters
    ----------
    wav, map : dask.array.Array or array_like, shape (nrow, ncol)
        Image to sample and row offsets, ``img[row, col]``; float64 when each
        block runs.

    Returns
    -------
    dask.array.Array of float64, shape (nrow, ncol)

    Notes
    -----
    Every block holds whole columns with all their rows, split across
    columns as `wav` is; `map` is rechunked to the chunks of `wav`.

    {rechunk}

    Examples
    --------
    >>> import dask.array as da, numpy as np, slitkit, slitkit.dask
    >>> wav = 5000 + np.arange(24.0).reshape(6, 4)
    >>> shift = np.full((6, 4), 0.5)
    >>> sampled = slitkit.dask.invert_arc(da.from_array(wav, chunks=(6, 2)),
    ...                                   da.from_array(shift, chunks=(6, 2)))
    >>> np.array_equal(sampled.compute(), slitkit.invert_arc(wav, shift))
    True
    """
    w, m = _image_pair(wav, map, "wav", "map")
    return da.blockwise(
        _invert_arc_block, "ij", w, "ij", m, "ij", dtype=np.float64, meta=_meta(2, np.float64)
    )


def vk_gsmooth(wave, subwv, dwv, subfx, fwhm):
    """Gaussian smoothing onto the pixels of a dask array of wavelengths.

    As :func:`slitkit.vk_gsmooth`, one library call per block of output
    pixels, each with all the samples.

    Parameters
    ----------
    wave, dwv : dask.array.Array or array_like, same shape
        Wavelength and wavelength step of each output pixel; `dwv` is
        rechunked to the chunks of `wave`, whose blocks become the tasks.
    subwv, subfx : dask.array.Array or array_like, 1-d
        The samples, held whole in every task (rechunked into one chunk if
        split: all samples take part in every output pixel).
    fwhm : float
        As in :func:`slitkit.vk_gsmooth`.

    Returns
    -------
    dask.array.Array of float32, shape of `wave`

    Notes
    -----
    Each task holds one block of `wave`, `dwv` and the result, and the whole
    of `subwv` and `subfx` (on a cluster these are sent to every worker that
    runs a task).

    Examples
    --------
    >>> import dask.array as da, numpy as np, slitkit, slitkit.dask
    >>> subwv, subfx = np.linspace(5000, 5100, 1001), np.ones(1001, "f4")
    >>> wave, dwv = np.linspace(5010, 5090, 41), np.full(41, 2.0)
    >>> fx = slitkit.dask.vk_gsmooth(da.from_array(wave, chunks=10), subwv,
    ...                              da.from_array(dwv, chunks=10), subfx, 2.0)
    >>> np.array_equal(fx.compute(), slitkit.vk_gsmooth(wave, subwv, dwv, subfx, 2.0))
    True
    """
    w = _as_dask(wave, "wave")
    d = _as_dask(dwv, "dwv")
    _checks.check_same_shape(d, "dwv", w, "wave")
    sw = _as_dask(subwv, "subwv")
    sf = _as_dask(subfx, "subfx")
    if sw.ndim != 1:
        raise ValueError(f"subwv must be 1-dimensional, got shape {sw.shape}")
    _checks.check_same_shape(sf, "subfx", sw, "subwv")
    _checks.fwhm_slot(fwhm)
    _checks.check_shape(sw.shape, "subwv")  # held whole in every task
    sw = sw.rechunk(-1)
    sf = sf.rechunk(-1)
    ind = tuple(range(w.ndim))
    samples = (w.ndim,)  # an index of its own: the one chunk goes whole to every task
    return da.blockwise(
        _gsmooth_block,
        ind,
        w,
        ind,
        _like(d, w),
        ind,
        sw,
        samples,
        sf,
        samples,
        fwhm=fwhm,
        concatenate=True,
        dtype=np.float32,
        meta=_meta(w.ndim, np.float32),
    )


# ---- wavelength-solution search ----------------------------------------------


def arclincorr(center, model, npix, nguess, guess, weight=None, *, trials_per_task=1):
    """Arc-line correlation grid as a dask array, split along the quadratic axis.

    As :func:`slitkit.arclincorr`. A trial's grid values are computed from
    its index and the count, so a call on a shifted range of indices would
    give other bits; instead every quadratic trial k is one library call with
    ``nguess[2] = 1``, ``guess[4]`` set to that trial's value and ``guess[5]``
    below it, which reproduces the value exactly. Its (nguess[0], nguess[1])
    slab is contiguous in the result.

    Parameters
    ----------
    center, model, npix, nguess, guess, weight
        As in :func:`slitkit.arclincorr` (numpy arrays; small).
    trials_per_task : int, optional
        Quadratic trials per task (default 1, at least 1; each trial is still
        one call of its own).

    Returns
    -------
    dask.array.Array of float32, shape (nguess[0], nguess[1], nguess[2])
        Indexed ``[i, j, k]``; chunked along the last axis.

    Notes
    -----
    When the bounds ``guess[4]``, ``guess[5]`` or a trial value are not
    finite the split cannot be made exact, and the grid is one task with one
    call.

    Examples
    --------
    >>> import numpy as np, slitkit, slitkit.dask
    >>> centers = np.array([100.0, 400.0, 700.0, 900.0])
    >>> lines = 5000.0 + 2.0 * centers               # a linear arc solution
    >>> s = slitkit.dask.arclincorr(centers, lines, 1024, (3, 3, 1),
    ...                             [4990.0, 5020.0, 1.9, 2.2, 0, 0, 0, 0])
    >>> np.unravel_index(np.nanargmin(s.compute()), s.shape)
    (1, 1, 0)
    """
    c, m, _, counts, g, w = _checks.arclincorr_arguments(center, model, npix, nguess, guess, weight)
    counts = tuple(counts)
    per = _checks.check_threads(trials_per_task, "trials_per_task")
    n0, n1, n2 = counts
    meta = _meta(3, np.float32)
    dc, dm, dw = (dask.delayed(x, pure=True) for x in (c, m, w))
    per_k = _parallel.quadratic_trials(g, n2) if math.prod(counts) > 0 else None
    if per_k is None:
        whole = dask.delayed(_arclincorr_whole, pure=True)(dc, dm, npix, counts, g, dw)
        return da.from_delayed(whole, shape=counts, dtype=np.float32, meta=meta)
    slabs = []
    for k0 in range(0, n2, per):
        gs = per_k[k0 : k0 + per]
        blk = dask.delayed(_arclincorr_block, pure=True)(dc, dm, npix, (n0, n1), gs, dw)
        slabs.append(da.from_delayed(blk, shape=(n0, n1, len(gs)), dtype=np.float32, meta=meta))
    return da.concatenate(slabs, axis=2)
