#!/usr/bin/python3
"""gmfexport's outputs opened by GDAL itself.

Builds a small GMF map byte by byte: north-up tiles as a 24-bit BMP
(bottom-up and top-down, 3 and 4 points), an 8-bit palette BMP, BMPs with
124-byte (V5) headers (24-bit, read in place, and 4-bit, read through a
copy), an RGBA PNG with a transparent half, a JPEG, a two-point tile, a tile
turned by 10 degrees lying over others, and a two-point tile that cannot be
placed. Then writes every format and checks, with GDAL's Python bindings:
  - CRS, extent and size; the COG's layout and overviews; the GeoPackage's
    overviews; the KMZ reopened as a super-overlay with more than one level;
    the MBTiles zoom range and bounds against its tiles;
  - at known ground positions the tile's own pixel (nearest resampling),
    transparency where no tile is (also in a turned tile's corners), and the
    graticule line drawn in three tiles continuing across them;
  - a .vrt that opens from another folder and names nothing in memory; a
    .vrt beside its GMF file names it relative to itself, so the folder
    moved still reads;
  - a tile that cannot be drawn (calibrated beyond latitude 90, pixels far
    finer than the others') skipped, the map written, status 1; a BMP
    palette shorter than its pixel values padded with black;
  - failures: status, message, no output and nothing left behind, an
    earlier file kept; a map across the 180-degree meridian; 1,100 tiles
    under a limit of 256 open files;
  - a .tif read on one thread and on four the same, pixel for pixel, and
    its overview levels (made while the map is written) those GDAL's own
    GDALBuildOverviews makes from its base level, for a map of odd size
    with transparent gaps, with average and cubic resampling.

Exits 77 (reported by ctest as skipped) when GDAL's Python bindings are missing.
"""
import argparse
import math
import os
import resource
import shutil
import sqlite3
import stat
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zipfile

SKIP = 77
try:
    import numpy as np
    from osgeo import gdal, osr
except ImportError:
    print("SKIPPED: GDAL's Python bindings or numpy are missing (tools/deps.sh test installs python3-gdal)")
    sys.exit(SKIP)
gdal.UseExceptions()

failures = []
checks = 0


def check(cond, what):
    global checks
    checks += 1
    if not cond:
        failures.append(what)
        print(f"FAIL: {what}")


# --- fixture images ---------------------------------------------------------

RES = 0.001          # degrees per pixel of every tile
# The fixture map has one tile that cannot be placed: every output of it is
# written without that tile, with status 1.
WRITTEN = 1
# What a picture m.png or m.jpg has beside it.
PICTURE_SIDES = ["m.pgw", "m.jgw", "m.prj", "m.png.aux.xml", "m.jpg.aux.xml"]
W, H = 160, 120      # the north-up tiles: a map of 640 pixels, so it gets overviews
WEST, NORTH = 20.0, 45.1
LINE_LON = 20.156    # a graticule meridian drawn in tiles A, E and T
DARK = (10, 10, 10)


def pattern(index, w, h):
    """Distinct colours per pixel and tile (rows from the top)."""
    y, x = np.mgrid[0:h, 0:w]
    return np.stack([(x * 7 + y * 3 + index * 40) % 250 + 5,
                     (x * 5 + y * 11 + index * 13) % 250 + 5,
                     (x + 2 * y + index * 50) % 250 + 5], axis=-1).astype(np.uint8)


def bmp(pixels, header=40, top_down=False, bits=24, palette=None, indices=None):
    """A BMP file: 24-bit from pixels (h, w, 3) or 8/4-bit from indices + palette."""
    h, w = (pixels.shape[:2] if pixels is not None else indices.shape)
    stride = ((w * bits + 31) // 32) * 4
    rows = []
    for y in range(h):
        if bits == 24:
            line = pixels[y][:, ::-1].tobytes()
        elif bits == 8:
            line = indices[y].astype(np.uint8).tobytes()
        else:
            row = indices[y].astype(np.uint8)
            if w % 2:
                row = np.append(row, 0)
            line = ((row[0::2] << 4) | row[1::2]).astype(np.uint8).tobytes()
        rows.append(line + b"\0" * (stride - len(line)))
    if not top_down:
        rows.reverse()
    pal = b""
    if palette is not None:
        pal = b"".join(bytes([b, g, r, 0]) for r, g, b in palette)
    info = struct.pack("<IiiHHIIiiII", header, w, -h if top_down else h, 1, bits, 0,
                       stride * h, 2835, 2835, len(palette) if palette is not None else 0, 0)
    info += b"\0" * (header - len(info))
    offset = 14 + header + len(pal)
    data = b"".join(rows)
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info + pal + data


def encoded(pixels, driver, alpha=None):
    """PNG or JPEG bytes of pixels (h, w, 3), through GDAL."""
    h, w = pixels.shape[:2]
    bands = 3 if alpha is None else 4
    mem = gdal.GetDriverByName("MEM").Create("", w, h, bands)
    for b in range(3):
        mem.GetRasterBand(b + 1).WriteArray(pixels[:, :, b])
    if alpha is not None:
        mem.GetRasterBand(4).WriteArray(alpha)
    path = f"/vsimem/fixture.{driver.lower()}"
    gdal.GetDriverByName(driver).CreateCopy(path, mem, options=["QUALITY=90"] if driver == "JPEG" else [])
    f = gdal.VSIFOpenL(path, "rb")
    gdal.VSIFSeekL(f, 0, 2)
    size = gdal.VSIFTellL(f)
    gdal.VSIFSeekL(f, 0, 0)
    data = gdal.VSIFReadL(1, size, f)
    gdal.VSIFCloseL(f)
    gdal.Unlink(path)
    return data


def decoded(data, driver):
    """What GDAL itself reads from an image file: (h, w, bands)."""
    path = f"/vsimem/decoded.{driver.lower()}"
    gdal.FileFromMemBuffer(path, data)
    ds = gdal.Open(path)
    arr = ds.ReadAsArray()
    ds = None
    gdal.Unlink(path)
    return np.moveaxis(arr, 0, -1) if arr.ndim == 3 else arr[:, :, None]


class Tile:
    """name, image bytes, size, calibration points and its true mapping."""

    def __init__(self, name, data, w, h, gt, points, expected):
        self.name, self.data, self.w, self.h, self.gt = name, data, w, h, gt
        self.points = [(x, y) + self.ground(x, y) for x, y in points]
        self.expected = expected  # (h, w, 4) RGBA as a reader should see it

    def ground(self, x, y):
        g = self.gt
        return (g[0] + x * g[1] + y * g[2], g[3] + x * g[4] + y * g[5])

    def pixel_at(self, lon, lat):
        g = self.gt
        det = g[1] * g[5] - g[2] * g[4]
        dx, dy = lon - g[0], lat - g[3]
        return ((g[5] * dx - g[2] * dy) / det, (g[1] * dy - g[4] * dx) / det)


def north_up(col, row):
    return (WEST + col * W * RES, RES, 0.0, NORTH - row * H * RES, 0.0, -RES)


def with_line(pixels, gt, width):
    """Paints the graticule meridian LINE_LON into pixels under mapping gt."""
    h, w = pixels.shape[:2]
    y, x = np.mgrid[0:h, 0:w]
    lon = gt[0] + (x + 0.5) * gt[1] + (y + 0.5) * gt[2]
    pixels[np.abs(lon - LINE_LON) < width] = DARK
    return pixels


def rgba(pixels, alpha=None):
    a = np.full(pixels.shape[:2], 255, np.uint8) if alpha is None else alpha
    return np.dstack([pixels, a])


CORNERS4 = [(4, 4), (W - 4, 4), (4, H - 4), (W - 4, H - 4)]


def fixture_tiles():
    tiles = []
    # A: 24-bit bottom-up, 4 points, graticule line
    gt = north_up(0, 0)
    p = with_line(pattern(0, W, H), gt, 0.0006)
    tiles.append(Tile("A north.bmp", bmp(p), W, H, gt, CORNERS4, rgba(p)))
    # B: 24-bit top-down, 3 points
    gt = north_up(1, 0)
    p = pattern(1, W, H)
    tiles.append(Tile("B topdown.bmp", bmp(p, top_down=True), W, H, gt, CORNERS4[:3], rgba(p)))
    # C: 8-bit palette
    gt = north_up(2, 0)
    palette = [tuple(int(v) for v in pattern(2, 256, 1)[0, i]) for i in range(256)]
    idx = (np.mgrid[0:H, 0:W][1] * 3 + np.mgrid[0:H, 0:W][0] * 5) % 256
    p = np.array([[palette[i] for i in r] for r in idx], np.uint8)
    tiles.append(Tile("C palette.bmp", bmp(None, bits=8, palette=palette, indices=idx), W, H, gt,
                      CORNERS4, rgba(p)))
    # D: 24-bit with a 124-byte header, read in place
    gt = north_up(3, 0)
    p = pattern(3, W, H)
    tiles.append(Tile("D v5.bmp", bmp(p, header=124), W, H, gt, CORNERS4, rgba(p)))
    # E: 4-bit palette with a 124-byte header (through a short-header copy), graticule line
    gt = north_up(0, 1)
    palette16 = [DARK] + [tuple(int(v) for v in pattern(4, 15, 1)[0, i]) for i in range(15)]
    y, x = np.mgrid[0:H, 0:W]
    lon = gt[0] + (x + 0.5) * RES
    idx = np.where(np.abs(lon - LINE_LON) < 0.0006, 0, (x + 2 * y) % 15 + 1)
    p = np.array([[palette16[i] for i in r] for r in idx], np.uint8)
    tiles.append(Tile("E v5 4bit.bmp", bmp(None, header=124, bits=4, palette=palette16, indices=idx),
                      W, H, gt, CORNERS4, rgba(p)))
    # F: RGBA PNG, left half transparent
    gt = north_up(1, 1)
    p = pattern(5, W, H)
    alpha = np.full((H, W), 255, np.uint8)
    alpha[:, : W // 2] = 0
    data = encoded(p, "PNG", alpha)
    tiles.append(Tile("F alpha.png", data, W, H, gt, CORNERS4, decoded(data, "PNG")))
    # G: JPEG
    gt = north_up(2, 1)
    data = encoded(pattern(6, W, H), "JPEG")
    tiles.append(Tile("G photo.jpg", data, W, H, gt, CORNERS4, rgba(decoded(data, "JPEG"))))
    # I: two points, north-up
    gt = north_up(3, 1)
    p = pattern(7, W, H)
    tiles.append(Tile("I two.bmp", bmp(p), W, H, gt, [(5, 7), (50, 40)], rgba(p)))
    # T: turned 10 degrees counter-clockwise, 40 x 30, over A and B and
    # reaching north of the map; graticule line two pixels wide
    tw, th, turn = 40, 30, math.radians(10)
    c, s = math.cos(turn), math.sin(turn)
    cx, cy = WEST + W * RES, NORTH - 0.006
    gt = (0, RES * c, RES * s, 0, RES * s, -RES * c)
    gt = (cx - (tw / 2) * gt[1] - (th / 2) * gt[2], gt[1], gt[2],
          cy - (tw / 2) * gt[4] - (th / 2) * gt[5], gt[4], gt[5])
    p = with_line(pattern(8, tw, th), gt, 0.0012)
    tiles.append(Tile("T turned.bmp", bmp(p), tw, th, gt,
                      [(3, 2), (tw - 3, 2), (3, th - 2), (tw - 3, th - 2)], rgba(p)))
    return tiles


def gmf_bytes(entries):
    """entries: (name, data, w, h, points [(x, y, lon, lat)])."""
    directory = struct.pack("<II", 0xFF000002, len(entries))
    size = len(directory) + sum(20 + 2 * len(n) + 24 * len(p) for n, _, _, _, p in entries)
    blobs = b""
    for name, data, w, h, points in entries:
        directory += struct.pack("<I", len(name)) + name.encode("utf-16-le")
        directory += struct.pack("<IIII", size + len(blobs), w, h, len(points))
        for x, y, lon, lat in points:
            directory += struct.pack("<IIdd", x, y, lon, lat)
        blobs += data
    return directory + blobs


# --- running ----------------------------------------------------------------

def run(args, exe, cwd=None, limit_files=None):
    def pre():
        if limit_files:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit_files, limit_files))
    return subprocess.run([exe] + args, capture_output=True, text=True, cwd=cwd,
                          preexec_fn=pre if limit_files else None, stdin=subprocess.DEVNULL)


