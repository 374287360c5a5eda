#!/usr/bin/python3
"""gmfexport's folder of web tiles (OUT/ or --format xyz), read by GDAL and
shown by headless Chromium.

The fixture is a map of 4 x 4 north-up tiles, each of one colour, placed so
that web tiles of zooms 9 and 8 lie wholly inside it (JPEG with --tile-format
auto) and those of zoom 7 overlap its edges (PNG). Checks:
  - the files: z/x/y in the XYZ scheme (rows from the north), every tile
    holding the colours of the map at its place, PNG where a tile has
    transparency and JPEG where it has none, empty tiles left out; the page
    and Leaflet beside it, naming nothing on the network;
  - the page in Chromium from file://, with every network request sent to a
    dead proxy: at three zooms, asked for in the address (#ZOOM/LAT/LON), the
    pixel at the middle of the window has the colour of the map there; name,
    description and attribution shown as text, never as markup;
  - --tile-size 512 (also in Chromium), --bounds, and --zoom refused as for
    .mbtiles;
  - where the folder goes: a new name, an empty folder (its mode kept), an
    earlier run's folder (replaced whole), a folder with a user's file or a
    plain file (refused before any work, untouched), and runs that fail
    half-way or are ended by a signal (nothing left, an earlier folder kept).

Exits 77 (reported by ctest as skipped) without GDAL's Python bindings or
Leaflet; the Chromium checks are skipped, with a message, without Chromium.
"""
import argparse
import math
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from gdal_checks import check, finish, gdal, np, skip  # noqa: E402
from check_gmfexport import bmp, gmf_bytes  # noqa: E402

LEAFLET = os.environ.get("GMF_LEAFLET_DIR", "/usr/share/javascript/leaflet")
RES = 0.002   # degrees per pixel
SIDE = 256    # pixels of a GMF tile
COLOURS = [(200, 40, 40), (40, 160, 40), (40, 40, 200), (220, 200, 40),
           (200, 40, 200), (40, 200, 200), (120, 120, 120), (250, 150, 50),
           (90, 40, 140), (150, 220, 100), (30, 90, 60), (240, 120, 160),
           (100, 60, 20), (170, 170, 230), (60, 60, 60), (210, 230, 250)]


def tile_top(z, row):
    """The latitude of the northern edge of web tile row `row` at zoom z."""
    return math.degrees(math.atan(math.sinh(math.pi * (1 - 2 * row / 2 ** z))))


# Web tile row 184 of zoom 9 (92 of zoom 8) begins 0.02 degrees below the
# map's northern edge; column 256 (128) 0.02 degrees east of its western one.
WEST = -0.02
NORTH = tile_top(9, 184) + 0.02
SPAN = 4 * SIDE * RES


def web_tile(lon, lat, z):
    n = 2 ** z
    x = (lon + 180) / 360 * n
    y = (1 - math.asinh(math.tan(math.radians(lat))) / math.pi) / 2 * n
    return x, y


def colour_at(lon, lat):
    col, row = int((lon - WEST) / (SIDE * RES)), int((NORTH - lat) / (SIDE * RES))
    return COLOURS[row * 4 + col]


def make_map(path):
    entries = []
    for i, colour in enumerate(COLOURS):
        col, row = i % 4, i // 4
        lon, lat = WEST + col * SIDE * RES, NORTH - row * SIDE * RES
        pixels = np.zeros((SIDE, SIDE, 3), np.uint8)
        pixels[:, :] = colour
        points = [(x, y, lon + x * RES, lat - y * RES)
                  for x, y in ((0, 0), (SIDE - 1, 0), (0, SIDE - 1), (SIDE - 1, SIDE - 1))]
        entries.append((f"t{i}.bmp", bmp(pixels), SIDE, SIDE, points))
    with open(path, "wb") as f:
        f.write(gmf_bytes(entries))


