#!/usr/bin/python3
"""The GDAL driver GMF (the plugin gdal_GMF.so) seen from GDAL's own programs.

With GDAL_DRIVER_PATH naming the plugin's folder, on the map of
tests/export/check_gmfexport.py (north-up BMPs bottom-up and top-down, an
8-bit palette BMP, BMPs with 124-byte headers, an RGBA PNG, a JPEG, a
two-point tile, a turned tile, one tile that cannot be placed):
  - gdalinfo reports the size, geotransform and bands of gmfexport's .vrt;
  - gdal_translate map.gmf x.tif is pixel-identical to gmfexport's .tif, and
    to reading gmfexport's .vrt of the map without the tile a .vrt cannot
    read in place;
  - a renamed map and one inside a zip archive (/vsizip/) open;
  - subdataset GMF:"map.gmf":N is tile N's image on its own placement; the
    metadata names the tiles, their points and why a tile is skipped;
  - gdaladdo writes map.gmf.ovr, which reduced reads then use;
  - gdal2tiles.py and gdalwarp -t_srs EPSG:3857 run on it; rasterio opens it;
  - a file that is not GMF is left to the other drivers;
  - damaged and hostile GMF files (truncated directory, offsets beyond the
    end, zero tiles, names of 1023 and 1024 units, 100,000 tiles) give the
    reader's message through GDAL or a correct dataset, never a crash, in
    gdalinfo and in the replay program of the fuzz target (built with
    AddressSanitizer by make test-sanitize).

Exits 77 (reported by ctest as skipped) when GDAL's Python bindings or its
programs are missing.
"""
import argparse
import json
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import zipfile

SKIP = 77
ap = argparse.ArgumentParser()
ap.add_argument("--plugin-dir", required=True)
ap.add_argument("--gmfexport", required=True)
ap.add_argument("--replay", required=True)
args = ap.parse_args()
# GDAL reads GDAL_DRIVER_PATH when it registers its drivers, on import.
os.environ["GDAL_DRIVER_PATH"] = os.path.abspath(args.plugin_dir)


def sanitizer_runtimes(plugin):
    """The sanitizer runtimes a plugin of a sanitizer build needs."""
    r = subprocess.run(["ldd", plugin], capture_output=True, text=True)
    return [line.split("=>")[1].split()[0] for line in r.stdout.splitlines()
            if "=>" in line and ("libasan" in line or "libubsan" in line)]


# A plugin built with AddressSanitizer loads only into a process that has its
# runtime first: run this check (and GDAL's programs) again with it preloaded.
# Leaks are reported by the replay program, which is our own.
runtimes = sanitizer_runtimes(os.path.join(args.plugin_dir, "gdal_GMF.so"))
if runtimes and "LD_PRELOAD" not in os.environ:
    env = dict(os.environ, LD_PRELOAD=":".join(runtimes),
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    os.execve(sys.executable, [sys.executable] + sys.argv, env)
os.environ.pop("GDAL_SKIP", None)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "export"))
try:
    import numpy as np
    from osgeo import gdal
except ImportError:
    print("SKIPPED: GDAL's Python bindings or numpy are missing (tools/deps.sh test installs python3-gdal)")
    sys.exit(SKIP)
for tool in ("gdalinfo", "gdal_translate", "gdalwarp", "gdaladdo", "gdal2tiles.py"):
    if not shutil.which(tool):
        print(f"SKIPPED: {tool} is missing (tools/deps.sh test installs gdal-bin and python3-gdal)")
        sys.exit(SKIP)
import check_gmfexport as fx  # the fixture map and its expected pixels

gdal.UseExceptions()
check = fx.check  # one tally of checks and failures with the fixture's module


def run(cmd, cwd=None):
    return subprocess.run(cmd, capture_output=True, text=True, cwd=cwd, stdin=subprocess.DEVNULL)


def arrays(path):
    ds = gdal.Open(path)
    a = ds.ReadAsArray()
    ds = None
    return a


def info(path):
    r = run(["gdalinfo", "-json", path])
    return json.loads(r.stdout) if r.returncode == 0 else None


def layout(j):
    return (j["size"], j["geoTransform"],
            [(b["type"], b["colorInterpretation"]) for b in j["bands"]])


def entries_of(tiles):
    return [(t.name, t.data, t.w, t.h, t.points) for t in tiles]


