"""slitkit.dask on the local schedulers: bit-identical to one numpy call."""

import threading

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
import dask  # noqa: E402

import slitkit  # noqa: E402
import slitkit.dask as skd  # noqa: E402
from slitkit import _lib, _parallel  # noqa: E402


def identical(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def stack(shape, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(1000.0, 30.0, shape).astype(np.float32)
    x[rng.random(shape) < 0.03] = 5e4
    x[rng.random(shape) < 0.01] = np.nan
    return x


@pytest.fixture
def calls(monkeypatch):
    """Every library call made (name, the data block's element count), from any thread."""
    seen = []
    lock = threading.Lock()
    real = _lib.call

    def spy(name, *slots):
        with lock:
            seen.append(name)
        real(name, *slots)

    monkeypatch.setattr(_lib, "call", spy)
    return seen


# chunkings: the axis whole already, the axis split (rechunked), one chunk
STACK_CASES = [
    ((12, 30, 40), 0, (12, 7, 40)),
    ((12, 30, 40), 0, (5, 30, 9)),
    ((12, 30, 40), 1, (4, 8, 40)),
    ((12, 30, 40), -1, (3, 30, 11)),
    ((12, 30, 40), 2, -1),
    ((3000,), 0, 700),
]
SCHEDULERS = ["threads", "sync"]


@pytest.mark.parametrize("shape,axis,chunks", STACK_CASES)
@pytest.mark.parametrize("scheduler", SCHEDULERS)
def test_statistics_match_one_call(shape, axis, chunks, scheduler):
    x = stack(shape, seed=5)
    rng = np.random.default_rng(1)
    dx = da.from_array(x, chunks=chunks)
    kw = dict(sigrejlo=2.0, sigrejhi=2.5, maxiter=5, gain=2.0, rn=3.0)

    got = skd.arrmedsigclip(dx, axis, **kw)
    assert got.shape == slitkit.arrmedsigclip(x, axis, **kw).shape
    assert identical(got.compute(scheduler=scheduler), slitkit.arrmedsigclip(x, axis, **kw))

    mask = np.where(rng.random(shape) < 0.1, 255, 0).astype(np.uint8)
    before = mask.copy()
    ref_mask = mask.copy()
    ref = slitkit.arrmedsigmask(x, ref_mask, axis, **kw)
    med, newmask = skd.arrmedsigmask(dx, da.from_array(mask, chunks=4), axis, **kw)
    med, newmask = dask.compute(med, newmask, scheduler=scheduler)
    assert identical(med, ref) and identical(newmask, ref_mask)
    assert identical(mask, before)  # the input is never written
    assert (newmask != before).any()

    var = rng.uniform(-5.0, 900.0, shape).astype(np.float32)
    w = rng.uniform(0.0, 2.0, shape[axis]).astype(np.float32)
    one = slitkit.arrmedsclipwgt(x, var, w, None, axis, sigrej=2.0)
    mean, variance = skd.arrmedsclipwgt(dx, da.from_array(var, chunks=6), w, None, axis, sigrej=2.0)
    mean, variance = dask.compute(mean, variance, scheduler=scheduler)
    assert identical(mean, one[0]) and identical(variance, one[1])


def test_each_block_is_one_call_with_whole_columns(monkeypatch, calls):
    x = stack((10, 20, 30), seed=2)
    dx = da.from_array(x, chunks=(3, 20, 7))  # the axis split in four
    shapes = []
    real = skd._sigclip_block

    def spy(blocks, axis, kw):
        # the collapsed axis is dropped by the task itself: dask hands it the
        # blocks along that axis as a list, which must hold the one block
        (block,) = blocks
        shapes.append(block.shape)
        return real(blocks, axis, kw)

    monkeypatch.setattr(skd, "_sigclip_block", spy)
    got = skd.arrmedsigclip(dx, axis=0).compute(scheduler="threads")
    assert calls == ["arrmedsigclip"] * len(shapes)
    assert identical(got, slitkit.arrmedsigclip(x, axis=0))
    assert all(s[0] == 10 for s in shapes)  # the axis is whole in every block
    assert sum(s[1] * s[2] for s in shapes) == 20 * 30 and len(shapes) > 1


def test_contiguous_blocks_reach_the_call_uncopied(monkeypatch):
    """Blocks that are already contiguous with the axis whole (as read from
    disk) go to the library as they are: no copy on the way."""
    x = stack((10, 24, 30), seed=8)
    blocks = [np.ascontiguousarray(x[:, r : r + 6]) for r in range(0, 24, 6)]
    dx = da.concatenate([da.from_array(b, chunks=b.shape) for b in blocks], axis=1)
    seen = []
    real = _lib.call

    def spy(name, *slots):
        seen.append(slots[2].__array_interface__["data"][0])  # the data slot
        real(name, *slots)

    monkeypatch.setattr(_lib, "call", spy)
    got = skd.arrmedsigclip(dx, axis=0).compute(scheduler="threads")
    assert sorted(seen) == sorted(b.__array_interface__["data"][0] for b in blocks)
    assert identical(got, slitkit.arrmedsigclip(x, axis=0))


def test_rechunk_keeps_blocks_small():
    dx = da.zeros((16, 400, 400), dtype=np.float32, chunks=(1, 400, 400))
    got = skd._whole_axis(dx, 0)
    assert got.chunks[0] == (16,)
    block = max(got.chunks[1]) * max(got.chunks[2]) * 16 * 4
    assert block <= 2 * 400 * 400 * 4  # about one input block, not sixteen


def test_accepts_numpy_input():
    x = stack((6, 50), seed=3)
    assert identical(skd.arrmedsigclip(x, axis=0).compute(), slitkit.arrmedsigclip(x, axis=0))


def test_numpy_input_is_not_hashed(monkeypatch):
    """Building the graph from numpy arrays does not read them (dask's default
    name hashes all their bytes, far longer than combining them takes)."""
    hashed = []
    real = dask.base.hash_buffer_hex

    def spy(buf, *args, **kwargs):
        hashed.append(memoryview(buf).nbytes)
        return real(buf, *args, **kwargs)

    monkeypatch.setattr(dask.base, "hash_buffer_hex", spy)
    rng = np.random.default_rng(4)
    x = stack((6, 40, 30), seed=4)
    var = rng.uniform(1.0, 900.0, x.shape).astype(np.float32)
    mask = np.zeros(x.shape, dtype=np.uint8)
    img = rng.normal(size=(40, 30))
    graphs = [
        skd.arrmedsigclip(x, axis=0),
        *skd.arrmedsigmask(x, mask, axis=0),
        *skd.arrmedsclipwgt(x, var, np.ones(6, np.float32), axis=0),
        skd.rectify(img, img),
        skd.invert_arc(img, img),
    ]
    assert not [n for n in hashed if n >= mask.nbytes // 2]
    assert identical(graphs[0].compute(), slitkit.arrmedsigclip(x, axis=0))


@pytest.mark.parametrize(
    "shape,axis,ncpu,blocks",
    [
        ((15, 40, 64), 0, 1, (15, 4, 64)),  # 15 * 64 * 4 bytes a row: 4 rows in 16 kB
        ((15, 40, 64), 0, 4, (15, 5, 64)),  # 10 blocks rounded to 8, two per CPU
        ((15, 40, 64), 0, 16, (15, 4, 64)),  # fewer blocks than CPUs: as they are
        ((40, 15, 64), 1, 1, (4, 15, 64)),
        ((8, 50, 3), -1, 4, (8, 50, 3)),  # all of it fits
        ((5, 3000), 0, 1, (5, 750)),  # 20 bytes a column: 819, evened out over 4 blocks
        ((5, 3000), 0, 3, (5, 1000)),  # 4 blocks rounded to 3
        ((60, 30, 128), 0, 4, (60, 1, 68)),  # two dimensions split: no rounding
    ],
)
def test_numpy_input_chunked_for_the_stack(shape, axis, ncpu, blocks, monkeypatch):
    """A numpy stack: the axis whole, blocks of about the set size cut from the
    slowest dimensions; mask and variance given as numpy get the same blocks
    (no rechunk in the graph), and the results are those of one call."""
    monkeypatch.setattr(skd, "_STACK_BLOCK_BYTES", 16384)
    monkeypatch.setattr(skd, "_STACK_MAX_BLOCK_BYTES", 16384)  # blocks of 16 kB whatever the CPUs
    monkeypatch.setattr(_parallel, "cpu_count", lambda: ncpu)
    x = stack(shape, seed=6)
    med = skd.arrmedsigclip(x, axis)
    assert med.chunksize == tuple(b for d, b in enumerate(blocks) if d != axis % len(shape))
    assert identical(med.compute(), slitkit.arrmedsigclip(x, axis))

    mask = np.zeros(shape, dtype=np.uint8)
    ref_mask = mask.copy()
    ref = slitkit.arrmedsigmask(x, ref_mask, axis)
    got, got_mask = skd.arrmedsigmask(x, mask, axis)
    assert got_mask.chunksize == blocks
    assert not any("rechunk" in str(k) for k in dict(got_mask.__dask_graph__()))
    assert identical(got.compute(), ref) and identical(got_mask.compute(), ref_mask)

    var = np.full(shape, 900.0, dtype=np.float32)
    w = np.ones(shape[axis], dtype=np.float32)
    mean, _ = skd.arrmedsclipwgt(x, var, w, axis=axis)
    assert not any("rechunk" in str(k) for k in dict(mean.__dask_graph__()))
    assert identical(mean.compute(), slitkit.arrmedsclipwgt(x, var, w, axis=axis)[0])


def test_default_stack_blocks_documented(monkeypatch):
    """The block size the Notes give is the one used."""
    monkeypatch.setattr(_parallel, "cpu_count", lambda: 15)
    chunks = skd._stack_chunks(0)((15, 2048, 2048), 4)
    assert chunks == (15, 137, 2048)
    assert "15 x 137 x 2048: 15 tasks" in " ".join(skd.arrmedsigclip.__doc__.split())
    assert -(-2048 // chunks[1]) == 15


@pytest.mark.parametrize(
    "shape,ncpu,blocks",
    [
        ((15, 2048, 2048), 15, (15, 137, 2048)),  # one block per CPU, 16.8 MB each
        ((15, 2048, 2048), 4, (15, 512, 2048)),  # one per CPU, 63 MB each
        ((15, 2048, 2048), 2, (15, 512, 2048)),  # 64 MB at most: 4 blocks, two per CPU
        ((15, 2048, 2048), 1, (15, 512, 2048)),  # one CPU: 4 blocks
        ((15, 512, 512), 15, (15, 273, 512)),  # 15.7 MB: no block under 8 MB, so 2 blocks
    ],
)
def test_stack_blocks_one_per_cpu_within_bounds(shape, ncpu, blocks, monkeypatch):
    monkeypatch.setattr(_parallel, "cpu_count", lambda: ncpu)
    assert skd._stack_chunks(0)(shape, 4) == blocks


@pytest.mark.parametrize("chunks", [(40, 7), (9, 30), (13, 4), -1])
def test_rectify_and_invert_arc_match_one_call(chunks, calls):
    rng = np.random.default_rng(4)
    org = rng.normal(0.0, 10.0, (40, 30))
    shift = rng.normal(0.0, 3.0, (40, 30))
    shift[0, :5] = [-0.5, -1.5, 39.5, np.nan, 2.0**40]
    out = rng.normal(0.0, 1.0, (40, 30))
    keep = out.copy()

    got = skd.rectify(da.from_array(org, chunks=chunks), shift, out=da.from_array(out, chunks=5))
    assert identical(got.compute(), slitkit.rectify(org, shift, out=out.copy()))
    assert identical(out, keep)  # accumulated into a copy, inside the call
    assert identical(skd.rectify(org, shift).compute(), slitkit.rectify(org, shift))

    wav = rng.uniform(-1.0, 10.0, (40, 30))
    got = skd.invert_arc(da.from_array(wav, chunks=chunks), da.from_array(shift, chunks=8))
    assert identical(got.compute(), slitkit.invert_arc(wav, shift))
    assert set(calls) == {"rectify", "invert_arc"}


def test_rectify_accumulates_inside_the_call():
    """Shares are added to out one by one; adding out after the call rounds otherwise."""
    org = np.array([[0.1], [0.2], [0.0]])
    shift = np.array([[0.5], [0.0], [0.0]])  # row 1 receives 0.1*0.5, then 0.2*1
    out = np.array([[0.0], [0.1], [0.0]])  # (0.1 + 0.05) + 0.2 != (0.05 + 0.2) + 0.1
    got = skd.rectify(org, shift, out=out).compute()
    assert identical(got, slitkit.rectify(org, shift, out=out.copy()))
    assert not identical(got, slitkit.rectify(org, shift) + out)


def test_vk_gsmooth_matches_one_call():
    rng = np.random.default_rng(6)
    wave = np.linspace(5000.0, 5100.0, 333)
    dwv = rng.uniform(0.1, 0.5, 333)
    subwv = rng.uniform(4990.0, 5110.0, 4000)  # unsorted
    subfx = rng.normal(1.0, 0.1, 4000).astype(np.float32)
    ref = slitkit.vk_gsmooth(wave, subwv, dwv, subfx, 2.5)
    got = skd.vk_gsmooth(
        da.from_array(wave, chunks=50),
        da.from_array(subwv, chunks=900),
        da.from_array(dwv, chunks=77),
        subfx,
        2.5,
    )
    assert got.chunks == ((50,) * 6 + (33,),)
    assert identical(got.compute(), ref)


def test_arclincorr_one_call_per_quadratic_trial(calls):
    rng = np.random.default_rng(8)
    center = np.sort(rng.uniform(0, 2048, 20))
    model = np.sort(rng.uniform(4000, 9000, 30))
    for g4, g5 in [(-1e-4, 1e-4), (0.0, -2e-5), (-0.0, -2e-5), (3e-5, 0.0)]:
        guess = [4100.0, 4300.0, 1.9, 2.4, g4, g5, 1e-10, 0.0]
        ref = slitkit.arclincorr(center, model, 2048, (4, 5, 6), guess)
        del calls[:]
        got = skd.arclincorr(center, model, 2048, (4, 5, 6), guess)
        assert got.chunks == ((4,), (5,), (1,) * 6)
        assert identical(np.asfortranarray(got.compute()), ref)
        assert calls == ["arclincorr"] * 6
        got = skd.arclincorr(center, model, 2048, (4, 5, 6), guess, trials_per_task=4)
        assert got.chunks[2] == (4, 2)
        assert identical(np.asfortranarray(got.compute()), ref)


def test_arclincorr_falls_back_to_one_task(calls):
    center = np.array([10.0, 500.0, 900.0])
    model = np.array([1.0, 2.0, 3.0])
    guess = [0.0, 1.0, 0.0, 1e-3, 0.0, np.inf, 0.0, 0.0]
    got = skd.arclincorr(center, model, 1024, (2, 3, 4), guess)
    assert got.chunks == ((2,), (3,), (4,))
    assert identical(
        np.asfortranarray(got.compute()), slitkit.arclincorr(center, model, 1024, (2, 3, 4), guess)
    )
    assert calls.count("arclincorr") == 2


def test_errors_are_raised_when_the_graph_is_built():
    x = da.zeros((4, 5), dtype=np.float32, chunks=2)
    with pytest.raises(ValueError, match="axis"):
        skd.arrmedsigclip(x, axis=2)
    with pytest.raises(ValueError, match="length 0"):
        skd.arrmedsigclip(da.zeros((0, 5), chunks=2), axis=0)
    with pytest.raises(TypeError, match="maxiter"):
        skd.arrmedsigclip(x, maxiter=1.5)
    with pytest.raises(TypeError, match="mask"):
        skd.arrmedsigmask(x, da.zeros((4, 5), dtype=np.int32), axis=0)
    with pytest.raises(ValueError, match="mask"):
        skd.arrmedsigmask(x, da.zeros((4, 6), dtype=np.uint8), axis=0)
    with pytest.raises(ValueError, match="weight"):
        skd.arrmedsclipwgt(x, x, np.ones(5), axis=0)
    with pytest.raises(TypeError, match="array"):
        skd.arrmedsigclip(da.zeros((4, 5), dtype=np.complex64))
    with pytest.raises(ValueError, match="map"):
        skd.rectify(np.zeros((3, 4)), np.zeros((3, 5)))
    with pytest.raises(TypeError, match="out"):
        skd.rectify(np.zeros((3, 4)), np.zeros((3, 4)), out=np.zeros((3, 4), np.float32))
    with pytest.raises(ValueError, match="subfx"):
        skd.vk_gsmooth([1.0], [1.0, 2.0], [0.1], [1.0], 2.0)
    with pytest.raises(ValueError, match="guess"):
        skd.arclincorr([1.0], [2.0], 10, (2, 2, 2), np.zeros(6))
    with pytest.raises(ValueError, match="nguess"):
        skd.arclincorr([1.0], [2.0], 10, (2, 2, -1), np.zeros(8))