def leftovers(folder, expected):
    return sorted(set(os.listdir(folder)) - set(expected))


# --- checks -----------------------------------------------------------------

def geo_pixel(ds, lon, lat):
    gt = ds.GetGeoTransform()
    return int(math.floor((lon - gt[0]) / gt[1])), int(math.floor((lat - gt[3]) / gt[5]))


def read_rgba(ds, lon, lat):
    x, y = geo_pixel(ds, lon, lat)
    if not (0 <= x < ds.RasterXSize and 0 <= y < ds.RasterYSize):
        return None
    return tuple(int(ds.GetRasterBand(b + 1).ReadAsArray(x, y, 1, 1)[0, 0])
                 for b in range(ds.RasterCount))


def sample_points(tile, ds):
    """Output pixel centres inside the tile whose tile pixel is not at an edge."""
    gt = ds.GetGeoTransform()
    pts = []
    for fy in (0.2, 0.45, 0.7, 0.9):
        for fx in (0.15, 0.4, 0.65, 0.85):
            lon, lat = tile.ground(fx * tile.w, fy * tile.h)
            x, y = geo_pixel(ds, lon, lat)
            lon, lat = gt[0] + (x + 0.5) * gt[1], gt[3] + (y + 0.5) * gt[5]
            px, py = tile.pixel_at(lon, lat)
            if min(px % 1, 1 - px % 1, py % 1, 1 - py % 1) > 0.05:
                pts.append((lon, lat, int(px), int(py)))
    return pts


def covered_later(tiles, t, lon, lat):
    for later in tiles[tiles.index(t) + 1:]:
        px, py = later.pixel_at(lon, lat)
        if -1 <= px <= later.w + 1 and -1 <= py <= later.h + 1:
            return True
    return False


def check_pixels(ds, tiles, what, skip=()):
    for t in tiles:
        if t.name in skip:
            continue
        for lon, lat, px, py in sample_points(t, ds):
            if covered_later(tiles, t, lon, lat):
                continue
            want = tuple(int(v) for v in t.expected[py, px])
            got = read_rgba(ds, lon, lat)
            if want[3] == 0:
                check(got is not None and got[3] == 0,
                      f"{what}: {t.name} transparent at ({lon:.4f}, {lat:.4f}): {got}")
            else:
                check(got == want[:3] + (255,),
                      f"{what}: {t.name} pixel ({px}, {py}) at ({lon:.4f}, {lat:.4f}) is {want}, got {got}")


def expected_box(tiles):
    xs, ys = [], []
    for t in tiles:
        for x, y in ((0, 0), (t.w, 0), (0, t.h), (t.w, t.h)):
            lon, lat = t.ground(x, y)
            xs.append(lon)
            ys.append(lat)
    return min(xs), max(xs), min(ys), max(ys)


def check_georef(ds, box, what, pixel=RES):
    srs = osr.SpatialReference(wkt=ds.GetProjection())
    check(srs.GetAuthorityCode(None) == "4326", f"{what}: CRS is EPSG:4326")
    gt = ds.GetGeoTransform()
    west, east, south, north = box
    check(abs(gt[0] - west) < 1e-9 and abs(gt[3] - north) < 1e-9 and gt[2] == 0 and gt[4] == 0,
          f"{what}: origin {gt[0]}, {gt[3]} is the map's west and north {west}, {north}")
    check(abs(gt[1] - pixel) < 1e-12 and abs(gt[5] + pixel) < 1e-12, f"{what}: pixel size {gt[1]}")
    check(ds.RasterXSize == math.ceil((east - west) / pixel - 1e-6) and
          ds.RasterYSize == math.ceil((north - south) / pixel - 1e-6),
          f"{what}: size {ds.RasterXSize} x {ds.RasterYSize} covers the map")
    check(ds.RasterCount == 4 and
          ds.GetRasterBand(4).GetColorInterpretation() == gdal.GCI_AlphaBand,
          f"{what}: RGBA with an alpha band")


def check_transparency(ds, tiles, what):
    t = next(t for t in tiles if t.name.startswith("T "))
    # North of the map's north-up tiles, beside the turned tile: no tile.
    lon, lat = t.ground(0, 0)
    got = read_rgba(ds, lon - 0.003, NORTH + 0.0005)
    check(got is not None and got[3] == 0, f"{what}: no tile north of the map: transparent ({got})")
    # In the turned tile's box but outside its footprint: the tile beneath.
    a = next(t for t in tiles if t.name.startswith("A "))
    lon, lat = t.ground(t.w, t.h)  # its south-east corner turns into B: west of it lies B
    lon, lat = t.ground(0, t.h)     # south-west corner: south of it, in A
    lon_a, lat_a = lon - 0.0015, lat + 0.0025
    px, py = a.pixel_at(lon_a, lat_a)
    tpx, tpy = t.pixel_at(lon_a, lat_a)
    check(not (0 <= tpx < t.w and 0 <= tpy < t.h), f"{what}: test point lies outside the turned tile")
    got = read_rgba(ds, lon_a, lat_a)
    want = tuple(int(v) for v in a.expected[int(py), int(px)][:3]) + (255,)
    check(got == want, f"{what}: the turned tile's empty corner shows the tile beneath: {got} vs {want}")


def check_line(ds, tiles, what):
    """The meridian LINE_LON, drawn in A, E and the turned tile, stays one line."""
    x, _ = geo_pixel(ds, LINE_LON + RES / 2, NORTH)
    t = next(t for t in tiles if t.name.startswith("T "))
    column = ds.ReadAsArray(x, 0, 1, ds.RasterYSize)[:, :, 0]
    gt = ds.GetGeoTransform()
    covered = dark = turned = 0
    for y in range(ds.RasterYSize):
        lat = gt[3] + (y + 0.5) * gt[5]
        if column[3, y] == 0 or lat < NORTH - 2 * H * RES:
            continue
        covered += 1
        if tuple(column[:3, y]) == DARK:
            dark += 1
            px, py = t.pixel_at(LINE_LON + RES / 2, lat)
            turned += 0 <= px < t.w and 0 <= py < t.h
    check(covered > 2 * H and dark == covered and turned > 10,
          f"{what}: the graticule line runs through every tile ({dark} of {covered} dark, {turned} in the turned tile)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gmfexport", required=True)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="gmfexport.")
    try:
        run_checks(args.gmfexport, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{checks - len(failures)} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)