def run(exe, *args, **kw):
    return subprocess.run([exe, "--quiet", *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, **kw)


def tree(folder):
    """Every file under `folder` with its bytes, by relative path."""
    found = {}
    for top, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


def tiles_of(folder):
    """{(z, x, y): extension} of a folder of web tiles."""
    found = {}
    for rel in tree(folder):
        parts = rel.split(os.sep)
        if len(parts) == 3 and parts[0].isdigit():
            stem, ext = parts[2].split(".")
            found[(int(parts[0]), int(parts[1]), int(stem))] = ext
    return found


def scratch_left(parent):
    return [n for n in os.listdir(parent) if n.startswith(".gmf-")]


# --- the files --------------------------------------------------------------

def check_files(out, what):
    tiles = tiles_of(out)
    zooms = sorted({z for z, _, _ in tiles})
    # The map's own zoom, 9, down to the one that shows it in one tile.
    check(zooms == [6, 7, 8, 9], f"{what}: zooms 6 to 9 ({zooms})")
    kinds = set()
    for (z, x, y), ext in sorted(tiles.items()):
        path = os.path.join(out, str(z), str(x), f"{y}.{ext}")
        with open(path, "rb") as f:
            head = f.read(4)
        magic = "png" if head == b"\x89PNG" else "jpg" if head[:2] == b"\xff\xd8" else "?"
        check(magic == ext, f"{what}: {z}/{x}/{y}.{ext} holds {magic}")
        ds = gdal.Open(path)
        px = np.dstack([ds.GetRasterBand(b + 1).ReadAsArray() for b in range(ds.RasterCount)])
        alpha = px[:, :, 3] if ds.RasterCount == 4 else np.full(px.shape[:2], 255)
        check((ext == "png") == bool((alpha < 255).any()),
              f"{what}: {z}/{x}/{y}.{ext}: PNG exactly where the tile has transparency")
        check((alpha > 0).any(), f"{what}: {z}/{x}/{y} has a visible pixel")
        kinds.add(ext)
        # Every visible sample of the tile (XYZ: rows from the north) has
        # the colour of the map there, well inside a GMF tile.
        size = px.shape[0]
        wrong = 0
        for j in range(8, size, 32):
            for i in range(8, size, 32):
                if alpha[j, i] < 255:
                    continue
                n = 2 ** z
                lon = (x + (i + 0.5) / size) / n * 360 - 180
                merc = math.pi * (1 - 2 * (y + (j + 0.5) / size) / n)
                lat = math.degrees(math.atan(math.sinh(merc)))
                inner = [((lon - WEST) / (SIDE * RES)) % 1, ((NORTH - lat) / (SIDE * RES)) % 1]
                if min(inner) < 0.1 or max(inner) > 0.9 or not (WEST < lon < WEST + SPAN) or \
                        not (NORTH - SPAN < lat < NORTH):
                    wrong += alpha[j, i] > 0 and not (WEST < lon < WEST + SPAN and NORTH - SPAN < lat < NORTH)
                    continue
                if max(abs(int(px[j, i, c]) - colour_at(lon, lat)[c]) for c in range(3)) > 12:
                    wrong += 1
        check(wrong == 0, f"{what}: {z}/{x}/{y}.{ext}: {wrong} samples off the map's colour there")
    check(kinds == {"png", "jpg"}, f"{what}: auto gives PNG and JPEG tiles ({kinds})")
    # Tiles only where the map is: every tile within the map's box, each
    # web tile wholly inside it written (and as JPEG).
    for z in zooms:
        x0, y0 = web_tile(WEST, NORTH, z)
        x1, y1 = web_tile(WEST + SPAN, NORTH - SPAN, z)
        outside = [k for k in tiles if k[0] == z and not (
            math.floor(x0) <= k[1] <= math.floor(x1) and math.floor(y0) <= k[2] <= math.floor(y1))]
        check(outside == [], f"{what}: zoom {z}: no tile outside the map ({outside})")
        inside = [(z, x, y) for x in range(math.ceil(x0), math.floor(x1))
                  for y in range(math.ceil(y0), math.floor(y1))]
        check(all(tiles.get(k) == "jpg" for k in inside),
              f"{what}: zoom {z}: the tiles wholly inside the map are there, as JPEG ({inside})")
    with open(os.path.join(out, "index.html"), encoding="utf-8") as f:
        page = f.read()
    for name in ("leaflet/leaflet.js", "leaflet/leaflet.css"):
        check(f'"{name}"' in page and os.path.isfile(os.path.join(out, name)),
              f"{what}: the page uses {name}, beside it")
    check(os.listdir(os.path.join(out, "leaflet", "images")) != [],
          f"{what}: Leaflet's pictures beside the page")
    for scheme in ("http:", "https:", "//"):
        check(f'src="{scheme}' not in page and f'href="{scheme}' not in page,
              f"{what}: the page loads nothing from {scheme}")
    return tiles, page


# --- the page in Chromium ---------------------------------------------------

def chromium_program(work):
    """Chromium, and why not when it is missing or cannot show a page here
    (an empty string when it can): a trivial page of our own is loaded
    first, so a machine where the browser cannot start skips the browser
    checks with its reason instead of failing them."""
    found = next(filter(None, map(shutil.which, ("chromium", "chromium-browser"))), None)
    if not found:
        return None, "chromium is missing (tools/deps.sh test installs it)"
    probe = os.path.join(work, "probe.html")
    with open(probe, "w", encoding="utf-8") as f:
        f.write("<html><body><p id=probe>ready</p></body></html>")
    try:
        p = browse(found, work, "file://" + probe, "--dump-dom")
    except subprocess.TimeoutExpired:
        return None, "Chromium did not show a local page within 120 s"
    if b"ready</p>" in p.stdout:
        return found, ""
    said = [line for line in p.stderr.decode(errors="replace").splitlines() if line.strip()]
    return None, ("Chromium does not show a local page here (status %d: %s)"
                  % (p.returncode, said[-1] if said else "no message"))


def browse(chromium, work, url, *extra):
    profile = tempfile.mkdtemp(dir=work)
    try:
        return subprocess.run(
            # Shared memory in /tmp: /dev/shm may be missing or closed to
            # this user (a sparse or bind-mounted /dev).
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-dev-shm-usage",
             "--user-data-dir=" + profile, "--proxy-server=127.0.0.1:9",
             "--virtual-time-budget=10000", *extra, url],
            capture_output=True, stdin=subprocess.DEVNULL, timeout=120, cwd=work)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def screenshot_pixel(chromium, work, out, z, lat, lon):
    """The colour in the middle of a 600 x 400 window showing `out`'s page
    at zoom z centred on (lat, lon); None without a screenshot. (Headless
    Chromium lays the page out in a shorter window and makes it 400 pixels
    high just for the screenshot: Leaflet keeps the centre where it was, but
    may not have loaded the tiles at the top and bottom edges by then.)"""
    shot = os.path.join(work, "shot.png")
    if os.path.exists(shot):
        os.unlink(shot)
    url = "file://" + os.path.abspath(os.path.join(out, "index.html"))
    browse(chromium, work, f"{url}#{z}/{lat:.6f}/{lon:.6f}", "--window-size=600,400",
           "--screenshot=" + shot)
    if not os.path.exists(shot):
        return None
    ds = gdal.Open(shot)
    return [int(ds.GetRasterBand(b + 1).ReadAsArray(300, 200, 1, 1)[0, 0]) for b in range(3)]