def main():
    work = tempfile.mkdtemp(prefix="gdal_driver.")
    try:
        check_map(work)
        check_plain_copies(work)
        check_hostile(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{fx.checks - len(fx.failures)} passed, {len(fx.failures)} failed")
    sys.exit(1 if fx.failures else 0)


def check_map(work):
    tiles = fx.fixture_tiles()
    bad = ("J bad.bmp", fx.bmp(fx.pattern(9, 16, 16)), 16, 16, [(4, 4, 21.0, 45.0), (4, 12, 21.1, 44.9)])
    gmf = os.path.join(work, "map.gmf")
    with open(gmf, "wb") as f:
        f.write(fx.gmf_bytes(entries_of(tiles) + [bad]))
    vrt, tif = os.path.join(work, "map.vrt"), os.path.join(work, "export.tif")
    for out in (vrt, tif):
        r = run([args.gmfexport, "--quiet", gmf, out])
        check(os.path.exists(out), f"gmfexport {out}: {r.stderr.strip()}")

    # gdalinfo: the .vrt's size, geotransform and bands.
    j = info(gmf)
    check(j is not None and j["driverShortName"] == "GMF", "gdalinfo opens map.gmf with the GMF driver")
    check(j is not None and layout(j) == layout(info(vrt)),
          f"gdalinfo: size, geotransform and bands of the .vrt ({j and layout(j)})")
    check(j is not None and j["coordinateSystem"]["wkt"].endswith('ID["EPSG",4326]]'),
          "gdalinfo: EPSG:4326")
    md = j["metadata"][""] if j else {}
    check(md.get("GMF_TILE_COUNT") == "10" and md.get("GMF_TILES_DRAWN") == "9" and
          md.get("GMF_TILE_9_SKIPPED", "").startswith("two calibration points on one row"),
          f"metadata: tile count, tiles drawn, the skipped tile's reason ({md})")
    subs = j["metadata"].get("SUBDATASETS", {}) if j else {}
    check(len(subs) == 18 and subs.get("SUBDATASET_1_NAME") == f'GMF:"{gmf}":0' and
          subs.get("SUBDATASET_9_DESC") == "tile 8: T turned.bmp",
          f"subdatasets: one per drawn tile, named GMF:\"map.gmf\":N ({list(subs.items())[:4]})")
    ds = gdal.Open(gmf)
    table = ds.GetMetadata("TILES")
    check(table.get("TILE_7_NAME") == "I two.bmp" and table.get("TILE_7_POINTS") == "2" and
          table.get("TILE_9_NAME") == "J bad.bmp" and table.get("TILE_0_POINTS") == "4",
          "metadata domain TILES: every tile's name and point count")
    ds = None

    # gdal_translate: pixel-identical to gmfexport's drawing.
    x = os.path.join(work, "x.tif")
    r = run(["gdal_translate", "-q", gmf, x])
    check(r.returncode == 0, f"gdal_translate map.gmf x.tif ({r.stderr.strip()})")
    check(np.array_equal(arrays(x), arrays(tif)),
          "gdal_translate map.gmf: the pixels of gmfexport's .tif (turned, two-point, palette, PNG, JPEG tiles)")
    in_place = [t for t in tiles if t.name != "E v5 4bit.bmp"]
    gmf2 = os.path.join(work, "inplace.gmf")
    with open(gmf2, "wb") as f:
        f.write(fx.gmf_bytes(entries_of(in_place)))
    vrt2 = os.path.join(work, "inplace.vrt")
    run([args.gmfexport, "--quiet", gmf2, vrt2])
    check(np.array_equal(arrays(gmf2), arrays(vrt2)),
          "map.gmf reads the pixels of gmfexport's .vrt of the same map")

    # Renamed, and inside a zip archive.
    renamed = os.path.join(work, "renamed.data")
    shutil.copy(gmf, renamed)
    j = info(renamed)
    check(j is not None and j["driverShortName"] == "GMF", "a renamed map opens by its header")
    zpath = os.path.join(work, "map.zip")
    with zipfile.ZipFile(zpath, "w") as z:
        z.write(gmf2, "maps/inplace.gmf")
    try:
        zipped = arrays(f"/vsizip/{zpath}/maps/inplace.gmf")
    except RuntimeError as e:
        zipped = None
        print(e)
    check(zipped is not None and np.array_equal(zipped, arrays(gmf2)), "a map inside a zip archive reads (/vsizip/)")

    # Subdatasets: each tile alone, on its own placement.
    for n, t in enumerate(tiles):
        ds = gdal.Open(f'GMF:"{gmf}":{n}')
        got = np.moveaxis(ds.ReadAsArray(), 0, -1)
        gt = ds.GetGeoTransform()
        want = t.expected if got.shape[2] == 4 else t.expected[:, :, :3]
        check(got.shape[:2] == (t.h, t.w) and np.array_equal(got, want),
              f"subdataset {n} ({t.name}): the tile's pixels {got.shape}")
        check(all(abs(a - b) < 1e-9 for a, b in zip(gt, t.gt)), f"subdataset {n}: the tile's placement {gt} vs {t.gt}")
        check(ds.GetMetadataItem("GMF_TILE_NAME") == t.name, f"subdataset {n}: its name")
        ds = None
    r = run(["gdalinfo", f'GMF:"{gmf}":9'])
    check(r.returncode != 0 and "tile 9 (J bad.bmp): two calibration points" in r.stderr,
          f"the skipped tile's subdataset is refused with its reason ({r.stderr.strip()})")
    r = run(["gdalinfo", f'GMF:"{gmf}":10'])
    check(r.returncode != 0 and "tiles 0 to 9" in r.stderr, f"a tile beyond the table is refused ({r.stderr.strip()})")

    # External overviews.
    r = run(["gdaladdo", "-q", "-r", "average", gmf, "2", "4"])
    check(r.returncode == 0 and os.path.exists(gmf + ".ovr"), f"gdaladdo writes map.gmf.ovr ({r.stderr.strip()})")
    ds = gdal.Open(gmf)
    check(ds.GetRasterBand(1).GetOverviewCount() == 2, "the map has the two overviews")
    ovr_ds = gdal.Open(gmf + ".ovr")  # its bands are the factor 2 level, their overview factor 4
    ovr = ovr_ds.GetRasterBand(1).GetOverview(0).ReadAsArray()
    small = ds.ReadAsArray(buf_xsize=ovr.shape[1], buf_ysize=ovr.shape[0])
    check(np.array_equal(small[0], ovr), "a read at a quarter of the size comes from the overview")
    ds = ovr_ds = None

    # GDAL's programs on it.
    tiles_dir = os.path.join(work, "tiles")
    r = run(["gdal2tiles.py", "-q", "-z", "8-10", "-w", "none", gmf2, tiles_dir])
    pngs = [f for _, _, fs in os.walk(tiles_dir) for f in fs if f.endswith(".png")]
    check(r.returncode == 0 and len(pngs) >= 3, f"gdal2tiles.py writes tiles ({len(pngs)}; {r.stderr.strip()[-200:]})")
    merc = os.path.join(work, "merc.tif")
    r = run(["gdalwarp", "-q", "-t_srs", "EPSG:3857", gmf, merc])
    j = info(merc) if r.returncode == 0 else None
    check(j is not None and len(j["bands"]) == 4 and "Pseudo-Mercator" in j["coordinateSystem"]["wkt"],
          f"gdalwarp -t_srs EPSG:3857 ({r.stderr.strip()})")
    r = run(["/usr/bin/python3", "-c",
             "import sys\ntry:\n import rasterio\nexcept ImportError:\n print('missing'); sys.exit(0)\n"
             f"with rasterio.open({gmf!r}) as d:\n print(d.driver, d.count, d.width, d.height, d.crs.to_epsg())"])
    if r.stdout.strip() == "missing":
        print("SKIPPED (one case): rasterio is missing (tools/deps.sh test installs python3-rasterio)")
    else:
        ds = gdal.Open(gmf)
        check(r.stdout.strip() == f"GMF 4 {ds.RasterXSize} {ds.RasterYSize} 4326",
              f"rasterio opens it ({r.stdout.strip()} {r.stderr.strip()[-200:]})")
        ds = None

    # Not GMF: left to the other drivers.
    png = os.path.join(work, "plain.png")
    with open(png, "wb") as f:
        f.write(fx.encoded(fx.pattern(1, 8, 8), "PNG"))
    j = info(png)
    check(j is not None and j["driverShortName"] == "PNG", "a PNG file still opens as PNG")


def hostile_files():
    """name: (bytes, expected message or None for a dataset)."""
    one = fx.bmp(fx.pattern(1, 8, 8))
    pts = [(0, 0, 20.0, 45.0), (8, 8, 20.008, 44.992)]
    good = fx.gmf_bytes([("a.bmp", one, 8, 8, pts)])
    files = {
        "zero_tiles": (struct.pack("<II", 0xFF000002, 0), "number of tiles = 0 not accepted"),
        "truncated_directory": (good[:30], "GMF DWORD read error"),
        "truncated_name": (good[:14], "GMF WCHAR read error"),
        "truncated_points": (good[:60], "GMF calibration entry read error"),
        "offset_beyond_end": (good[:12 + 2 * 5] + struct.pack("<I", 10 ** 6) + good[12 + 2 * 5 + 4:],
                              "tile data offsets out of order or outside the file"),
        "name_1023": (fx.gmf_bytes([("n" * 1019 + ".bmp", one, 8, 8, pts)]), None),
        "name_1024": (fx.gmf_bytes([("n" * 1020 + ".bmp", one, 8, 8, pts)]), "stringsize exceeded"),
        "image_cut": (good[:-100], None),
        "not_an_image": (fx.gmf_bytes([("a.bmp", b"GIF89a" + b"\0" * 50, 8, 8, pts)]), "no tile can be placed"),
    }
    return files


def bmp32(pixels):
    """A 32-bit BMP (blue, green, red and an unused byte), bottom-up."""
    h, w = pixels.shape[:2]
    rows = [np.dstack([pixels[y:y + 1, :, ::-1], np.full((1, w, 1), 99, np.uint8)]).tobytes()
            for y in reversed(range(h))]
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 32, 0, 4 * w * h, 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 54 + 4 * w * h, 0, 0, 54) + info + b"".join(rows)


