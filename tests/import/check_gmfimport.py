#!/usr/bin/python3
"""gmfimport's GMF maps, read back by GDAL and by the other programs.

Every fixture is made here, with GDAL's Python bindings or byte by byte:
  - round trip: a GMF map of north-up 24-bit BMP tiles, exported with
    gmfexport to a GeoTIFF, imported, exported again: the same pixels at the
    same places; tallix's ranges within half a pixel; mosaiq, gmfkit list
    and gmfkit footprints read the result without a message;
  - a GeoTIFF in UTM zone 32 (EPSG:32632), with and without --warp: every
    tile's corners against gdaltransform of its corner pixels (1e-9
    degrees), and pixels at known ground positions, read through
    gmfexport's .vrt of the result, within one source pixel;
  - sources: GeoTIFF RGB, RGBA (transparent tiles left out, edges on the
    background), paletted, 16-bit (scaled, with a message) and gray; a JPEG
    with a world file and .prj; MBTiles; a .vrt; a GMF map itself and through
    gmfexport's .vrt; PNG and JPEG tiles; a nodata palette index (kept
    transparent in PNG, the background in BMP); --bounds, --keep-empty, --name;
  - refusals: no georeferencing, no coordinate system or one without
    longitude and latitude, a map turned 60 degrees or placed by ground
    control points only (both imported with --warp), too many tiles, BMP
    tiles beyond 4 GiB, the output that is the input: status 1, a message,
    nothing written and an earlier file kept.

Exits 77 (reported by ctest as skipped) when GDAL's Python bindings are missing.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from gdal_checks import check, finish, gdal, np, osr, skip  # noqa: E402


def run(*args):
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True)
    return r.returncode, r.stdout, r.stderr


# --- GMF files, read and written byte by byte -------------------------------

def read_gmf(path):
    """The tiles of a GMF file: name, width, height, points, image bytes."""
    data = open(path, "rb").read()
    version, count = struct.unpack_from("<II", data, 0)
    pos, tiles = 8, []
    for _ in range(count):
        (n,) = struct.unpack_from("<I", data, pos)
        name = data[pos + 4:pos + 4 + 2 * n].decode("utf-16-le")
        pos += 4 + 2 * n
        offset, w, h, npts = struct.unpack_from("<IIII", data, pos)
        pos += 16
        pts = [struct.unpack_from("<IIdd", data, pos + 24 * i) for i in range(npts)]
        pos += 24 * npts
        tiles.append({"name": name, "offset": offset, "w": w, "h": h, "pts": pts})
    for i, t in enumerate(tiles):
        end = tiles[i + 1]["offset"] if i + 1 < len(tiles) else len(data)
        t["bytes"] = data[t["offset"]:end]
    return tiles


def tile_image(tile, ext=".bmp"):
    """The tile's image as GDAL reads it: (bands, h, w) array, colour table."""
    path = f"/vsimem/check_tile{ext}"
    gdal.FileFromMemBuffer(path, tile["bytes"])
    ds = gdal.Open(path)
    arr = ds.ReadAsArray()
    if arr.ndim == 2:
        arr = arr[np.newaxis]
    ct = ds.GetRasterBand(1).GetColorTable()
    table = [ct.GetColorEntry(i) for i in range(ct.GetCount())] if ct else None
    ds = None
    gdal.Unlink(path)
    return arr, table


def bmp24(pixels):
    h, w, _ = pixels.shape
    stride = (w * 3 + 3) // 4 * 4
    rows = b"".join(pixels[y][:, ::-1].tobytes().ljust(stride, b"\0") for y in range(h - 1, -1, -1))
    return (b"BM" + struct.pack("<IHHI", 54 + len(rows), 0, 0, 54) +
            struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(rows), 2835, 2835, 0, 0) + rows)