def run_checks(exe, work):
    tiles = fixture_tiles()
    entries = [(t.name, t.data, t.w, t.h, t.points) for t in tiles]
    # A two-point tile whose points share a pixel column: it cannot be placed.
    bad = bmp(pattern(9, 16, 16))
    entries.append(("J bad.bmp", bad, 16, 16, [(4, 4, 21.0, 45.0), (4, 12, 21.1, 44.9)]))
    gmf = os.path.join(work, "map.gmf")
    with open(gmf, "wb") as f:
        f.write(gmf_bytes(entries))
    box = expected_box(tiles)

    # Usage, help, version.
    r = run([], exe)
    check(r.returncode == 2 and "Usage: gmfexport" in r.stderr and r.stdout == "", "no arguments: usage, status 2")
    r = run(["--help"], exe)
    check(r.returncode == 0 and r.stdout.startswith("gmfexport") and "Usage" in r.stdout, "--help on stdout")
    r = run(["--version"], exe)
    check(r.returncode == 0 and r.stdout == "gmfexport 1.0.0\n", f"--version: {r.stdout!r}")
    for bad_args in (["map.gmf", "out.xyz"], ["--quality", "0", "map.gmf", "o.tif"],
                     ["--tile-format", "gif", "map.gmf", "o.kmz"], ["--frobnicate", "map.gmf", "o.tif"]):
        r = run(bad_args, exe, cwd=work)
        check(r.returncode == 2 and "Usage" in r.stderr, f"usage error {bad_args}: status 2")
    # An unknown option, long or short, is named before the usage.
    for bad_args, option in ((["--frobnicate=1", "map.gmf", "o.tif"], "--frobnicate"),
                             (["-z", "9-12", "map.gmf", "m.mbtiles"], "-z")):
        r = run(bad_args, exe, cwd=work)
        check(r.returncode == 2 and r.stderr.startswith(f"unknown option {option}\ngmfexport,"),
              f"unknown option {option} is named: {r.stderr[:60]!r}")
    check(leftovers(work, ["map.gmf"]) == [], "usage errors write nothing")
    # Help and version that do not reach standard output fail the run.
    if not os.path.exists("/dev/full") or not stat.S_ISCHR(os.stat("/dev/full").st_mode):
        print("SKIPPED: help and version onto a full disk: /dev/full is missing")
    else:
        for args in (["--help"], ["-h"], ["--version"]):
            full = os.open("/dev/full", os.O_WRONLY)  # never made where it is missing
            p = subprocess.run([exe] + args, stdout=full, stderr=subprocess.PIPE, text=True)
            os.close(full)
            check(p.returncode == 1 and p.stderr == "error writing standard output\n",
                  f"{args[0]} onto a full disk: status 1 and a message ({p.returncode}, {p.stderr!r})")

    # Every format.
    outs = {}
    for ext in ("vrt", "tif", "gpkg", "mbtiles", "kmz", "png", "jpg"):
        out = os.path.join(work, f"out.{ext}")
        extra = ["--size", "100"] if ext in ("png", "jpg") else []
        r = run(["--quiet"] + extra + [gmf, out], exe, cwd=work)
        check(r.returncode == 1 and os.path.exists(out),
              f"{ext}: written without the skipped tile, status 1 ({r.stderr.strip()})")
        check("tile 9 (J bad.bmp): two calibration points on one row, column" in r.stderr,
              f"{ext}: the unplaceable two-point tile is named ({r.stderr.strip()})")
        check(r.stdout == "", f"{ext}: nothing on standard output")
        if ext == "vrt":
            check("tile 4 (E v5 4bit.bmp)" in r.stderr, "vrt: the tile that needs a rewritten header is named")
        outs[ext] = out
    # Pictures get a world file, .prj and .aux.xml; nothing else is left.
    expected = ["map.gmf", "out.pgw", "out.jgw", "out.prj", "out.png.aux.xml", "out.jpg.aux.xml"]
    check(leftovers(work, expected + [os.path.basename(o) for o in outs.values()]) == [],
          f"no temporary or side files left: {leftovers(work, expected + [os.path.basename(o) for o in outs.values()])}")

    # VRT: georeferencing, pixels, relocation.
    ds = gdal.Open(outs["vrt"])
    check_georef(ds, box, "vrt")
    check_pixels(ds, tiles, "vrt", skip=("E v5 4bit.bmp",))
    check_transparency(ds, tiles, "vrt")
    ds = None
    with open(outs["vrt"]) as f:
        text = f.read()
    check("/vsimem/" not in text, "vrt names nothing in memory")
    # Names relative to the .vrt hold whatever the reader's current folder.
    elsewhere = os.path.join(work, "moved")
    os.mkdir(elsewhere)
    ds_here = gdal.Open(outs["vrt"])
    here = os.getcwd()
    os.chdir(elsewhere)
    try:
        ds_moved = gdal.Open(os.path.relpath(outs["vrt"]))
        check([ds_here.GetRasterBand(b).Checksum() for b in range(1, 5)] ==
              [ds_moved.GetRasterBand(b).Checksum() for b in range(1, 5)],
              "vrt opened from another folder reads the same map")
    finally:
        os.chdir(here)
    ds_here = ds_moved = None
    shutil.rmtree(elsewhere)

    # COG.
    ds = gdal.Open(outs["tif"])
    check_georef(ds, box, "tif")
    check(ds.GetMetadataItem("LAYOUT", "IMAGE_STRUCTURE") == "COG", "tif: COG layout")
    check(ds.GetRasterBand(1).GetOverviewCount() >= 1, "tif: overviews")
    check_pixels(ds, tiles, "tif")
    check_transparency(ds, tiles, "tif")
    check_line(ds, tiles, "tif")
    ds = None

    # GeoPackage.
    ds = gdal.Open(outs["gpkg"])
    check(ds.GetDriver().ShortName == "GPKG", "gpkg: GeoPackage driver")
    srs = osr.SpatialReference(wkt=ds.GetProjection())
    check(srs.GetAuthorityCode(None) == "4326", "gpkg: EPSG:4326")
    gt = ds.GetGeoTransform()
    check(abs(gt[0] - box[0]) < 1e-9 and abs(gt[3] - box[3]) < 1e-9, f"gpkg: origin {gt[0]}, {gt[3]}")
    check(ds.GetRasterBand(1).GetOverviewCount() >= 1, "gpkg: overviews")
    t = next(t for t in tiles if t.name.startswith("T "))
    got = read_rgba(ds, t.ground(0, 0)[0] - 0.003, NORTH + 0.0005)
    check(got is not None and got[3] == 0, f"gpkg: transparent where no tile is ({got})")
    ds = None

    # MBTiles: zoom range and bounds as written in its metadata.
    db = sqlite3.connect(outs["mbtiles"])
    meta = dict(db.execute("select name, value from metadata"))
    lo, hi = db.execute("select min(zoom_level), max(zoom_level) from tiles").fetchone()
    one = db.execute("select count(*) from tiles where zoom_level = ?", (lo,)).fetchone()[0]
    db.close()
    check(int(meta["minzoom"]) == lo and int(meta["maxzoom"]) == hi and lo < hi,
          f"mbtiles: zoom range {meta['minzoom']}..{meta['maxzoom']} is the tiles' {lo}..{hi}")
    check(one <= 4, f"mbtiles: the lowest level shows the whole map in a few tiles ({one})")
    b = [float(v) for v in meta["bounds"].split(",")]
    check(all(abs(u - v) < 1e-6 for u, v in zip(b, (box[0], box[2], box[1], box[3]))),
          f"mbtiles: bounds {b} are the map's {box}")
    ds = gdal.Open(outs["mbtiles"])
    check(ds.GetRasterBand(1).GetOverviewCount() == hi - lo, "mbtiles: GDAL reads every level")
    ds = None

    # KMZ: a super-overlay with more than one level.
    ds = gdal.Open(outs["kmz"])
    check(ds.GetDriver().ShortName == "KMLSUPEROVERLAY", "kmz: read as a super-overlay")
    check(ds.GetRasterBand(1).GetOverviewCount() >= 1, "kmz: more than one level")
    gt = ds.GetGeoTransform()
    check(abs(gt[0] - box[0]) < 2 * RES and abs(gt[0] + gt[1] * ds.RasterXSize - box[1]) < 2 * RES,
          f"kmz: west and east {gt[0]}, {gt[0] + gt[1] * ds.RasterXSize} are the map's")
    ds = None
    check_kmz_layout(outs["kmz"])

    # Pictures.
    ds = gdal.Open(outs["png"])
    check(max(ds.RasterXSize, ds.RasterYSize) == 100 and ds.RasterCount == 4, "png: 100 px long side, RGBA")
    ds = None
    tif = gdal.Open(outs["tif"])
    tgt = tif.GetGeoTransform()
    edges = (tgt[0], tgt[3], tgt[0] + tgt[1] * tif.RasterXSize, tgt[3] + tgt[5] * tif.RasterYSize)
    tif = None
    for ext in ("png", "jpg"):
        ds = gdal.Open(outs[ext])
        gt = ds.GetGeoTransform()
        srs = osr.SpatialReference(wkt=ds.GetProjection())
        got = (gt[0], gt[3], gt[0] + gt[1] * ds.RasterXSize, gt[3] + gt[5] * ds.RasterYSize)
        check(all(abs(u - v) < 1e-9 for u, v in zip(got, edges)),
              f"{ext}: the world file places the picture on the map ({got}, the GeoTIFF's {edges})")
        check(srs.GetAuthorityCode(None) == "4326", f"{ext}: .aux.xml gives EPSG:4326")
        ds = None
    with open(os.path.join(work, "out.prj")) as f:
        check(f.read().startswith('GEOGCS["GCS_WGS_1984"'), "pictures: .prj is WGS 84")
    ds = gdal.Open(outs["jpg"])
    check(max(ds.RasterXSize, ds.RasterYSize) == 100 and ds.RasterCount == 3, "jpg: 100 px long side, RGB")
    corner = ds.ReadAsArray(0, 0, 1, 1)[:, 0, 0]
    check(min(corner) > 230, f"jpg: empty areas are white, not black ({corner})")
    ds = None

    check_options(exe, work, gmf, box, outs)
    check_mbtiles_levels(exe, work, gmf)
    check_progress(exe, work, gmf)
    check_jpeg_tiles(exe, work, gmf, box)
    check_names(exe, work, gmf)
    check_permissions(exe, work, gmf)
    check_scratch_files(exe, work, gmf)
    check_endings(exe, work, gmf)
    check_failures(exe, work, gmf)
    check_one_tile_never_sinks(exe, work)
    check_moved_folder(exe, work, tiles)
    check_antimeridian(exe, work)
    check_many_tiles(exe, work)
    check_threads_and_levels(exe, work)


def same_pixels(a, b, box, what):
    """Reads a grid of ground positions inside box from both datasets."""
    west, east, south, north = box
    for i in range(1, 8):
        for j in range(1, 8):
            lon, lat = west + (east - west) * i / 8, south + (north - south) * j / 8
            ga, gb = read_rgba(a, lon, lat), read_rgba(b, lon, lat)
            if ga != gb:
                check(False, f"{what}: ({lon:.4f}, {lat:.4f}) is {gb}, the whole map has {ga}")
                return
    check(True, what)


