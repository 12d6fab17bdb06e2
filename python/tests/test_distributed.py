"""slitkit.dask on a real distributed cluster: worker processes on loopback.

The stack combined here is larger than one worker's whole memory limit (the
nanny restarts a worker whose process grows past 95% of it), so no worker
can hold it; the result must still be bit for bit one call on the whole
stack in this process.
"""

import logging
import os

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
import dask  # noqa: E402

import slitkit  # noqa: E402
import slitkit.dask as skd  # noqa: E402
from slitkit import _lib  # noqa: E402

pytestmark = [
    pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning"),
    pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler:UserWarning"),
]

# A worker process with numpy, dask and slitkit loaded uses about 110 MB;
# the limit leaves it a few tens of MB for data (it pauses at 80%).
MEMORY_LIMIT = 192 * 2**20
WORKERS = 3
# 30 frames of 1536 x 1536 float32: 283 MB, in blocks of 30 x 16 x 1536 (2.9 MB;
# generating one takes about 20 MB of temporaries).
SHAPE = (30, 1536, 1536)
CHUNKS = (30, 16, 1536)


def identical(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    # Worker processes are new interpreters: they find the package and the
    # library the tests use through the environment they inherit.
    src = os.path.dirname(os.path.dirname(os.path.abspath(slitkit.__file__)))
    saved = {k: os.environ.get(k) for k in ("PYTHONPATH", "SLITKIT_LIB")}
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (src, saved["PYTHONPATH"]) if p)
    os.environ["SLITKIT_LIB"] = os.path.abspath(_lib.library_path())
    try:
        with distributed.LocalCluster(
            n_workers=WORKERS,
            threads_per_worker=1,
            processes=True,
            memory_limit=MEMORY_LIMIT,
            host="127.0.0.1",
            scheduler_port=0,
            dashboard_address=None,
            silence_logs=logging.ERROR,
            local_directory=str(tmp_path_factory.mktemp("dask-workers")),
        ) as cluster, distributed.Client(cluster) as c:
            yield c
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def frames(seed):
    """A lazy stack of noisy frames with cosmic rays, generated on the workers."""
    rs = da.random.RandomState(seed)
    x = rs.normal(1000.0, 30.0, SHAPE, chunks=CHUNKS).astype(np.float32)
    hits = rs.random_sample(SHAPE, chunks=CHUNKS) < 0.02
    return da.where(hits, np.float32(4e4), x)


def test_stack_larger_than_a_worker(client):
    x = frames(seed=2)
    assert x.nbytes > MEMORY_LIMIT
    pids = client.run(os.getpid)
    assert len(pids) == WORKERS

    med = skd.arrmedsigclip(x, axis=0, sigrejlo=3.0, sigrejhi=3.0, gain=1.2, rn=5.0)
    got = client.compute(med).result()

    assert client.run(os.getpid) == pids  # no worker ran out of memory and was restarted
    whole = x.compute(scheduler="threads")  # the same stack, here in one piece
    assert identical(got, slitkit.arrmedsigclip(whole, axis=0, gain=1.2, rn=5.0))


def test_other_routines_on_the_cluster(client):
    rng = np.random.default_rng(3)
    x = rng.normal(100.0, 10.0, (9, 60, 50)).astype(np.float32)
    mask = (rng.random(x.shape) < 0.1).astype(np.uint8)
    ref_mask = mask.copy()
    ref = slitkit.arrmedsigmask(x, ref_mask, axis=0)
    med, newmask = skd.arrmedsigmask(da.from_array(x, chunks=(3, 20, 50)), mask, axis=0)
    med, newmask = dask.compute(med, newmask)  # the client is the default scheduler
    assert identical(med, ref) and identical(newmask, ref_mask)

    org = rng.normal(0.0, 1.0, (60, 50))
    shift = rng.normal(0.0, 2.0, (60, 50))
    out = rng.normal(0.0, 1.0, (60, 50))
    got = skd.rectify(da.from_array(org, chunks=(60, 7)), shift, out=out).compute()
    assert identical(got, slitkit.rectify(org, shift, out=out.copy()))

    center = np.sort(rng.uniform(0, 2048, 20))
    model = np.sort(rng.uniform(4000, 9000, 30))
    guess = [4100.0, 4300.0, 1.9, 2.4, -1e-4, 1e-4, 0.0, 0.0]
    got = skd.arclincorr(center, model, 2048, (6, 7, 8), guess).compute()
    assert identical(np.asfortranarray(got), slitkit.arclincorr(center, model, 2048, (6, 7, 8), guess))