def write_gmf(path, tiles):
    """tiles: (name, image bytes, w, h, [(x, y, lon, lat)...])."""
    head = struct.pack("<II", 0xFF000002, len(tiles))
    entries_len = sum(20 + 2 * len(n) + 24 * len(p) for n, _, _, _, p in tiles)
    offset, entries, body = 8 + entries_len, b"", b""
    for name, data, w, h, pts in tiles:
        u = name.encode("utf-16-le")
        entries += struct.pack("<I", len(name)) + u + struct.pack("<IIII", offset, w, h, len(pts))
        entries += b"".join(struct.pack("<IIdd", *p) for p in pts)
        offset += len(data)
        body += data
    open(path, "wb").write(head + entries + body)


def pattern(w, h, seed=0):
    y, x = np.mgrid[0:h, 0:w]
    return np.stack([(x * 7 + y * 3 + seed) % 250 + 5, (x * 5 + y * 11 + seed * 3) % 250 + 5,
                     (x + 2 * y + seed * 7) % 250 + 5], axis=-1).astype(np.uint8)


def geotiff(path, bands, gt, epsg=4326, colour_table=None, alpha=False, nodata=None, dtype=gdal.GDT_Byte,
            driver="GTiff"):
    """bands: (n, h, w) array."""
    n, h, w = bands.shape
    ds = gdal.GetDriverByName(driver).Create(path, w, h, n, dtype)
    if gt:
        ds.SetGeoTransform(gt)
    if epsg:
        srs = osr.SpatialReference()
        srs.ImportFromEPSG(epsg)
        ds.SetProjection(srs.ExportToWkt())
    for b in range(n):
        band = ds.GetRasterBand(b + 1)
        band.WriteArray(bands[b])
        if nodata is not None:
            band.SetNoDataValue(nodata)
    if colour_table:
        ct = gdal.ColorTable()
        for i, e in enumerate(colour_table):
            ct.SetColorEntry(i, e)
        ds.GetRasterBand(1).SetColorTable(ct)
    if alpha:
        ds.GetRasterBand(n).SetColorInterpretation(gdal.GCI_AlphaBand)
    ds = None


def corner_pixels(w, h):
    return [(0, 0), (w - 1, 0), (0, h - 1), (w - 1, h - 1)]


def tile_origin(name, size):
    """Row and column from STEM_rROW_cCOL.EXT, as pixel offsets for tiles of `size`."""
    stem = name.rsplit(".", 1)[0]
    r = int(stem.rsplit("_r", 1)[1].split("_c")[0])
    c = int(stem.rsplit("_c", 1)[1])
    return r * size, c * size


# --- the checks ----------------------------------------------------------------

