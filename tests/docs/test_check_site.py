"""check_site.py finds each kind of fault a reader would meet, and passes a sound site.

Run by the docs stage of `make test` (scripts/run-tests docs), in Chromium.
"""

import base64
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_site  # noqa: E402

# a 1 x 1 PNG
PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")


def page(body, title="t"):
    return f"<!DOCTYPE html><html><head><meta charset='utf-8'><title>{title}</title></head><body>{body}</body></html>"


def site(tmp_path, fault=None):
    root = tmp_path / "html"
    (root / "api").mkdir(parents=True)
    (root / "img.png").write_bytes(PNG)
    index = "<h1 id='top'>slitkit</h1><a href='api/f.html#f'>f</a> <a href='tutorial.html'>t</a>"
    api = "<h1 id='f'>f</h1><a href='../index.html#top'>up</a>"
    tutorial = "<p>a figure</p><img src='img.png' alt='figure'>"
    if fault == "broken link":
        index += "<a href='api/gone.html'>gone</a>"
    elif fault == "broken anchor":
        index += "<a href='api/f.html#nowhere'>nowhere</a>"
    elif fault == "missing image":
        tutorial += "<img src='missing.png' alt='missing'>"
    elif fault == "console error":
        api += "<script>console.error('boom')</script>"
    elif fault == "exception":
        tutorial += "<script>undefinedFunction()</script>"
    elif fault == "this machine":
        tutorial += f"<pre>{check_site.machine_names()[0]}/demo/run_demo.py</pre>"
    elif fault == "outside the site":
        index += "<a href='../README.md'>readme</a>"
        (tmp_path / "README.md").write_text("x")
    (root / "index.html").write_text(page(index))
    (root / "api" / "f.html").write_text(page(api))
    if fault != "missing page":
        (root / "tutorial.html").write_text(page(tutorial))
    return root


def run(root, tmp_path, capsys):
    status = check_site.main(["--html", str(root), "--screenshots", str(tmp_path / "shots"),
                              "--page", "index.html", "--page", "api/f.html", "--page", "tutorial.html"])
    return status, capsys.readouterr().out


needs_chromium = pytest.mark.skipif(check_site.find_chromium() is None and not os.environ.get("CI"),
                                    reason="no Chromium here (scripts/install-deps docs)")


@needs_chromium
def test_sound_site_passes(tmp_path, capsys):
    status, out = run(site(tmp_path), tmp_path, capsys)
    assert status == 0, out
    assert sorted(os.listdir(tmp_path / "shots")) == ["api_f.png", "index.png", "tutorial.png"]
    assert all((tmp_path / "shots" / f).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
               for f in os.listdir(tmp_path / "shots"))


@needs_chromium
@pytest.mark.parametrize("fault, said", [
    ("missing page", "tutorial.html: no such page"),
    ("broken link", "link api/gone.html: no such file"),
    ("broken anchor", "has no anchor #nowhere"),
    ("missing image", "missing.png"),
    ("console error", "console error: boom"),
    ("exception", "uncaught exception"),
    ("outside the site", "leads outside the site"),
    ("this machine", "tutorial.html: names this machine"),
])
def test_each_fault_fails(tmp_path, capsys, fault, said):
    status, out = run(site(tmp_path, fault), tmp_path, capsys)
    assert status == 1
    assert said in out, out


def test_missing_site(tmp_path, capsys):
    assert check_site.main(["--html", str(tmp_path / "nothing")]) == 1
    assert "no index.html" in capsys.readouterr().out
