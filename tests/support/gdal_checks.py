"""What the checks run by Debian's python3 share: GDAL's Python bindings
imported or the run reported as skipped (exit 77, which ctest counts as
skipped), and one list of failed checks with its summary."""
import sys

SKIP = 77


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


try:
    import numpy as np  # noqa: F401 (for the checks that import it from here)
    from osgeo import gdal, osr  # noqa: F401
except ImportError:
    skip("GDAL's Python bindings or numpy are missing (tools/deps.sh test installs python3-gdal)")
gdal.UseExceptions()

failures = []
counted = [0]


def check(cond, what):
    """Counts one check; prints and keeps `what` when `cond` is false."""
    counted[0] += 1
    if not cond:
        failures.append(what)
        print(f"FAIL: {what}")


def finish():
    """Prints the summary and ends with status 1 when a check failed."""
    print(f"{counted[0]} checks, {len(failures)} failed")
    sys.exit(1 if failures else 0)
