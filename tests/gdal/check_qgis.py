#!/usr/bin/python3
"""QGIS, headless, draws a GMF map through the GDAL driver GMF.

Loads a map of four north-up tiles of known colours (one with a transparent
half, through a PNG) as a raster layer of QGIS's GDAL provider, as Layer >
Add Raster Layer does, and renders it offscreen (QT_QPA_PLATFORM=offscreen)
over a white background. Checks the layer (valid, driver GMF, four bands,
EPSG:4326, the map's extent) and the picture: each tile's colour at its
centre, white in the transparent half and outside the map.

Exits 77 (reported by ctest as skipped) when QGIS's Python API is missing
(apt-get install qgis python3-qgis); QGIS is not among make test's packages.
"""
import argparse
import os
import shutil
import sys
import tempfile

SKIP = 77
ap = argparse.ArgumentParser()
ap.add_argument("--plugin-dir", required=True)
ap.add_argument("--keep", help="also save the rendered picture here")
args = ap.parse_args()
os.environ["GDAL_DRIVER_PATH"] = os.path.abspath(args.plugin_dir)
os.environ["QT_QPA_PLATFORM"] = "offscreen"
if "libasan" in open(os.path.join(args.plugin_dir, "gdal_GMF.so"), "rb").read().decode("latin-1"):
    print("SKIPPED: the plugin is built with AddressSanitizer, which QGIS cannot load")
    sys.exit(SKIP)
os.environ.setdefault("XDG_RUNTIME_DIR", tempfile.mkdtemp(prefix="qgis-runtime."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "export"))
try:
    import numpy as np
    from qgis.core import (QgsApplication, QgsCoordinateReferenceSystem, QgsMapRendererSequentialJob,
                           QgsMapSettings, QgsRasterLayer, QgsRectangle)
    from qgis.PyQt.QtCore import QSize
    from qgis.PyQt.QtGui import QColor
except ImportError as e:
    print(f"SKIPPED: QGIS's Python API is missing ({e}; apt-get install qgis python3-qgis)")
    sys.exit(SKIP)
import check_gmfexport as fx

check = fx.check
RES = 0.001
COLOURS = [(200, 30, 30), (30, 200, 30), (30, 30, 200), (220, 200, 40)]


def main():
    work = tempfile.mkdtemp(prefix="qgis.")
    try:
        run(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{fx.checks - len(fx.failures)} passed, {len(fx.failures)} failed")
    sys.exit(1 if fx.failures else 0)


def run(work):
    entries = []
    for i, colour in enumerate(COLOURS):
        w0, n0 = 10 + (i % 2) * 0.04, 50 - (i // 2) * 0.03
        pixels = np.zeros((30, 40, 3), np.uint8) + np.array(colour, np.uint8)
        pts = [(0, 0, w0, n0), (40, 0, w0 + 40 * RES, n0), (0, 30, w0, n0 - 30 * RES)]
        if i == 3:  # PNG, western half transparent
            alpha = np.full((30, 40), 255, np.uint8)
            alpha[:, :20] = 0
            entries.append((f"t{i}.png", fx.encoded(pixels, "PNG", alpha), 40, 30, pts))
        else:
            entries.append((f"t{i}.bmp", fx.bmp(pixels), 40, 30, pts))
    gmf = os.path.join(work, "map.gmf")
    with open(gmf, "wb") as f:
        f.write(fx.gmf_bytes(entries))

    QgsApplication.setPrefixPath("/usr", True)
    app = QgsApplication([], False)
    app.initQgis()
    try:
        layer = QgsRasterLayer(gmf, "map", "gdal")
        valid = layer.isValid()
        check(valid, "QGIS opens map.gmf as a raster layer")
        if not valid:
            error = layer.error()  # kept: a summary of a temporary one crashes PyQGIS
            print(error.summary())
            del error, layer
            return
        provider = layer.dataProvider()
        check(provider.bandCount() == 4, f"four bands ({provider.bandCount()})")
        check(layer.crs().authid() == "EPSG:4326", f"EPSG:4326 ({layer.crs().authid()})")
        e = layer.extent()
        check(abs(e.xMinimum() - 10) < 1e-9 and abs(e.xMaximum() - 10.08) < 1e-9 and
              abs(e.yMinimum() - 49.94) < 1e-9 and abs(e.yMaximum() - 50) < 1e-9,
              f"the map's extent ({e.toString()})")
        check("GMF" in provider.htmlMetadata(), "the layer's metadata names the GMF driver")

        settings = QgsMapSettings()
        settings.setLayers([layer])
        settings.setDestinationCrs(QgsCoordinateReferenceSystem("EPSG:4326"))
        view = QgsRectangle(9.99, 49.93, 10.09, 50.01)  # the map and a margin around it
        settings.setExtent(view)
        settings.setOutputSize(QSize(400, 320))
        settings.setBackgroundColor(QColor(255, 255, 255))
        job = QgsMapRendererSequentialJob(settings)
        job.start()
        job.waitForFinished()
        image = job.renderedImage()
        if args.keep:
            image.save(args.keep)
        extent = settings.visibleExtent()

        def pixel(lon, lat):
            x = int((lon - extent.xMinimum()) / extent.width() * image.width())
            y = int((extent.yMaximum() - lat) / extent.height() * image.height())
            c = QColor(image.pixel(x, y))
            return (c.red(), c.green(), c.blue())

        for i, colour in enumerate(COLOURS):
            lon, lat = 10 + (i % 2) * 0.04 + 0.03, 50 - (i // 2) * 0.03 - 0.015
            check(pixel(lon, lat) == colour, f"tile {i} drawn in its colour at its place: {pixel(lon, lat)}")
        check(pixel(10.05, 49.955) == (255, 255, 255), f"the PNG tile's transparent half shows the background: {pixel(10.05, 49.955)}")
        check(pixel(9.995, 50.005) == (255, 255, 255), "outside the map: the background")
        del job, provider, layer  # QGIS must outlive its layers
    finally:
        app.exitQgis()


if __name__ == "__main__":
    main()