def check_in_chromium(work, out, tiles, chromium, why):
    if not chromium:
        print(f"SKIPPED: the page in Chromium: {why}")
        return
    kinds = set()
    # The middle of GMF tiles 0 and 5, at three zooms.
    for z in (7, 8, 9):
        for index in (0, 5):
            col, row = index % 4, index // 4
            lon = WEST + (col + 0.5) * SIDE * RES
            lat = NORTH - (row + 0.5) * SIDE * RES
            pixel = screenshot_pixel(chromium, work, out, z, lat, lon)
            what = f"Chromium, zoom {z}, {lat:.3f} N {lon:.3f} E"
            want = COLOURS[index]
            check(pixel is not None and max(abs(pixel[c] - want[c]) for c in range(3)) <= 12,
                  f"{what}: the pixel there is the map's {want} ({pixel})")
            x, y = web_tile(lon, lat, z)
            kinds.add(tiles.get((z, int(x), int(y))))
    check(kinds == {"png", "jpg"}, f"Chromium: PNG and JPEG tiles both shown ({kinds})")

    # Text given by the user is shown as text, everywhere on the page.
    marked = os.path.join(work, "marked")
    gmf = os.path.join(work, "m.gmf")
    p = run(EXE, "--name", "A <b>bold</b> & \"name\"", "--description", "</script><i>x</i>",
            "--attribution", "<img src=x onerror=alert(1)>(c) Maps & Co", "--zoom", "7-7", gmf,
            marked + "/")
    check(p.returncode == 0, f"text options: status 0 ({p.returncode}, {p.stderr})")
    dom = browse(chromium, work, "file://" + marked + "/index.html", "--dump-dom").stdout.decode()
    check("<title>A &lt;b&gt;bold&lt;/b&gt; &amp; \"name\"</title>" in dom,
          f"text options: the name as the page's title, as text ({dom[:300]})")
    check("<h1>A &lt;b&gt;bold&lt;/b&gt; &amp; \"name\"</h1>" in dom, "text options: the name shown")
    check("&lt;/script&gt;&lt;i&gt;x&lt;/i&gt;" in dom, "text options: the description shown")
    check("&lt;img src=x onerror=alert(1)&gt;(c) Maps &amp; Co" in dom,
          "text options: the attribution in Leaflet's attribution control, as text")
    check("<b>" not in dom and "<i>" not in dom and "<img src=\"x\"" not in dom,
          "text options: no markup of the user's in the page")