def kmz_levels(path):
    """The levels of a KMZ that hold a tile picture."""
    with zipfile.ZipFile(path) as z:
        return sorted({int(n.split("/")[0]) for n in z.namelist() if n.endswith((".png", ".jpg"))})


def check_kmz_layout(path):
    """doc.kml first; pictures stored, KML compressed; every picture and
    link a KML names is in the zip, and every tile is reached from doc.kml."""
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
        names = {i.filename for i in infos}
        check(infos[0].filename == "doc.kml", f"kmz: doc.kml comes first, not {infos[0].filename}")
        pictures = [i for i in infos if i.filename.endswith((".png", ".jpg"))]
        check(pictures and all(i.compress_type == zipfile.ZIP_STORED for i in pictures),
              "kmz: tile pictures stored without a second compression")
        check(all(i.compress_type == zipfile.ZIP_DEFLATED for i in infos if i.filename.endswith(".kml")),
              "kmz: KML compressed")
        reached, todo, broken = set(), ["doc.kml"], []
        while todo:
            kml = todo.pop()
            text = z.read(kml).decode()
            folder = os.path.dirname(kml)
            for part in text.split("<href>")[1:]:
                target = os.path.normpath(os.path.join(folder, part.split("</href>")[0]))
                if target not in names:
                    broken.append((kml, target))
                elif target.endswith(".kml") and target not in reached:
                    reached.add(target)
                    todo.append(target)
        check(broken == [], f"kmz: every href names a file in the zip: {broken[:3]}")
        tiles = {n for n in names if n.endswith(".kml") and n != "doc.kml"}
        check(reached == tiles, f"kmz: every tile reached from doc.kml, not {sorted(tiles - reached)[:3]}")


def check_options(exe, work, gmf, box, outs):
    """--bounds, --zoom, metadata, --compress, --co, --tile-size, webp, and
    the usage errors of their values."""
    sub = os.path.join(work, "opt")
    os.mkdir(sub)
    west, east, south, north = box
    # Wrong values name the option and the value, then the usage.
    for args, message in (
            (["--zoom", "14-9"], "--zoom 14-9: the first zoom must not exceed the second"),
            (["--zoom", "x"], "--zoom x: give MIN-MAX, MIN or -MAX, zooms 0 to 30"),
            (["--zoom", "31"], "--zoom 31: give MIN-MAX, MIN or -MAX, zooms 0 to 30"),
            (["--bounds", "1,2,3"], "--bounds 1,2,3: give WEST,SOUTH,EAST,NORTH in degrees"),
            (["--bounds", "5,2,3,4"], "--bounds 5,2,3,4: WEST must be less than EAST"),
            (["--bounds", "1,2,3,95"], "--bounds 1,2,3,95: latitudes lie between -90 and 90"),
            (["--tile-size", "300"], "--tile-size takes 256 or 512, not 300"),
            (["--compress", "gzip"], "--compress takes deflate, zstd, lzw, jpeg or webp, not gzip"),
            (["--co", "LEVEL"], "--co LEVEL: give KEY=VALUE"),
            (["--compress", "zstd", "--format", "kmz"], "--compress applies to .tif only"),
            (["--zoom", "3", "--format", "gpkg"], "--zoom applies to .mbtiles, .kmz and web tiles only"),
            (["--co", "FORMAT=PNG", "--format", "kmz"], "--co applies to .tif, .gpkg, .mbtiles, .png and .jpg only"),
            (["--tile-format", "webp", "--format", "kmz"], "--tile-format webp applies to .mbtiles, .gpkg and web tiles only")):
        r = run(args + [gmf, os.path.join(sub, "o.tif")], exe)
        check(r.returncode == 2 and r.stderr.startswith(message + "\n") and "Usage" in r.stderr,
              f"usage error {args}: {r.stderr.splitlines()[:1]}")
    # Refused against the map: status 2, the message, no file.
    far = f"{east + 1},{south},{east + 2},{north}"
    lo_hi = sqlite3.connect(outs["mbtiles"]).execute(
        "select min(zoom_level), max(zoom_level) from tiles").fetchone()
    for args, name, message in (
            (["--bounds", far], "o.tif", f"--bounds {far}: the box lies outside the map"),
            (["--zoom", f"{lo_hi[0]}-{lo_hi[1] + 1}"], "o.mbtiles",
             f"--zoom {lo_hi[0]}-{lo_hi[1] + 1}: the map's own finest zoom is {lo_hi[1]}; add --overzoom"),
            (["--co", "FROBNICATE=1"], "o.tif", "GDAL: driver COG does not support creation option FROBNICATE"),
            (["--co", "FROBNICATE=1"], "o.mbtiles", "GDAL: driver MBTiles does not support creation option FROBNICATE"),
            (["--co", "ZOOM_LEVEL_STRATEGY=LOWER"], "o.mbtiles",
             "--co ZOOM_LEVEL_STRATEGY=LOWER: gmfexport writes MBTiles itself and takes NAME, DESCRIPTION, "
             "TYPE, VERSION, TILE_FORMAT (PNG, JPEG or WEBP), QUALITY, ZLEVEL and RESAMPLING")):
        r = run(["--quiet"] + args + [gmf, os.path.join(sub, name)], exe)
        check(r.returncode == 2 and message in r.stderr, f"{args}: refused, status 2 ({r.stderr.strip()[-160:]})")
    check(leftovers(sub, []) == [], f"refused options write nothing: {leftovers(sub, [])}")

    # --bounds: the box's pixels, as in the whole map.
    cut = (west + (east - west) * 0.3, east - (east - west) * 0.2, south + (north - south) * 0.25, north - (north - south) * 0.1)
    out = os.path.join(sub, "cut.tif")
    r = run(["--quiet", "--bounds", f"{cut[0]},{cut[2]},{cut[1]},{cut[3]}", gmf, out], exe)
    check(r.returncode == 1 and os.path.exists(out), f"--bounds: written ({r.stderr.strip()[-120:]})")
    ds, whole = gdal.Open(out), gdal.Open(outs["tif"])
    gt = ds.GetGeoTransform()
    check(cut[0] - RES < gt[0] <= cut[0] + 1e-9 and cut[3] - 1e-9 <= gt[3] < cut[3] + RES and
          abs(gt[0] + gt[1] * ds.RasterXSize - cut[1]) < RES and abs(gt[3] + gt[5] * ds.RasterYSize - cut[2]) < RES,
          f"--bounds: the GeoTIFF covers the box {cut}: {gt}, {ds.RasterXSize} x {ds.RasterYSize}")
    same_pixels(whole, ds, cut, "--bounds: pixels inside the box are the whole map's")
    ds = whole = None
    out = os.path.join(sub, "cut.mbtiles")
    r = run(["--quiet", "--bounds", f"{cut[0]},{cut[2]},{cut[1]},{cut[3]}", gmf, out], exe)
    meta = dict(sqlite3.connect(out).execute("select name, value from metadata")) if os.path.exists(out) else {}
    b = [float(v) for v in meta.get("bounds", "0,0,0,0").split(",")]
    check(all(abs(u - v) < 1e-6 for u, v in zip(b, (cut[0], cut[2], cut[1], cut[3]))),
          f"--bounds: mbtiles bounds {b} are the box {cut}")

    # The MBTiles writer's own creation options that apply.
    out = os.path.join(sub, "co.mbtiles")
    r = run(["--quiet", "--co", "TYPE=baselayer", "--co", "tile_format=JPEG", "--co", "NAME=Sheet 4", gmf, out], exe)
    db = sqlite3.connect(out)
    meta = dict(db.execute("select name, value from metadata"))
    heads = {bytes(h) for (h,) in db.execute("select distinct substr(tile_data, 1, 2) from tiles")}
    db.close()
    check(r.returncode == WRITTEN and (meta["type"], meta["name"], meta["format"]) == ("baselayer", "Sheet 4", "jpg") and
          heads == {b"\xff\xd8"}, f"mbtiles --co TYPE, TILE_FORMAT, NAME: {meta}, tile heads {heads}")
    os.remove(out)

    # --zoom: the levels asked for, finer ones with --overzoom.
    lo, hi = lo_hi
    for args, want in ((["--zoom", f"{lo + 1}"], (lo + 1, hi)), (["--zoom", f"-{hi - 1}"], (None, hi - 1)),
                       (["--zoom", f"{hi}-{hi + 1}", "--overzoom"], (hi, hi + 1))):
        out = os.path.join(sub, "z.mbtiles")
        r = run(["--quiet"] + args + [gmf, out], exe)
        db = sqlite3.connect(out)
        meta = dict(db.execute("select name, value from metadata"))
        got = db.execute("select min(zoom_level), max(zoom_level) from tiles").fetchone()
        db.close()
        check(r.returncode == 1 and (want[0] is None or got[0] == want[0]) and got[1] == want[1] and
              (int(meta["minzoom"]), int(meta["maxzoom"])) == got,
              f"{args}: zoom levels {got}, metadata {meta.get('minzoom')}..{meta.get('maxzoom')}, wanted {want}")
        os.remove(out)

    # --zoom for a KMZ: its levels are numbered as web tiles, the finest at
    # the map's own zoom, so one zoom coarser drops the finest level, which
    # leaves GDAL reading the default KMZ's first overview; a MIN drops the
    # coarser levels (the document then links each tile of the first one);
    # finer levels (--overzoom) have half the pixel size.
    whole_kmz = gdal.Open(outs["kmz"])
    top = kmz_levels(outs["kmz"])[-1]
    for args, want in ((["--zoom", f"-{hi - 1}"], list(range(top))), (["--zoom", f"{hi}"], [top]),
                       (["--zoom", f"{hi}-{hi + 1}", "--overzoom"], [top, top + 1])):
        out = os.path.join(sub, "z.kmz")
        r = run(["--quiet"] + args + [gmf, out], exe)
        got = kmz_levels(out) if r.returncode == 1 and os.path.exists(out) else None
        check(got == want, f"kmz {args}: levels {got}, wanted {want} ({r.stderr.strip()[-160:]})")
        if got != want:
            continue
        ds = gdal.Open(out)
        if args[1].startswith("-"):
            level = whole_kmz.GetRasterBand(1).GetOverview(0)
            check((ds.RasterXSize, ds.RasterYSize) == (level.XSize, level.YSize) and
                  all((ds.GetRasterBand(b).ReadAsArray() == whole_kmz.GetRasterBand(b).GetOverview(0).ReadAsArray()).all()
                      for b in (1, 2, 3, 4)),
                  f"kmz {args}: the default KMZ's first overview, pixel for pixel")
        else:
            with zipfile.ZipFile(out) as z:
                doc = z.read("doc.kml").decode()
                links = sorted(doc.split("<href>")[i].split("</href>")[0] for i in range(1, doc.count("<href>") + 1))
                first = sorted(n for n in z.namelist() if n.startswith(f"{want[0]}/") and n.endswith(".kml"))
            check(links == first and len(links) > 1, f"kmz {args}: the document links every tile of level {want[0]}: {links}")
            finer = ds.GetGeoTransform()[1] / whole_kmz.GetGeoTransform()[1]
            check(abs(finer - (0.5 if "--overzoom" in args else 1)) < 1e-6,
                  f"kmz {args}: pixel size {finer} times the map's")
        ds = None
        os.remove(out)
    whole_kmz = None

    # Name, description and credit line in every format that holds them.
    names = ["--name", "Río map", "--description", "Scanned 1962", "--attribution", "(c) Survey's office"]
    for ext in ("mbtiles", "gpkg", "kmz"):
        out = os.path.join(sub, f"named.{ext}")
        r = run(["--quiet"] + names + [gmf, out], exe)
        check(r.returncode == 1, f"{ext} with a name: written ({r.stderr.strip()[-120:]})")
        if ext == "mbtiles":
            meta = dict(sqlite3.connect(out).execute("select name, value from metadata"))
            check((meta.get("name"), meta.get("description"), meta.get("attribution")) ==
                  ("Río map", "Scanned 1962", "(c) Survey's office"), f"mbtiles: metadata {meta}")
        elif ext == "gpkg":
            row = sqlite3.connect(out).execute("select identifier, description from gpkg_contents").fetchone()
            check(row == ("Río map", "Scanned 1962\n(c) Survey's office"), f"gpkg: contents {row}")
        else:
            doc = zipfile.ZipFile(out).read("doc.kml").decode()
            check("<name>Río map</name>" in doc and "Scanned 1962" in doc and "(c) Survey&apos;s office" in doc
                  or "(c) Survey's office" in doc, "kmz: the document's name and description")

    # --compress and --co reach the GeoTIFF writer; the pixels stay.
    out = os.path.join(sub, "z.tif")
    r = run(["--quiet", "--compress", "zstd", "--co", "BLOCKSIZE=256", gmf, out], exe)
    ds, whole = gdal.Open(out), gdal.Open(outs["tif"])
    check(ds.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE") == "ZSTD" and
          ds.GetRasterBand(1).GetBlockSize() == [256, 256], "--compress zstd --co BLOCKSIZE=256: as asked")
    same_pixels(whole, ds, box, "--compress zstd: the same pixels")
    ds = whole = None

    # --tile-size 512 and WebP tiles.
    out = os.path.join(sub, "big.mbtiles")
    r = run(["--quiet", "--tile-size", "512", gmf, out], exe)
    ds = gdal.Open(out)
    check(ds.GetRasterBand(1).GetBlockSize() == [512, 512], "--tile-size 512: tiles of 512 pixels")
    ds = None
    if gdal.GetDriverByName("WEBP") is None:
        print("SKIPPED: --tile-format webp (this GDAL has no WebP driver)")
    else:
        for ext in ("mbtiles", "gpkg"):
            out = os.path.join(sub, f"w.{ext}")
            r = run(["--quiet", "--tile-format", "webp", gmf, out], exe)
            db = sqlite3.connect(out)
            table = "tiles" if ext == "mbtiles" else db.execute("select table_name from gpkg_contents").fetchone()[0]
            heads = {bytes(h) for (h,) in db.execute(f'select distinct substr(tile_data, 9, 4) from "{table}"')}
            fmt = dict(db.execute("select name, value from metadata")).get("format") if ext == "mbtiles" else "webp"
            db.close()
            check(heads == {b"WEBP"} and fmt == "webp", f"{ext}: WebP tiles ({heads}, format {fmt})")
    shutil.rmtree(sub)