def check_plain_copies(work):
    """gmfexport copies the rows of north-up, unscaled BMP tiles on whole
    pixels straight from the map file, and lets GDAL draw everything else:
    its .tif must hold exactly what GDAL reads through the driver. Tiles of
    200 rows in two rows, so a tile crosses the 256-row strips gmfexport
    reads; 24-bit bottom-up and top-down and 32-bit BMPs; a later tile over
    four others; a tile half a pixel off the grid and a turned one, which
    GDAL draws; and the map cut by --bounds through tiles."""
    w, h, res, west, north = 64, 200, fx.RES, 10.0, 50.0
    tiles = []

    def add(name, data, tw, th, gt):  # calibrated at its four corners
        tiles.append(fx.Tile(name, data, tw, th, gt, [(0, 0), (tw, 0), (0, th), (tw, th)], None))

    for n in range(10):
        col, row = n % 5, n // 5
        p = fx.pattern(n, w, h)
        data = (fx.bmp(p), fx.bmp(p, top_down=True), bmp32(p))[n % 3]
        add(f"p{n}.bmp", data, w, h, (west + col * w * res, res, 0, north - row * h * res, 0, -res))
    over = (west + 96 * res, res, 0, north - 100 * res, 0, -res)
    add("over.bmp", fx.bmp(fx.pattern(11, w, h)), w, h, over)
    half = (west + 200.5 * res, res, 0, north - 50.5 * res, 0, -res)
    add("half.bmp", fx.bmp(fx.pattern(12, 30, 20)), 30, 20, half)
    c, s_ = math.cos(math.radians(20)), math.sin(math.radians(20))
    turned = (west + 20 * res, res * c, res * s_, north - 300 * res, res * s_, -res * c)
    add("turned.bmp", fx.bmp(fx.pattern(13, 40, 30)), 40, 30, turned)
    gmf = os.path.join(work, "plain.gmf")
    with open(gmf, "wb") as f:
        f.write(fx.gmf_bytes(entries_of(tiles)))
    whole = os.path.join(work, "plain_ref.tif")
    r = run(["gdal_translate", "-q", gmf, whole])
    check(r.returncode == 0, f"gdal_translate plain.gmf ({r.stderr.strip()})")
    ref = arrays(whole)
    for threads in ("1", "2"):
        tif = os.path.join(work, f"plain_{threads}.tif")
        r = run([args.gmfexport, "--quiet", "--threads", threads, gmf, tif])
        check(r.returncode == 0 and np.array_equal(arrays(tif), ref),
              f"plain copies, {threads} thread(s): the .tif has the pixels GDAL draws ({r.stderr.strip()})")
    cut = os.path.join(work, "plain_cut.tif")
    box = f"{west + 40.3 * res},{north - 380 * res},{west + 290 * res},{north - 30.7 * res}"
    r = run([args.gmfexport, "--quiet", "--bounds", box, gmf, cut])
    ds = gdal.Open(cut) if r.returncode == 0 else None
    if ds is None:
        check(False, f"plain copies, --bounds: written ({r.stderr.strip()})")
        return
    gt, full = ds.GetGeoTransform(), gdal.Open(whole).GetGeoTransform()
    x0, y0 = round((gt[0] - full[0]) / full[1]), round((gt[3] - full[3]) / full[5])
    want = ref[:, y0:y0 + ds.RasterYSize, x0:x0 + ds.RasterXSize]
    check(x0 > 0 and y0 > 0 and np.array_equal(ds.ReadAsArray(), want),
          f"plain copies, --bounds through tiles: the pixels GDAL draws there ({x0}, {y0}, {want.shape})")
    ds = None