def check_round_trip(p, work):
    res, w, h = 0.001, 160, 120
    west, north = 20.0, 45.1
    tiles = []
    for r in range(2):
        for c in range(3):
            tw, tn = west + c * w * res, north - r * h * res
            pts = [(x, y, tw + x * res, tn - y * res) for x, y in [(10, 5), (150, 5), (10, 115), (150, 115)]]
            tiles.append((f"t_{r}_{c}.bmp", bmp24(pattern(w, h, r * 3 + c)), w, h, pts))
    gmf = os.path.join(work, "map.gmf")
    write_gmf(gmf, tiles)
    tif, back, tif2 = (os.path.join(work, n) for n in ("map.tif", "back.gmf", "back.tif"))
    status, _, err = run(p.gmfexport, "--quiet", gmf, tif)
    check(status == 0, f"round trip: gmfexport map.gmf map.tif: {err}")
    status, out, err = run(p.gmfimport, "--quiet", tif, back)
    check(status == 0 and out == "" and err == "", f"round trip: gmfimport: {status} {out} {err}")
    status, _, err = run(p.gmfexport, "--quiet", back, tif2)
    check(status == 0, f"round trip: gmfexport back.gmf back.tif: {err}")
    a, b = gdal.Open(tif), gdal.Open(tif2)
    check((a.RasterXSize, a.RasterYSize) == (b.RasterXSize, b.RasterYSize),
          f"round trip: sizes {a.RasterXSize}x{a.RasterYSize} and {b.RasterXSize}x{b.RasterYSize}")
    check(np.allclose(a.GetGeoTransform(), b.GetGeoTransform(), rtol=0, atol=1e-12),
          f"round trip: geotransforms {a.GetGeoTransform()} and {b.GetGeoTransform()}")
    check(np.array_equal(a.ReadAsArray(), b.ReadAsArray()), "round trip: the pixels differ")
    # tallix: the ranges of the original within half a pixel.
    ranges = []
    for g in (gmf, back):
        status, out, err = run(p.tallix, g)
        check(status == 0 and err == "", f"round trip: tallix {g}: {err}")
        ranges.append({k: [float(v) for v in val.split(",")] for k, val in
                       (line.split("=", 1) for line in out.splitlines()) if k in ("xrange", "yrange")})
    for k in ("xrange", "yrange"):
        check(all(abs(u - v) <= res / 2 for u, v in zip(ranges[0][k], ranges[1][k])),
              f"round trip: tallix {k} {ranges[0][k]} against {ranges[1][k]}")
    # The other readers take it without a message.
    kml = os.path.join(work, "kml")
    os.mkdir(kml)
    for args in ([p.mosaiq, back, 255, 384, -1, "", "", kml, os.path.join(kml, "root.kml")],
                 [p.gmfkit, "list", back], [p.gmfkit, "footprints", back, os.path.join(work, "f.geojson")]):
        status, out, err = run(*args)
        check(status == 0 and err == "", f"round trip: {' '.join(map(str, args[:2]))}: {status} {err}")
    # The tiles themselves: names, 24-bit BMP, points at the corner pixels.
    got = read_gmf(back)
    check([t["name"] for t in got][:2] == ["back_r0_c0.bmp", "back_r0_c1.bmp"],
          f"round trip: names {[t['name'] for t in got][:3]}")
    check(all(t["bytes"][28] == 24 for t in got), "round trip: tiles are not 24-bit BMP")
    gt = a.GetGeoTransform()
    for t in got:
        y0, x0 = tile_origin(t["name"], 256)
        want = [(x, y, gt[0] + (x0 + x) * gt[1], gt[3] + (y0 + y) * gt[5]) for x, y in corner_pixels(t["w"], t["h"])]
        check(all(q[:2] == w_[:2] and abs(q[2] - w_[2]) < 1e-12 and abs(q[3] - w_[3]) < 1e-12
                  for q, w_ in zip(t["pts"], want)), f"round trip: points of {t['name']}: {t['pts']}")


def gdaltransform(src_args, pixels):
    r = subprocess.run(["gdaltransform"] + src_args + ["-t_srs", "EPSG:4326", "-output_xy"],
                       input="".join(f"{x} {y}\n" for x, y in pixels), capture_output=True, text=True)
    return [tuple(map(float, line.split())) for line in r.stdout.splitlines()]