def mbtiles_level(db, z):
    """Zoom z of an MBTiles file as one RGBA array (h, w, 4) over the tiles it holds, and the
    XYZ pixel of its north-west corner."""
    rows = [(c, (1 << z) - 1 - r, bytes(b)) for c, r, b in
            db.execute("select tile_column, tile_row, tile_data from tiles where zoom_level = ?", (z,))]
    size = decoded(rows[0][2], "PNG").shape[0]
    x0, y0 = min(c for c, _, _ in rows), min(y for _, y, _ in rows)
    w, h = max(c for c, _, _ in rows) - x0 + 1, max(y for _, y, _ in rows) - y0 + 1
    level = np.zeros((h * size, w * size, 4), dtype=np.int32)
    for c, y, data in rows:
        tile = decoded(data, "PNG").astype(np.int32)
        if tile.shape[2] == 3:
            tile = np.concatenate([tile, np.full(tile.shape[:2] + (1,), 255, np.int32)], axis=2)
        level[(y - y0) * size:(y - y0 + 1) * size, (c - x0) * size:(c - x0 + 1) * size] = tile
    return level, x0 * size, y0 * size


def check_mbtiles_levels(exe, work, gmf):
    """Every zoom below the finest is made of the one above it: each pixel the average of the
    2 x 2 pixels under it in the XYZ grid, down to zoom 0 (several scratch levels), the same
    whatever the number of threads."""
    sub = os.path.join(work, "levels")
    os.mkdir(sub)
    outs = {}
    for threads in ("1", "3"):
        outs[threads] = os.path.join(sub, f"t{threads}.mbtiles")
        r = run(["--quiet", "--threads", threads, "--zoom", "0", gmf, outs[threads]], exe)
        check(r.returncode == WRITTEN, f"mbtiles --zoom 0 --threads {threads}: status 1 ({r.stderr.strip()})")
    one, three = (sqlite3.connect(outs[t]) for t in ("1", "3"))
    query = "select zoom_level, tile_column, tile_row, tile_data from tiles order by 1, 2, 3"
    check(list(one.execute(query)) == list(three.execute(query)),
          "mbtiles: the same tiles, byte for byte, on one thread and on three")
    lo, hi = one.execute("select min(zoom_level), max(zoom_level) from tiles").fetchone()
    check(lo == 0 and hi > 9, f"mbtiles --zoom 0: zooms {lo} to {hi}")
    worst = {}
    above = mbtiles_level(one, hi)
    for z in range(hi - 1, lo - 1, -1):
        level = mbtiles_level(one, z)
        fine, fx, fy = above
        # The finer level padded to whole pairs of pixels of the XYZ grid.
        fine = np.pad(fine, ((fy % 2, (fy + fine.shape[0]) % 2), (fx % 2, (fx + fine.shape[1]) % 2), (0, 0)))
        fx, fy = fx - fx % 2, fy - fy % 2
        quads = fine.reshape(fine.shape[0] // 2, 2, fine.shape[1] // 2, 2, 4)
        opaque = (quads[..., 3] == 255).all(axis=(1, 3))
        mean = quads[..., :3].sum(axis=(1, 3)) / 4
        ox, oy = fx // 2 - level[1], fy // 2 - level[2]
        got = level[0][oy:oy + mean.shape[0], ox:ox + mean.shape[1], :3]
        diff = np.abs(got - mean)[opaque]
        worst[z] = (float(diff.max(initial=0)), int(opaque.sum()))
        above = level
    check(all(d <= 1 for d, _ in worst.values()) and all(worst[z][1] > 0 for z in range(hi - 3, hi)),
          f"mbtiles: every opaque pixel below zoom {hi} is the average of the 2 x 2 under it "
          f"(largest difference and pixels compared, by zoom: {worst})")
    one.close()
    three.close()
    shutil.rmtree(sub)


def check_progress(exe, work, gmf):
    """A progress bar on standard error when it is a terminal, and only then."""
    import pty
    out = os.path.join(work, "bar.png")
    try:
        master, slave = pty.openpty()
    except OSError as e:
        # A chroot or container without /dev/pts has no terminal to give.
        print(f"SKIPPED: progress bar on a terminal: no pseudo-terminal here ({e})")
    else:
        check_progress_on_terminal(exe, gmf, out, master, slave)
    r = run([gmf, out], exe)
    check(r.returncode == WRITTEN and "%" not in r.stderr and r.stdout == "",
          f"no progress bar into a pipe ({r.stderr[-60:]!r})")
    os.remove(out)


def check_progress_on_terminal(exe, gmf, out, master, slave):
    """The bar on the terminal whose master end is `master`."""
    p = subprocess.run([exe, gmf, out], stdout=subprocess.PIPE, stderr=slave,
                       stdin=subprocess.DEVNULL)
    os.close(slave)
    shown = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    os.close(master)
    check(p.returncode == WRITTEN and b"[#" in shown and b"100%" in shown and p.stdout == b"",
          f"progress bar on a terminal's standard error, nothing on standard output ({shown[-60:]!r})")


FORMATS = ("vrt", "tif", "gpkg", "mbtiles", "kmz", "png", "jpg")


def black_and_white_blocks(rgb):
    """Black and white 4 x 4 blocks of an (h, w, 3) image (a drawn line is thinner than a block)."""
    h, w = (rgb.shape[0] // 4) * 4, (rgb.shape[1] // 4) * 4
    blocks = rgb[:h, :w].reshape(h // 4, 4, w // 4, 4, 3)
    return int((blocks < 3).all(axis=(1, 3, 4)).sum()), int((blocks > 245).all(axis=(1, 3, 4)).sum())


def check_jpeg_tiles(exe, work, gmf, box):
    """JPEG tiles keep no transparency: where the map's rectangle has no tile they are white, as
    the .jpg picture is, not black."""
    for ext in ("mbtiles", "gpkg", "kmz"):
        out = os.path.join(work, f"white.{ext}")
        r = run(["--quiet", "--tile-format", "jpeg", gmf, out], exe)
        check(r.returncode == WRITTEN, f"jpeg tiles {ext}: status 1 ({r.stderr.strip()})")
        ds = gdal.Open(out)

        def at(lon, lat):
            if ext == "mbtiles":  # Web Mercator
                r = 6378137.0
                lon, lat = math.radians(lon) * r, math.log(math.tan(math.pi / 4 + math.radians(lat) / 2)) * r
            return geo_pixel(ds, lon, lat)
        x0, y0 = at(box[0] + RES, box[3] - RES)
        x1, y1 = at(box[1] - RES, box[2] + RES)
        x0, y0 = max(x0, 0), max(y0, 0)
        x1, y1 = min(x1, ds.RasterXSize), min(y1, ds.RasterYSize)
        rgb = np.moveaxis(ds.ReadAsArray(x0, y0, x1 - x0, y1 - y0)[:3], 0, -1)
        ds = None
        black, white = black_and_white_blocks(rgb)
        check(black == 0 and white > 0, f"jpeg tiles {ext}: white, not black, where the map has no tile "
                                        f"({black} black and {white} white blocks)")
        if ext == "mbtiles":
            # Web tiles as a tile server sends them: every stored tile of
            # every zoom level, also beyond the map's rectangle.
            db = sqlite3.connect(out)
            blobs = [row[0] for row in db.execute("select tile_data from tiles")]
            fmt = dict(db.execute("select name, value from metadata")).get("format")
            db.close()
            jpegs = [b for b in blobs if b[:2] == b"\xff\xd8"]
            counts = [black_and_white_blocks(decoded(b, "JPEG")[:, :, :3]) for b in jpegs]
            check(fmt == "jpg" and len(jpegs) == len(blobs) > 0 and sum(c[0] for c in counts) == 0,
                  f"jpeg tiles mbtiles: every stored tile is a JPEG with no black ({fmt}, {len(jpegs)} of "
                  f"{len(blobs)}, {sum(c[0] for c in counts)} black blocks)")
        os.remove(out)


def check_names(exe, work, gmf):
    """Names shown inside outputs come from the input's name, whatever it is, and any folder works."""
    folder = os.path.join(work, "names")
    os.mkdir(folder)
    # The MBTiles name and description: the map's name, never a temporary one.
    shutil.copy(gmf, os.path.join(folder, "Harz 1890.gmf"))
    out = os.path.join(folder, "h.mbtiles")
    r = run(["--quiet", os.path.join(folder, "Harz 1890.gmf"), out], exe)
    check(r.returncode == WRITTEN, f"mbtiles named: status 1 ({r.stderr.strip()})")
    db = sqlite3.connect(out)
    meta = dict(db.execute("select name, value from metadata"))
    db.close()
    check(meta.get("name") == "Harz 1890" and meta.get("description") == "Harz 1890",
          f"mbtiles name and description are the map's name: {meta.get('name')!r}, {meta.get('description')!r}")
    # A reserved table name gets a suffix; the identifier stays the map's name.
    for stem, table in (("gpkg_contents", "gpkg_contents_map"), ("sqlite_master", "map_sqlite_master"),
                        ("1890 Harz-Nord", "map_1890_Harz_Nord")):
        src = os.path.join(folder, stem + ".gmf")
        shutil.copy(gmf, src)
        out = os.path.join(folder, "t.gpkg")
        r = run(["--quiet", src, out], exe)
        check(r.returncode == WRITTEN, f"gpkg from {stem}.gmf: status 1 ({r.stderr.strip()[:200]})")
        if r.returncode == WRITTEN:
            db = sqlite3.connect(out)
            rows = db.execute("select table_name, identifier from gpkg_contents").fetchall()
            db.close()
            check(rows == [(table, stem)], f"gpkg from {stem}.gmf: table and identifier {rows}")
            ds = gdal.Open(out)
            check(ds is not None and ds.RasterXSize > 0, f"gpkg from {stem}.gmf opens in GDAL")
            ds = None
            os.remove(out)
    # A name that is not UTF-8: the KMZ's document is still XML, with U+FFFD.
    odd = os.path.join(os.fsencode(folder), b"\xff&<x>.gmf")
    shutil.copy(gmf, odd)
    out = os.path.join(folder, "odd.kmz")
    r = run(["--quiet", odd, out], exe)
    check(r.returncode == WRITTEN, f"kmz from a name that is not UTF-8: status 1 ({r.stderr.strip()})")
    if r.returncode == WRITTEN:
        with zipfile.ZipFile(out) as z:
            text = z.read("doc.kml")
        try:
            root = ET.fromstring(text)
            name = root.find(".//{http://www.opengis.net/kml/2.2}name").text
        except ET.ParseError as e:
            name = f"not XML: {e}"
        check(name == "\ufffd&<x>", f"kmz document name: {name!r}")
    # So does a --name or --description that is not UTF-8 or holds a control
    # character; lines stay.
    r = run(["--quiet", "--name", os.fsencode("A\udcff\x01B"), "--description", "x\ny\x02", odd, out], exe)
    try:
        with zipfile.ZipFile(out) as z:
            root = ET.fromstring(z.read("doc.kml"))
        got = tuple(root.find(f".//{{http://www.opengis.net/kml/2.2}}{tag}").text for tag in ("name", "description"))
    except (ET.ParseError, OSError, zipfile.BadZipFile) as e:
        got = f"not XML: {e}"
    check(got == ("A\ufffd\ufffdB", "x\ny\ufffd"), f"kmz: --name and --description that XML cannot hold: {got!r}")
    # Archive-like folder names on the output's path change nothing.
    for sub in ("maps.zip", "My Maps.KMZ", "a.zipper", "old.kmz.d", "report.xlsx.d"):
        os.mkdir(os.path.join(folder, sub))
        out = os.path.join(folder, sub, "m.kmz")
        r = run(["--quiet", gmf, out], exe)
        ds = gdal.Open(out) if r.returncode == WRITTEN else None
        check(ds is not None and ds.GetDriver().ShortName == "KMLSUPEROVERLAY",
              f"kmz in {sub}/: written and read back ({r.stderr.strip()})")
        ds = None
        check(sorted(os.listdir(os.path.join(folder, sub))) == ["m.kmz"], f"kmz in {sub}/: nothing else left")


def ordinary_user():
    """How to run a program as an ordinary user: a prefix, or None and why not."""
    if os.geteuid() != 0:
        return [], ""
    if not os.access("/usr/bin/setpriv", os.X_OK):
        return None, "running as root without /usr/bin/setpriv"
    try:
        import pwd
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        return None, "running as root without a user nobody"
    return ["/usr/bin/setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups"], ""


def earlier_file(path, mode):
    with open(path, "wb") as f:
        f.write(b"earlier")
    os.chmod(path, mode)


def check_permissions(exe, work, gmf):
    """A replaced file keeps its bits; a file the user may not write is refused, as by a shell redirect."""
    folder = os.path.join(work, "modes")
    os.mkdir(folder)
    os.chmod(work, 0o755)
    os.chmod(folder, 0o777)
    for ext in FORMATS:
        out = os.path.join(folder, f"m.{ext}")
        earlier_file(out, 0o600)
        r = run(["--quiet", gmf, out], exe)
        mode = stat.S_IMODE(os.stat(out).st_mode)
        check(r.returncode == WRITTEN and mode == 0o600, f"{ext}: a replaced 0600 file stays 0600 ({oct(mode)})")
    prefix, why = ordinary_user()
    if prefix is None:
        print(f"SKIPPED: write-protected outputs as an ordinary user: {why}")
        return
    readable = os.path.join(folder, "map.gmf")
    shutil.copy(gmf, readable)
    os.chmod(readable, 0o644)
    for ext in FORMATS:
        out = os.path.join(folder, f"m.{ext}")
        earlier_file(out, 0o444)
        r = subprocess.run(prefix + [exe, "--quiet", readable, out], capture_output=True, text=True,
                           stdin=subprocess.DEVNULL)
        with open(out, "rb") as f:
            kept = f.read() == b"earlier"
        check(r.returncode == 1 and r.stderr == f"can't open output file {out}\n" and kept and
              stat.S_IMODE(os.stat(out).st_mode) == 0o444,
              f"{ext}: a write-protected file is refused ({r.returncode}, {r.stderr.strip()})")
    check(leftovers(folder, ["map.gmf"] + [f"m.{e}" for e in FORMATS] + PICTURE_SIDES) == [],
          f"permissions: nothing else left: {leftovers(folder, ['map.gmf'] + [f'm.{e}' for e in FORMATS] + PICTURE_SIDES)}")


def check_scratch_files(exe, work, gmf):
    """GDAL's scratch files live in the run's own folder: a user's file of any name is safe."""
    folder = os.path.join(work, "scratch")
    os.mkdir(folder)
    mine = [".partial_tiles.db", "x.partial_tiles.db", "x.mbtiles-journal", "x.tif.work.tif",
            "x.work.tif", "x.tif.ovr", "x.gpkg-journal", "x_kmz.kmz", ".gmf-"]
    for name in mine:
        with open(os.path.join(folder, name), "w") as f:
            f.write("mine")
    for ext in ("mbtiles", "tif", "gpkg", "kmz"):
        r = run(["--quiet", gmf, os.path.join(folder, f"x.{ext}")], exe)
        check(r.returncode == WRITTEN, f"scratch {ext}: status 1 ({r.stderr.strip()})")
    for name in mine:
        path = os.path.join(folder, name)
        check(os.path.isfile(path) and open(path).read() == "mine", f"scratch: the user's {name} is kept")
    check(leftovers(folder, mine + ["x.mbtiles", "x.tif", "x.gpkg", "x.kmz"]) == [],
          f"scratch: nothing else left: {leftovers(folder, mine + ['x.mbtiles', 'x.tif', 'x.gpkg', 'x.kmz'])}")


def check_endings(exe, work, gmf):
    """Signals and a file-size limit end a run with nothing left behind."""
    import fcntl
    import signal
    import time
    folder = os.path.join(work, "endings")
    os.mkdir(folder)
    with open(os.path.join(folder, "keep.mbtiles"), "wb") as f:
        f.write(b"earlier")

    def nothing_left(what):
        left = leftovers(folder, ["keep.mbtiles"])
        check(left == [], f"{what}: nothing left ({left})")
        with open(os.path.join(folder, "keep.mbtiles"), "rb") as f:
            check(f.read() == b"earlier", f"{what}: the earlier file is kept")

    # Held at its first message (the tile that cannot be placed) by a full
    # pipe on standard error, after its scratch folder is made.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGPIPE, signal.SIGQUIT,
                signal.SIGUSR1, signal.SIGALRM):
        for ext in ("mbtiles", "kmz"):
            target = os.path.join(folder, f"keep.{ext}") if ext == "mbtiles" else os.path.join(folder, "k.kmz")
            rd, wr = os.pipe()
            fcntl.fcntl(wr, fcntl.F_SETFL, os.O_NONBLOCK)
            try:
                while True:
                    os.write(wr, b"x" * 4096)
            except BlockingIOError:
                pass
            fcntl.fcntl(wr, fcntl.F_SETFL, 0)
            p = subprocess.Popen([exe, "--quiet", gmf, target], stderr=wr, stdout=subprocess.DEVNULL,
                                 stdin=subprocess.DEVNULL)
            os.close(wr)
            made = []
            for _ in range(2000):
                made = [n for n in os.listdir(folder) if n.startswith(".gmf-")]
                if made:
                    break
                time.sleep(0.005)
            only_folder = len(made) == 1 and os.path.isdir(os.path.join(folder, made[0])) and \
                leftovers(folder, ["keep.mbtiles"] + made) == []
            p.send_signal(sig)
            p.wait()
            os.close(rd)
            check(only_folder, f"{sig.name}, {ext}: while it runs, its one scratch folder is all it made ({made})")
            check(p.returncode == -sig, f"{sig.name}, {ext}: ended by the signal ({p.returncode})")
            nothing_left(f"{sig.name}, {ext}")

    # Standard error into a closed pipe (2> >(head -0)): SIGPIPE at the first message.
    rd, wr = os.pipe()
    os.close(rd)
    p = subprocess.run([exe, "--quiet", gmf, os.path.join(folder, "keep.mbtiles")], stderr=wr,
                       stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    os.close(wr)
    check(p.returncode == -signal.SIGPIPE, f"standard error into a closed pipe: ended by SIGPIPE ({p.returncode})")
    nothing_left("standard error into a closed pipe")

    # ulimit -f: SIGXFSZ ends the run in the middle of GDAL's writing; with
    # SIGXFSZ ignored the write error fails it.
    def limited(ignore):
        def pre():
            resource.setrlimit(resource.RLIMIT_FSIZE, (48 * 1024, 48 * 1024))
            if ignore:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        return pre
    for ext in ("mbtiles", "tif", "gpkg", "kmz"):
        target = os.path.join(folder, "keep.mbtiles" if ext == "mbtiles" else f"k.{ext}")
        for ignore in (False, True):
            p = subprocess.run([exe, "--quiet", gmf, target], capture_output=True, text=True,
                               stdin=subprocess.DEVNULL, preexec_fn=limited(ignore))
            what = f"ulimit -f, {ext}, SIGXFSZ {'ignored' if ignore else 'at its default'}"
            if ignore:
                check(p.returncode == 1 and "can't write" in p.stderr, f"{what}: status 1 ({p.returncode}, {p.stderr.strip()[-200:]})")
            else:
                check(p.returncode == -signal.SIGXFSZ, f"{what}: ended by SIGXFSZ ({p.returncode})")
            nothing_left(what)


def check_failures(exe, work, gmf):
    folder = os.path.join(work, "fail")
    os.mkdir(folder)
    keep = os.path.join(folder, "keep.tif")
    with open(keep, "wb") as f:
        f.write(b"earlier file")
    # No tile can be placed.
    hopeless = os.path.join(folder, "hopeless.gmf")
    with open(hopeless, "wb") as f:
        f.write(gmf_bytes([("J bad.bmp", bmp(pattern(9, 16, 16)), 16, 16,
                            [(4, 4, 21.0, 45.0), (4, 12, 21.1, 44.9)])]))
    r = run([hopeless, keep], exe)
    check(r.returncode == 1 and "no tile can be placed" in r.stderr, f"no placeable tile: status 1 ({r.stderr.strip()})")
    with open(keep, "rb") as f:
        check(f.read() == b"earlier file", "a failed run keeps the earlier file")
    # Names in messages are shown safely: a terminal escape in a file name is no escape.
    escaped = os.path.join(folder, "hope\x1b[31mless.gmf")
    shutil.copy(hopeless, escaped)
    r = run([escaped, keep], exe)
    os.remove(escaped)
    check(r.returncode == 1 and "hope\\x1b[31mless.gmf: no tile can be placed" in r.stderr and "\x1b" not in r.stderr,
          f"a name with an escape character is shown as \\x1b ({r.stderr.strip()!r})")
    # A tile whose image bytes are broken: GDAL fails to read it while writing.
    broken = os.path.join(folder, "broken.gmf")
    data = encoded(pattern(1, 32, 32), "PNG")
    with open(broken, "wb") as f:
        f.write(gmf_bytes([("x.png", data[: len(data) // 2], 32, 32,
                            [(0, 0, 20.0, 45.0), (32, 32, 20.032, 44.968)])]))
    r = run([broken, keep], exe)
    check(r.returncode == 1 and "can't write" in r.stderr, f"broken tile: status 1 ({r.stderr.strip()})")
    with open(keep, "rb") as f:
        check(f.read() == b"earlier file", "a run failing inside GDAL keeps the earlier file")
    # Missing input, missing folder, a FIFO.
    r = run([os.path.join(folder, "missing.gmf"), os.path.join(folder, "x.tif")], exe)
    check(r.returncode == 1 and "can't open GMF file" in r.stderr, "missing input: status 1")
    r = run([gmf, os.path.join(folder, "no", "x.tif")], exe)
    check(r.returncode == 1 and "can't open output file" in r.stderr, "missing folder: status 1")
    fifo = os.path.join(folder, "pipe.tif")
    os.mkfifo(fifo)
    r = run([gmf, fifo], exe)
    check(r.returncode == 1 and "no regular file" in r.stderr, f"FIFO target refused ({r.stderr.strip()})")
    check(stat.S_ISFIFO(os.stat(fifo).st_mode), "the FIFO stays")
    check(leftovers(folder, ["keep.tif", "hopeless.gmf", "broken.gmf", "pipe.tif"]) == [],
          f"failed runs leave nothing behind: {leftovers(folder, ['keep.tif', 'hopeless.gmf', 'broken.gmf', 'pipe.tif'])}")


def check_one_tile_never_sinks(exe, work):
    """A tile that cannot be drawn is skipped with its reason and the map is
    written from the others (status 1); a short BMP palette is padded with
    black and the tile kept (status 0)."""
    folder = os.path.join(work, "sink")
    os.mkdir(folder)
    good = pattern(3, 32, 32)
    good_tile = ("good.bmp", bmp(good), 32, 32, [(0, 0, 20.0, 45.0), (32, 32, 20.032, 44.968)])
    idx = np.minimum(np.mgrid[0:32, 0:32][1] * 8, 240)  # pixel values 0, 1, 16 .. 240
    idx[:, 1] = 1
    two = [(200, 10, 10), (10, 200, 10)]
    cases = [
        # name, entries, status, message, (lon, lat, expected RGBA) samples
        ("short palette", [("pal.bmp", bmp(None, bits=8, palette=two, indices=idx), 32, 32,
                            [(0, 0, 20.0, 45.0), (32, 32, 20.032, 44.968)])],
         0, None, [(20.0005, 44.9995, (200, 10, 10, 255)), (20.0015, 44.9995, (10, 200, 10, 255)),
                   (20.0165, 44.9995, (0, 0, 0, 255))]),
        ("latitude 95", [good_tile, ("north.bmp", bmp(pattern(4, 32, 32)), 32, 32,
                                     [(0, 0, 20.0, 95.0), (32, 32, 20.032, 94.968)])],
         1, "tile 1 (north.bmp): calibration places it beyond latitude 90 or -90, skipped",
         [(20.0005, 44.9995, tuple(int(v) for v in good[0, 0]) + (255,))]),
        ("pixel 4294967295", [good_tile, ("far.bmp", bmp(pattern(5, 32, 32)), 32, 32,
                                         [(0, 0, 20.0, 45.0), (4294967295, 4294967295, 20.032, 44.968)])],
         1, "tile 1 (far.bmp): pixels more than 1000 times finer than the median tile's, skipped",
         [(20.0005, 44.9995, tuple(int(v) for v in good[0, 0]) + (255,))]),
    ]
    for name, entries, status, message, samples in cases:
        gmf = os.path.join(folder, "map.gmf")
        with open(gmf, "wb") as f:
            f.write(gmf_bytes(entries))
        for ext in ("tif", "vrt", "png"):
            out = os.path.join(folder, f"out.{ext}")
            r = run(["--quiet", gmf, out], exe)
            check(r.returncode == status and os.path.exists(out) and
                  (message is None and r.stderr == "" or message is not None and message in r.stderr),
                  f"{name} {ext}: status {status}, {message} ({r.returncode}: {r.stderr.strip()})")
            if ext == "png" or not os.path.exists(out):
                continue
            ds = gdal.Open(out)
            for lon, lat, want in samples:
                got = read_rgba(ds, lon, lat)
                check(got == want, f"{name} {ext}: at ({lon}, {lat}) {want}, got {got}")
            ds = None
        for f in os.listdir(folder):
            os.remove(os.path.join(folder, f))


def check_moved_folder(exe, work, tiles):
    """A .vrt beside its GMF file names it relative to itself, so the two
    moved (or unpacked elsewhere) together still read; a .vrt in another
    folder tree names it absolutely."""
    place = os.path.join(work, "place")
    os.makedirs(os.path.join(place, "maps"))
    kept = [t for t in tiles if t.name[0] in "ABCI"]  # north-up BMPs, read in place
    gmf = os.path.join(place, "maps", "map.gmf")
    with open(gmf, "wb") as f:
        f.write(gmf_bytes([(t.name, t.data, t.w, t.h, t.points) for t in kept]))
    vrt = os.path.join(place, "map.vrt")
    r = run(["--quiet", gmf, vrt], exe)
    check(r.returncode == 0, f"vrt beside the map: status 0 ({r.stderr.strip()})")
    with open(vrt) as f:
        text = f.read()
    check('relativetoVRT="1"&gt;maps/map.gmf' in text and place not in text,
          "vrt names the GMF file relative to itself")
    ds = gdal.Open(vrt)
    before = [ds.GetRasterBand(b).Checksum() for b in range(1, 5)]
    check_pixels(ds, kept, "vrt beside the map")
    ds = None
    moved = os.path.join(work, "moved place")
    os.rename(place, moved)
    ds = gdal.Open(os.path.join(moved, "map.vrt"))
    check(ds is not None and [ds.GetRasterBand(b).Checksum() for b in range(1, 5)] == before,
          "the moved folder's vrt reads the same map")
    ds = None
    other = os.path.join(work, "other")
    os.mkdir(other)
    gmf = os.path.join(moved, "maps", "map.gmf")
    r = run(["--quiet", gmf, os.path.join(other, "map.vrt")], exe)
    with open(os.path.join(other, "map.vrt")) as f:
        text = f.read()
    check(r.returncode == 0 and 'relativetoVRT="0"&gt;' + gmf in text and 'relativetoVRT="1"' not in text,
          "a vrt in another folder tree names the GMF file absolutely")
    ds = gdal.Open(os.path.join(other, "map.vrt"))
    check([ds.GetRasterBand(b).Checksum() for b in range(1, 5)] == before,
          "the vrt in another folder reads the same map")
    ds = None


def check_antimeridian(exe, work):
    folder = os.path.join(work, "dateline")
    os.mkdir(folder)
    p0, p1 = pattern(1, 32, 32), pattern(2, 32, 32)
    # West tile 179.968 .. 180, east tile -180 .. -179.968 (stored as such).
    entries = [("w.bmp", bmp(p0), 32, 32, [(0, 0, 179.968, 10.0), (32, 32, 180.0, 9.968)]),
               ("e.bmp", bmp(p1), 32, 32, [(0, 0, -180.0, 10.0), (32, 32, -179.968, 9.968)])]
    gmf = os.path.join(folder, "dateline.gmf")
    with open(gmf, "wb") as f:
        f.write(gmf_bytes(entries))
    out = os.path.join(folder, "d.tif")
    r = run(["--quiet", gmf, out], exe)
    check(r.returncode == 0, f"dateline tif: status 0 ({r.stderr.strip()})")
    ds = gdal.Open(out)
    gt = ds.GetGeoTransform()
    check(abs(gt[0] - 179.968) < 1e-9 and ds.RasterXSize == 64,
          f"dateline tif: one piece from 179.968 east over 64 pixels ({gt[0]}, {ds.RasterXSize})")
    got = tuple(int(ds.GetRasterBand(b).ReadAsArray(40, 3, 1, 1)[0, 0]) for b in (1, 2, 3, 4))
    check(got == tuple(int(v) for v in p1[3, 8]) + (255,), f"dateline tif: east tile's pixel past 180 ({got})")
    ds = None
    out = os.path.join(folder, "d.data")
    r = run(["--quiet", "--format", "gpkg", gmf, out], exe)
    gdal.PushErrorHandler("CPLQuietErrorHandler")  # GDAL's remark on the extension
    ds = gdal.Open(out) if r.returncode == 0 else None
    gdal.PopErrorHandler()
    check(ds is not None and ds.GetDriver().ShortName == "GPKG" and
          abs(ds.GetGeoTransform()[0] - 179.968) < 1e-9 and ds.RasterXSize == 64,
          f"dateline gpkg (--format over the name): one piece past 180 ({r.stderr.strip()})")
    ds = None
    os.remove(out)
    for ext in ("mbtiles", "kmz"):
        out = os.path.join(folder, f"d.{ext}")
        r = run(["--quiet", gmf, out], exe)
        check(r.returncode == 1 and "180-degree meridian" in r.stderr and not os.path.exists(out),
              f"dateline {ext}: refused plainly ({r.stderr.strip()})")
    check(leftovers(folder, ["dateline.gmf", "d.tif"]) == [], "dateline: nothing else left")


def check_many_tiles(exe, work):
    """1,100 PNG tiles under a limit of 256 open files."""
    folder = os.path.join(work, "many")
    os.mkdir(folder)
    entries = []
    for i in range(1100):
        col, row = i % 40, i // 40
        data = encoded(pattern(i % 17, 8, 8), "PNG")
        west, north = 5 + col * 8 * RES, 40 - row * 8 * RES
        entries.append((f"t{i}.png", data, 8, 8, [(0, 0, west, north), (8, 0, west + 8 * RES, north),
                                                  (0, 8, west, north - 8 * RES)]))
    gmf = os.path.join(folder, "many.gmf")
    with open(gmf, "wb") as f:
        f.write(gmf_bytes(entries))
    out = os.path.join(folder, "many.tif")
    r = run(["--quiet", gmf, out], exe, limit_files=256)
    check(r.returncode == 0, f"1,100 tiles under ulimit -n 256: status 0 ({r.stderr.strip()[:300]})")
    if r.returncode == 0:
        ds = gdal.Open(out)
        last = tuple(int(ds.GetRasterBand(b).ReadAsArray(19 * 8 + 3, 27 * 8 + 3, 1, 1)[0, 0]) for b in (1, 2, 3, 4))
        check(last == tuple(int(v) for v in pattern(1099 % 17, 8, 8)[3, 3]) + (255,),
              f"1,100 tiles: the last tile is drawn ({last})")
        ds = None


def check_threads_and_levels(exe, work):
    """A tall map of 24-bit BMPs (read in place) of odd size, some tiles left
    out: one thread against four, and every overview level against GDAL's."""
    folder = os.path.join(work, "levels")
    os.mkdir(folder)
    entries = []
    w, h = 37, 29
    for i in range(13 * 41):
        col, row = i % 13, i // 13
        if (col * 3 + row) % 7 == 0:
            continue  # a transparent gap
        west, north = 7 + col * w * RES, 30 - row * h * RES
        entries.append((f"t{i}.bmp", bmp(pattern(i % 17, w, h)), w, h,
                        [(0, 0, west, north), (w, 0, west + w * RES, north), (0, h, west, north - h * RES)]))
    gmf = os.path.join(folder, "tall.gmf")
    with open(gmf, "wb") as f:
        f.write(gmf_bytes(entries))

    def levels(ds):
        bands = [ds.GetRasterBand(b) for b in range(1, ds.RasterCount + 1)]
        out = [np.stack([b.ReadAsArray() for b in bands])]
        for k in range(bands[0].GetOverviewCount()):
            out.append(np.stack([b.GetOverview(k).ReadAsArray() for b in bands]))
        return out

    for resampling in ("average", "cubic"):
        made = {}
        for threads in (1, 4):
            out = os.path.join(folder, f"{resampling}{threads}.tif")
            r = run(["--quiet", "--threads", str(threads), "--overview-resampling", resampling, gmf, out], exe)
            check(r.returncode == 0, f"tall map, {resampling}, --threads {threads}: status 0 ({r.stderr.strip()[:300]})")
            if r.returncode != 0:
                return
            made[threads] = levels(gdal.Open(out))
        one, four = made[1], made[4]
        check(len(one) == len(four) and all(np.array_equal(a, b) for a, b in zip(one, four)),
              f"tall map, {resampling}: one thread and four write the same pixels at every level")
        # GDAL's own levels from the base: a plain GeoTIFF of it with
        # GDALBuildOverviews.
        base = one[0]
        ref = gdal.GetDriverByName("GTiff").Create(os.path.join(folder, "ref.tif"), base.shape[2], base.shape[1],
                                                   4, gdal.GDT_Byte, ["TILED=YES", "PHOTOMETRIC=RGB", "ALPHA=YES"])
        for b in range(4):
            ref.GetRasterBand(b + 1).WriteArray(base[b])
        ref.BuildOverviews(resampling.upper(), [2 ** k for k in range(1, len(one))])
        theirs = levels(ref)
        ref = None
        check(len(one) > 3 and base.shape[1] % 2 == 1 and base.shape[2] % 2 == 1 and (base[3] == 0).any(),
              f"tall map: several levels ({len(one)}), odd size {base.shape[2]} x {base.shape[1]}, transparent gaps")
        for k in range(1, len(one)):
            diff = np.abs(one[k].astype(int) - theirs[k].astype(int))
            check(diff.max() == 0, f"tall map, {resampling}: level {k} as GDALBuildOverviews makes it "
                                   f"({int((diff > 0).sum())} samples differ, by up to {diff.max()})")


if __name__ == "__main__":
    main()