# --- options as for .mbtiles ------------------------------------------------

def check_options(work, gmf, chromium):
    """--tile-size 512 (shown by the page at the right place), --bounds,
    and --zoom refused past the map's own zoom with the .mbtiles message."""
    big = os.path.join(work, "big")
    p = run(EXE, "--tile-size", "512", "--zoom", "8-8", gmf, big + "/")
    check(p.returncode == 0, f"--tile-size 512: status 0 ({p.returncode}, {p.stderr})")
    sizes = {gdal.Open(os.path.join(big, "8", str(x), f"{y}.{e}")).RasterXSize
             for (z, x, y), e in tiles_of(big).items()}
    check(sizes == {512}, f"--tile-size 512: tiles of 512 pixels ({sizes})")
    if chromium:
        # A 512-pixel tile of zoom 8 shows at Leaflet's zoom 9, 1:1.
        lon, lat = WEST + 2.5 * SIDE * RES, NORTH - 1.5 * SIDE * RES
        pixel = screenshot_pixel(chromium, work, big, 9, lat, lon)
        want = colour_at(lon, lat)
        check(pixel is not None and max(abs(pixel[c] - want[c]) for c in range(3)) <= 12,
              f"--tile-size 512 in Chromium: the map's {want} at its place ({pixel})")

    # Only GMF tile 5 (column 1, row 1), through the box.
    west, north = WEST + SIDE * RES, NORTH - SIDE * RES
    east, south = west + SIDE * RES, north - SIDE * RES
    part = os.path.join(work, "part")
    p = run(EXE, "--bounds", f"{west},{south},{east},{north}", gmf, part + "/")
    check(p.returncode == 0, f"--bounds: status 0 ({p.returncode}, {p.stderr})")
    wrong = []
    for (z, x, y), ext in tiles_of(part).items():
        ds = gdal.Open(os.path.join(part, str(z), str(x), f"{y}.{ext}"))
        px = np.dstack([ds.GetRasterBand(b + 1).ReadAsArray() for b in range(ds.RasterCount)])
        visible = px[:, :, 3] > 0 if ds.RasterCount == 4 else np.ones(px.shape[:2], bool)
        colours = px[visible][:, :3].astype(int)
        if len(colours) and np.abs(colours - COLOURS[5]).max() > 40:
            wrong.append((z, x, y))
    check(tiles_of(part) and wrong == [], f"--bounds: only the map inside the box ({wrong})")
    with open(os.path.join(part, "index.html"), encoding="utf-8") as f:
        page = f.read()
    outlined = re.findall(r'"name":"([^"]*)"', page)
    check(outlined == ["t5.bmp"], f"--bounds: the page outlines the tiles in the box ({outlined})")

    p = run(EXE, "--zoom", "10-12", gmf, os.path.join(work, "fine") + "/")
    check(p.returncode == 2 and p.stderr ==
          "--zoom 10-12: the map's own finest zoom is 9; add --overzoom for finer levels\n",
          f"--zoom finer than the map's own: refused as for .mbtiles ({p.returncode}, {p.stderr})")
    check(not os.path.exists(os.path.join(work, "fine")) and scratch_left(work) == [],
          "--zoom refused: nothing written")