def check_utm(p, work):
    w, h, px = 700, 500, 30.0
    src = os.path.join(work, "utm.tif")
    pix = pattern(w, h, 5)
    geotiff(src, pix.transpose(2, 0, 1), (500000.0, px, 0, 5600000.0, 0, -px), epsg=32632)
    for warp in (False, True):
        what = "UTM with --warp" if warp else "UTM"
        out = os.path.join(work, "utm_warp.gmf" if warp else "utm.gmf")
        status, _, err = run(p.gmfimport, "--quiet", "--tile-size", 128, *(["--warp"] if warp else []), src, out)
        check(status == 0, f"{what}: gmfimport: {err}")
        tiles = read_gmf(out)
        # The grid the corners are taken on: IN's own, or GDAL's warp of it.
        grid = src
        if warp:
            grid = os.path.join(work, "utm_grid.vrt")
            gdal.Warp(grid, src, format="VRT", dstSRS="EPSG:4326", dstAlpha=True)
        pixels, points = [], []
        for t in tiles:
            y0, x0 = tile_origin(t["name"], 128)
            pixels += [(x0 + x, y0 + y) for x, y in corner_pixels(t["w"], t["h"])]
            points += [(q[2], q[3]) for q in t["pts"]]
            check([q[:2] for q in t["pts"]] == corner_pixels(t["w"], t["h"]), f"{what}: pixels of {t['name']}")
        want = gdaltransform([grid], pixels)
        worst = max(max(abs(a[0] - b[0]), abs(a[1] - b[1])) for a, b in zip(points, want))
        check(len(want) == len(points) and worst < 1e-9, f"{what}: corners off gdaltransform by {worst}")
        if not warp:
            check(len(tiles) == 6 * 4, f"{what}: {len(tiles)} tiles, not 24")
            turned = [t for t in tiles if abs(t["pts"][0][3] - t["pts"][1][3]) > 1e-9]
            check(len(turned) == len(tiles), f"{what}: tiles without the projection's turn")
        # Pixels at known ground positions, through gmfexport's .vrt.
        vrt = out[:-4] + ".vrt"
        status, _, err = run(p.gmfexport, "--quiet", out, vrt)
        check(status == 0, f"{what}: gmfexport .vrt: {err}")
        ds = gdal.Open(vrt)
        gt = ds.GetGeoTransform()
        data = ds.ReadAsArray()
        ct = osr.CoordinateTransformation(
            *(lambda s, t: (s, t))(*[osr.SpatialReference() for _ in range(2)]))
        to_utm = osr.SpatialReference()
        to_utm.ImportFromEPSG(32632)
        wgs = osr.SpatialReference()
        wgs.ImportFromEPSG(4326)
        wgs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
        ct = osr.CoordinateTransformation(wgs, to_utm)
        bad = 0
        samples = 0
        for fx in np.linspace(0.05, 0.95, 9):
            for fy in np.linspace(0.05, 0.95, 9):
                sx, sy = fx * w, fy * h
                e, n = 500000 + sx * px, 5600000 - sy * px
                back = osr.CoordinateTransformation(to_utm, wgs).TransformPoint(e, n)
                col = int((back[0] - gt[0]) / gt[1])
                row = int((back[1] - gt[3]) / gt[5])
                if not (0 <= row < data.shape[1] and 0 <= col < data.shape[2]):
                    bad += 1
                    continue
                got = data[:3, row, col]
                near = pix[max(0, int(sy) - 1):int(sy) + 2, max(0, int(sx) - 1):int(sx) + 2].reshape(-1, 3)
                samples += 1
                if not any((got == c).all() for c in near) or data[3, row, col] != 255:
                    bad += 1
        check(samples == 81 and bad == 0, f"{what}: {bad} of 81 ground positions off by more than a pixel")