def many_tiles(n, per_row):
    """n tiles of 8 x 8 pixels, per_row a row (the fixture's writer, in linear time)."""
    one = fx.bmp(fx.pattern(1, 8, 8))
    names = [f"t{i}.bmp" for i in range(n)]
    start = 8 + sum(20 + 2 * len(name) + 48 for name in names)
    parts = [struct.pack("<II", 0xFF000002, n)]
    for i, name in enumerate(names):
        w0, n0 = 5 + (i % per_row) * 0.008, 50 - (i // per_row) * 0.008
        parts += [struct.pack("<I", len(name)), name.encode("utf-16-le"),
                  struct.pack("<IIII", start + i * len(one), 8, 8, 2),
                  struct.pack("<IIdd", 0, 0, w0, n0), struct.pack("<IIdd", 8, 8, w0 + 0.008, n0 - 0.008)]
    return b"".join(parts) + one * n


def check_hostile(work):
    folder = os.path.join(work, "hostile")
    os.mkdir(folder)
    for name, (data, message) in hostile_files().items():
        path = os.path.join(folder, name + ".gmf")
        with open(path, "wb") as f:
            f.write(data)
        r = run(["gdalinfo", "-checksum", path])  # every tile read
        crashed = r.returncode < 0 or r.returncode in (128 + signal.SIGSEGV, 128 + signal.SIGABRT)
        if message is None:
            check(r.returncode == 0 and "Driver: GMF" in r.stdout and "Checksum=" in r.stdout,
                  f"hostile {name}: a dataset ({r.returncode}: {r.stderr.strip()[:200]})")
        else:
            check(not crashed and r.returncode != 0 and message in r.stderr,
                  f"hostile {name}: GDAL error with the reader's message ({r.returncode}: {r.stderr.strip()[:200]})")
    big = os.path.join(work, "big")
    os.mkdir(big)
    with open(os.path.join(big, "tiles_100000.gmf"), "wb") as f:
        f.write(many_tiles(100000, 400))
    r = run(["gdalinfo", os.path.join(big, "tiles_100000.gmf")])
    check(r.returncode == 0 and "Size is 3200, 2000" in r.stdout and "SUBDATASET_100000_NAME" in r.stdout,
          f"100,000 tiles: gdalinfo ({r.returncode}: {r.stderr.strip()[:200]})")
    ds = gdal.Open(os.path.join(big, "tiles_100000.gmf"))
    check(ds.RasterXSize == 400 * 8 and ds.RasterYSize == 250 * 8, "100,000 tiles: the whole map")
    last = ds.ReadAsArray(399 * 8 + 2, 249 * 8 + 3, 1, 1)[:, 0, 0]
    check(tuple(int(v) for v in last) == tuple(int(v) for v in fx.pattern(1, 8, 8)[3, 2]) + (255,),
          f"100,000 tiles: the last tile is drawn ({last})")
    ds = None
    # The same files through the fuzz target's replay program (with
    # AddressSanitizer in the sanitizer build): no crash, no leak.
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1")  # our own program: leaks count here
    env.pop("LD_PRELOAD", None)
    r = subprocess.run([args.replay, folder, big], capture_output=True, text=True, env=env,
                       stdin=subprocess.DEVNULL)
    check(r.returncode == 0 and "replayed 10 inputs" in r.stdout,
          f"replay of the hostile files: {r.returncode} {r.stdout.strip()} {r.stderr.strip()[-500:]}")


if __name__ == "__main__":
    main()