# --- where the folder goes --------------------------------------------------

def check_targets(work, gmf):
    parent = os.path.join(work, "targets")
    os.mkdir(parent)

    # An empty folder is replaced, keeping its mode; a name without "/"
    # with --format xyz works too.
    empty = os.path.join(parent, "empty")
    os.mkdir(empty, 0o750)
    os.chmod(empty, 0o750)
    p = run(EXE, "--format", "xyz", "--zoom", "8-8", gmf, empty)
    check(p.returncode == 0 and os.path.isfile(os.path.join(empty, "index.html")),
          f"empty folder: written ({p.returncode}, {p.stderr})")
    check(stat.S_IMODE(os.stat(empty).st_mode) == 0o750, "empty folder: its mode kept")

    # An earlier run's folder is replaced whole: none of its tiles stays.
    p = run(EXE, "--zoom", "7-7", "--tile-format", "png", "--name", "second", gmf, empty + "/")
    check(p.returncode == 0, f"earlier run's folder: replaced ({p.returncode}, {p.stderr})")
    zooms = sorted({z for z, _, _ in tiles_of(empty)})
    exts = set(tiles_of(empty).values())
    check(zooms == [7] and exts == {"png"}, f"earlier run's folder: only the new tiles ({zooms}, {exts})")
    with open(os.path.join(empty, "index.html"), encoding="utf-8") as f:
        check("<title>second</title>" in f.read(), "earlier run's folder: the new page")
    check(stat.S_IMODE(os.stat(empty).st_mode) == 0o750, "earlier run's folder: its mode kept")
    check(scratch_left(parent) == [], f"earlier run's folder: nothing left beside it ({scratch_left(parent)})")

    # A folder holding anything else, at any depth, and a plain file are
    # refused before any work, and left as they were.
    user = os.path.join(parent, "Desktop")
    os.mkdir(user)
    with open(os.path.join(user, "notes.txt"), "w") as f:
        f.write("mine")
    mixed = os.path.join(parent, "mixed")
    shutil.copytree(empty, mixed)
    with open(os.path.join(mixed, "7", "holiday.jpg"), "w") as f:
        f.write("mine")
    linked = os.path.join(parent, "linked")
    shutil.copytree(empty, linked)
    os.symlink("/etc/passwd", os.path.join(linked, "index.html.lnk"))
    plain = os.path.join(parent, "plain")
    with open(plain, "w") as f:
        f.write("mine")
    cases = [(user, user + "/", ["notes.txt"]), (mixed, mixed + "/", [os.path.join("7", "holiday.jpg")]),
             (linked, linked + "/", ["index.html.lnk"]), (plain, plain + "/", ["it is not a folder"]),
             (plain, plain, ["it is not a folder"])]
    for folder, target, named in cases:
        before = tree(folder) if os.path.isdir(folder) else open(folder).read()
        args = ["--format", "xyz"] if not target.endswith("/") else []
        p = run(EXE, *args, gmf, target)
        what = f"refused {os.path.basename(target.rstrip('/'))}"
        check(p.returncode == 1, f"{what}: status 1 ({p.returncode})")
        check(target in p.stderr and all(n in p.stderr for n in named) and p.stderr.count("\n") == 1,
              f"{what}: one message naming it and what is in the way ({p.stderr})")
        after = tree(folder) if os.path.isdir(folder) else open(folder).read()
        check(after == before, f"{what}: left as it was")
        check(scratch_left(parent) == [], f"{what}: nothing made beside it")
    # The message, exactly.
    p = run(EXE, gmf, user + "/")
    check(p.stderr == f"can't write web tiles into {user}/: it holds notes.txt, which gmfexport "
          "did not write; name a new or empty folder\n", f"the refusal's message ({p.stderr})")

    # Runs that fail half-way leave nothing, and an earlier folder as it
    # was: a Leaflet file that cannot be read (read from its start,
    # /proc/self/mem gives EIO) after every tile is written, and a file size
    # limit while the tiles are made.
    broken = os.path.join(work, "broken-leaflet")
    shutil.copytree(LEAFLET, broken, ignore=shutil.ignore_patterns("*.map", "*.gz", "*.brotli"))
    os.unlink(os.path.join(broken, "leaflet.css"))
    os.symlink("/proc/self/mem", os.path.join(broken, "leaflet.css"))
    before = tree(empty)
    env = dict(os.environ, GMF_LEAFLET_DIR=broken)
    for target in (empty + "/", os.path.join(parent, "new") + "/"):
        p = run(EXE, gmf, target, env=env)
        what = f"Leaflet unreadable, {'an earlier folder' if target.startswith(empty) else 'a new name'}"
        check(p.returncode == 1 and "can't read Leaflet's file" in p.stderr
              and "can't write a folder of web tiles" in p.stderr,
              f"{what}: status 1 and the messages ({p.returncode}, {p.stderr})")
        check(scratch_left(parent) == [] and not os.path.exists(os.path.join(parent, "new")),
              f"{what}: nothing left ({os.listdir(parent)})")
    check(tree(empty) == before, "failed runs: the earlier folder as it was")

    import resource

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    p = run(EXE, gmf, empty + "/", preexec_fn=limited)
    check(p.returncode == 1 and "can't write" in p.stderr, f"ulimit -f: status 1 ({p.returncode}, {p.stderr})")
    check(scratch_left(parent) == [] and tree(empty) == before, "ulimit -f: nothing left, the earlier folder kept")

    # A signal in the middle of writing the tiles (once the first zoom's
    # folder is in the tree being built): nothing left, the earlier folder
    # kept, the run ended by the signal.
    reached = False
    for attempt in range(5):
        proc = subprocess.Popen([EXE, "--quiet", "--threads", "1", gmf, empty + "/"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL)
        while proc.poll() is None:
            made = scratch_left(parent)
            building = os.path.join(parent, made[0], "tree") if made else ""
            if building and any(n.isdigit() for n in os.listdir(building) if os.path.isdir(building)):
                proc.send_signal(signal.SIGTERM)
                break
            time.sleep(0.002)
        proc.wait()
        if proc.returncode == -signal.SIGTERM:
            reached = True
            check(scratch_left(parent) == [], f"SIGTERM while writing tiles: nothing left ({os.listdir(parent)})")
            check(tree(empty) == before, "SIGTERM while writing tiles: the earlier folder kept")
            break
        before = tree(empty)  # the run ended first and replaced it; try again
    check(reached, "SIGTERM while writing tiles: the run was caught in the middle")


def main():
    global EXE
    parser = argparse.ArgumentParser()
    parser.add_argument("--gmfexport", required=True)
    args = parser.parse_args()
    EXE = args.gmfexport
    if not os.path.isfile(os.path.join(LEAFLET, "leaflet.js")):
        skip(f"Leaflet is missing in {LEAFLET} (tools/deps.sh test installs libjs-leaflet)")
    with tempfile.TemporaryDirectory() as work:
        gmf = os.path.join(work, "m.gmf")
        make_map(gmf)
        out = os.path.join(work, "out")
        p = run(EXE, gmf, out + "/")
        check(p.returncode == 0 and p.stderr == "", f"new folder: status 0, no message ({p.returncode}, {p.stderr})")
        check(scratch_left(work) == [], "new folder: nothing left beside it")
        tiles, page = check_files(out, "new folder")
        check("<title>m</title>" in page, "the page's name is the input's stem")
        chromium, why = chromium_program(work)
        check_in_chromium(work, out, tiles, chromium, why)
        check_options(work, gmf, chromium)
        check_targets(work, gmf)
    finish()


if __name__ == "__main__":
    main()