def check_sources(p, work):
    res = 0.0005
    gt = (7.0, res, 0, 47.0, 0, -res)
    pix = pattern(300, 200, 2)
    imp = lambda src, out, *args: run(p.gmfimport, "--quiet", "--tile-size", 100, *args, src, out)

    # RGB: every tile's pixels as they were.
    src = os.path.join(work, "rgb.tif")
    geotiff(src, pix.transpose(2, 0, 1), gt)
    out = os.path.join(work, "rgb.gmf")
    status, _, err = imp(src, out)
    check(status == 0 and err == "", f"RGB: {err}")
    tiles = read_gmf(out)
    check(len(tiles) == 6, f"RGB: {len(tiles)} tiles")
    for t in tiles:
        y0, x0 = tile_origin(t["name"], 100)
        img, _ = tile_image(t)
        check(np.array_equal(img.transpose(1, 2, 0), pix[y0:y0 + t["h"], x0:x0 + t["w"]]), f"RGB: pixels of {t['name']}")

    # RGBA: the left third transparent (tiles left out, or kept with
    # --keep-empty), a half-transparent column on the background.
    alpha = np.full((200, 300), 255, np.uint8)
    alpha[:, :100] = 0
    alpha[:, 150] = 128
    src = os.path.join(work, "rgba.tif")
    geotiff(src, np.concatenate([pix.transpose(2, 0, 1), alpha[np.newaxis]]), gt, alpha=True)
    for extra, count, bg in (([], 4, (255, 255, 255)), (["--keep-empty", "--background", "10,20,30"], 6, (10, 20, 30))):
        out = os.path.join(work, "rgba.gmf")
        status, _, err = imp(src, out, *extra)
        tiles = read_gmf(out)
        check(status == 0 and len(tiles) == count, f"RGBA {extra}: {len(tiles)} tiles, {err}")
        for t in tiles:
            y0, x0 = tile_origin(t["name"], 100)
            img = tile_image(t)[0].transpose(1, 2, 0).astype(int)
            a = alpha[y0:y0 + t["h"], x0:x0 + t["w"], np.newaxis].astype(int)
            want = (pix[y0:y0 + t["h"], x0:x0 + t["w"]].astype(int) * a + np.array(bg) * (255 - a) + 127) // 255
            check(np.array_equal(img, want), f"RGBA {extra}: pixels of {t['name']}")
    out = os.path.join(work, "rgba_png.gmf")
    status, _, err = imp(src, out, "--tile-format", "png")
    tiles = read_gmf(out)
    check(status == 0 and len(tiles) == 4 and tiles[0]["name"].endswith("_r0_c1.png"), f"RGBA as PNG: {err}")
    img = tile_image(tiles[0], ".png")[0]
    check(img.shape[0] == 4 and np.array_equal(img[3], alpha[:100, 100:200]), "RGBA as PNG: alpha not kept")

    # A palette: 8-bit BMP tiles with IN's colours and indices.
    idx = ((np.arange(300)[np.newaxis] // 10 + np.arange(200)[:, np.newaxis] // 10) % 7).astype(np.uint8)
    colours = [(i * 30, 255 - i * 30, (i * 77) % 256, 255) for i in range(7)]
    src = os.path.join(work, "palette.tif")
    geotiff(src, idx[np.newaxis], gt, colour_table=colours)
    out = os.path.join(work, "palette.gmf")
    status, _, err = imp(src, out)
    tiles = read_gmf(out)
    check(status == 0 and all(t["bytes"][28] == 8 for t in tiles), f"palette: not 8-bit BMP: {err}")
    img, table = tile_image(tiles[4])
    y0, x0 = tile_origin(tiles[4]["name"], 100)
    check(np.array_equal(img[0], idx[y0:y0 + 100, x0:x0 + 100]) and table and
          [tuple(e[:3]) for e in table[:7]] == [c[:3] for c in colours], "palette: indices or colours differ")

    # A nodata index: transparent in PNG tiles (the palette kept), the
    # background in BMP tiles, and tiles wholly of it left out.
    holes = idx.copy()
    holes[:, :100] = 6
    src = os.path.join(work, "holes.tif")
    geotiff(src, holes[np.newaxis], gt, colour_table=colours, nodata=6)
    for ext, entry in ((".png", colours[6][:3] + (0,)), (".bmp", (255, 255, 255, 255))):
        out = os.path.join(work, "holes.gmf")
        status, _, err = imp(src, out, "--tile-format", ext[1:])
        tiles = read_gmf(out)
        img, table = tile_image(tiles[0], ext)
        check(status == 0 and len(tiles) == 4 and img.shape[0] == 1 and table and tuple(table[6]) == entry,
              f"nodata index in {ext} tiles: {err} {len(tiles)} tiles, entry {table and table[6]}")

    # 16 bits: scaled onto 0..255, with a message.
    wide = (np.arange(300)[np.newaxis] * 100 + np.arange(200)[:, np.newaxis] * 10 + 1000).astype(np.uint16)
    src = os.path.join(work, "wide.tif")
    geotiff(src, wide[np.newaxis], gt, dtype=gdal.GDT_UInt16)
    out = os.path.join(work, "wide.gmf")
    status, _, err = imp(src, out)
    tiles = read_gmf(out)
    check(status == 0 and "UInt16 values scaled from 1000 to 32890 onto 0 to 255" in err, f"16-bit: message: {err!r}")
    first = tile_image(tiles[0])[0][0]
    last = tile_image(tiles[-1])[0][0]
    check(first[0, 0] == 0 and last[-1, -1] == 255, f"16-bit: range {first[0, 0]}..{last[-1, -1]}")

    # Gray: the same values.
    src = os.path.join(work, "gray.tif")
    geotiff(src, pix[np.newaxis, :, :, 0], gt)
    out = os.path.join(work, "gray.gmf")
    status, _, err = imp(src, out)
    tiles = read_gmf(out)
    img = tile_image(tiles[1])[0]
    check(status == 0 and np.array_equal(img[0] if img.shape[0] == 1 else img[1], pix[:100, 100:200, 0]),
          f"gray: pixels differ: {err}")

    # A JPEG with a world file and a .prj.
    src = os.path.join(work, "scan.jpg")
    mem = os.path.join(work, "scan_src.tif")
    geotiff(mem, pix.transpose(2, 0, 1), None, epsg=None)
    gdal.Translate(src, mem, format="JPEG")
    with open(os.path.join(work, "scan.wld"), "w") as f:
        f.write(f"{res}\n0\n0\n{-res}\n{7.0 + res / 2}\n{47.0 - res / 2}\n")
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    with open(os.path.join(work, "scan.prj"), "w") as f:
        f.write(srs.ExportToWkt())
    out = os.path.join(work, "scan.gmf")
    status, _, err = imp(src, out)
    tiles = read_gmf(out)
    check(status == 0 and len(tiles) == 6 and abs(tiles[0]["pts"][0][2] - 7.0) < 1e-12 and
          abs(tiles[0]["pts"][0][3] - 47.0) < 1e-12, f"JPEG + world file + .prj: {err} {tiles[:1] and tiles[0]['pts']}")

    # MBTiles (Web Mercator): corners against gdaltransform of its pixels.
    src = os.path.join(work, "web.mbtiles")
    gdal.Translate(src, os.path.join(work, "rgb.tif"), format="MBTiles")
    out = os.path.join(work, "web.gmf")
    status, _, err = run(p.gmfimport, "--quiet", src, out)
    tiles = read_gmf(out) if status == 0 else []
    check(status == 0 and tiles, f"MBTiles: {err}")
    pixels = [(tile_origin(t["name"], 256)[1] + x, tile_origin(t["name"], 256)[0] + y)
              for t in tiles for x, y in corner_pixels(t["w"], t["h"])]
    want = gdaltransform([src], pixels)
    got = [(q[2], q[3]) for t in tiles for q in t["pts"]]
    check(len(want) == len(got) and all(abs(a[0] - b[0]) < 1e-9 and abs(a[1] - b[1]) < 1e-9
                                        for a, b in zip(got, want)), "MBTiles: corners off gdaltransform")

    # A .vrt of two GeoTIFFs side by side.
    left, right = os.path.join(work, "left.tif"), os.path.join(work, "right.tif")
    geotiff(left, pix[:, :150].transpose(2, 0, 1), gt)
    geotiff(right, pix[:, 150:].transpose(2, 0, 1), (7.0 + 150 * res, res, 0, 47.0, 0, -res))
    src = os.path.join(work, "both.vrt")
    gdal.BuildVRT(src, [left, right])
    out = os.path.join(work, "both.gmf")
    status, _, err = imp(src, out)
    tiles = read_gmf(out)
    img = tile_image(tiles[1])[0]
    check(status == 0 and np.array_equal(img.transpose(1, 2, 0), pix[:100, 100:200]), f".vrt: {err}")

    # A GMF map itself, through gmfexport's .vrt.
    vrt = os.path.join(work, "rgb_gmf.vrt")
    run(p.gmfexport, "--quiet", os.path.join(work, "rgb.gmf"), vrt)
    out = os.path.join(work, "again.gmf")
    status, _, err = imp(vrt, out)
    tiles = read_gmf(out)
    img = tile_image(tiles[1])[0]
    check(status == 0 and len(tiles) == 6 and np.array_equal(img.transpose(1, 2, 0), pix[:100, 100:200]),
          f"GMF map through its .vrt: {err}")

    # A GMF map itself, read directly (no plugin loaded here): the same tiles.
    direct = os.path.join(work, "direct.gmf")
    status, _, err = imp(os.path.join(work, "rgb.gmf"), direct)
    tiles = read_gmf(direct)
    img = tile_image(tiles[1])[0]
    check(status == 0 and len(tiles) == 6 and np.array_equal(img.transpose(1, 2, 0), pix[:100, 100:200]),
          f"GMF map as IN: {err}")

    # JPEG tiles; --bounds and --name.
    out = os.path.join(work, "part.gmf")
    status, _, err = imp(os.path.join(work, "rgb.tif"), out, "--tile-format", "jpg", "--quality", "90",
                         "--bounds", f"{7 + 120 * res},{47 - 180 * res},{7 + 250 * res},{47 - 20 * res}",
                         "--name", "part")
    tiles = read_gmf(out)
    img = tile_image(tiles[0], ".jpg")[0] if tiles else None
    check(status == 0 and [t["name"] for t in tiles] == ["part_r0_c0.jpg", "part_r0_c1.jpg", "part_r1_c0.jpg",
                                                         "part_r1_c1.jpg"] and
          abs(tiles[0]["pts"][0][2] - (7 + 120 * res)) < 1e-12 and abs(tiles[0]["pts"][0][3] - (47 - 20 * res)) < 1e-12
          and tiles[1]["w"] == 30 and tiles[2]["h"] == 60,
          f"--bounds, --name, JPEG: {err} {[(t['name'], t['w'], t['h'], t['pts'][0]) for t in tiles]}")
    # The same window as GDAL's JPEG driver writes it at that quality.
    gdal.Translate("/vsimem/check_ref.jpg", os.path.join(work, "rgb.tif"), format="JPEG",
                   srcWin=[120, 20, 100, 100], creationOptions=["QUALITY=90"])
    ref = gdal.Open("/vsimem/check_ref.jpg").ReadAsArray().astype(int)
    gdal.Unlink("/vsimem/check_ref.jpg")
    error = np.abs(img.astype(int) - ref).mean() if img is not None else 255
    check(error < 0.5, f"JPEG tiles: mean difference {error} from GDAL's own JPEG at quality 90")


def check_refusals(p, work):
    def refused(what, args, message, out):
        keep = open(out, "rb").read() if out in args[:-1] else b"an earlier file"
        with open(out, "wb") as f:
            f.write(keep)
        before = sorted(os.listdir(os.path.dirname(out)))
        status, stdout, err = run(p.gmfimport, "--quiet", *args)
        check(status == 1 and message in err, f"{what}: status {status}, message {err!r}")
        check(open(out, "rb").read() == keep, f"{what}: the earlier file changed")
        check(sorted(os.listdir(os.path.dirname(out))) == before, f"{what}: files left behind")

    folder = os.path.join(work, "refusals")
    os.mkdir(folder)
    plain = os.path.join(folder, "plain.png")
    gdal.Translate(plain, os.path.join(work, "rgb.tif"), format="PNG")
    os.unlink(plain + ".aux.xml") if os.path.exists(plain + ".aux.xml") else None
    out = os.path.join(folder, "out.gmf")
    refused("no georeferencing", [plain, out], "has no georeferencing", out)
    nocrs = os.path.join(folder, "nocrs.tif")
    geotiff(nocrs, pattern(40, 30).transpose(2, 0, 1), (500000.0, 30, 0, 5600000.0, 0, -30), epsg=None)
    refused("no coordinate system", [nocrs, out], "has no coordinate system", out)
    # Large rasters without data, read as nothing but their size.
    huge = os.path.join(folder, "huge.vrt")
    for size, args, message in ((20000, ["--tile-size", "16"], "use --tile-size 64 or more"),
                                (40000, ["--tile-size", "4096"], "use --tile-format jpg")):
        with open(huge, "w") as f:
            f.write(f'<VRTDataset rasterXSize="{size}" rasterYSize="{size}"><SRS>EPSG:4326</SRS>'
                    '<GeoTransform>0,0.0001,0,10,0,-0.0001</GeoTransform>' +
                    "".join(f'<VRTRasterBand dataType="Byte" band="{b}"/>' for b in (1, 2, 3)) + "</VRTDataset>")
        refused(f"{size} x {size} pixels {args}", args + [huge, out], message, out)
    local = os.path.join(folder, "local.tif")
    geotiff(local, pattern(40, 30).transpose(2, 0, 1), (0.0, 1, 0, 0.0, 0, -1), epsg=None)
    ds = gdal.Open(local, gdal.GA_Update)
    ds.SetProjection('LOCAL_CS["a plant\'s own grid",UNIT["metre",1]]')
    ds = None
    refused("a coordinate system with no longitude and latitude", [local, out],
            "cannot be transformed to WGS 84", out)
    # Turned 60 degrees: corners GMF readers cannot order; --warp makes it north-up.
    turned = os.path.join(folder, "turned.tif")
    c, s_ = 0.001 * np.cos(np.radians(60)), 0.001 * np.sin(np.radians(60))
    geotiff(turned, pattern(40, 30).transpose(2, 0, 1), (10.0, c, s_, 50.0, s_, -c))
    refused("turned 60 degrees", [turned, out], "import it with --warp", out)
    status, _, err = run(p.gmfimport, "--quiet", "--warp", turned, os.path.join(work, "turned.gmf"))
    check(status == 0 and err == "", f"turned 60 degrees, --warp: {status} {err}")
    # Placed by ground control points only: --warp places it by them.
    gcps = os.path.join(folder, "gcps.tif")
    geotiff(gcps, pattern(40, 30).transpose(2, 0, 1), None)
    ds = gdal.Open(gcps, gdal.GA_Update)
    wgs = osr.SpatialReference()
    wgs.ImportFromEPSG(4326)
    ds.SetGCPs([gdal.GCP(10 + x * 0.01, 50 - y * 0.01, 0, x, y) for x, y in ((0, 0), (40, 0), (0, 30), (40, 30))],
               wgs.ExportToWkt())
    ds = None
    refused("ground control points only", [gcps, out], "import it with --warp", out)
    status, _, err = run(p.gmfimport, "--quiet", "--warp", gcps, os.path.join(work, "gcps.gmf"))
    tiles = read_gmf(os.path.join(work, "gcps.gmf")) if status == 0 else []
    check(status == 0 and tiles and abs(tiles[0]["pts"][0][2] - 10) < 1e-9 and abs(tiles[0]["pts"][0][3] - 50) < 1e-9,
          f"ground control points, --warp: {status} {err} {tiles and tiles[0]['pts']}")
    refused("no such file", [os.path.join(folder, "missing.tif"), out], "GDAL cannot open it", out)
    tif = os.path.join(folder, "in.tif")
    shutil.copy(os.path.join(work, "rgb.tif"), tif)
    before = open(tif, "rb").read()
    refused("the output is the input", [tif, tif], "is the input file", tif)
    check(open(tif, "rb").read() == before, "the output is the input: the input changed")
    # A world file is an input too.
    wld = os.path.join(work, "scan.wld")
    status, _, err = run(p.gmfimport, "--quiet", os.path.join(work, "scan.jpg"), wld)
    check(status == 1 and "is the input file" in err, f"onto the world file: {status} {err}")


def main():
    ap = argparse.ArgumentParser()
    for name in ("gmfimport", "gmfexport", "tallix", "mosaiq", "gmfkit"):
        ap.add_argument("--" + name, required=True)
    p = ap.parse_args()
    if not shutil.which("gdaltransform"):
        skip("gdaltransform is missing (tools/deps.sh test installs gdal-bin)")
    work = tempfile.mkdtemp(prefix="gmfimport_check_")
    try:
        for part in (check_round_trip, check_utm, check_sources, check_refusals):
            part(p, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
