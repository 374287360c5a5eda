// World files: their parameters from three calibration points (format_kal.h),
// their names and the WGS 84 texts written beside them (geotools.h).
#include <algorithm>
#include <string>

#include "format_kal.h"
#include "geotools.h"

void calibration2worldfile(int32_t, int32_t, const KalCoords coords, const KalPixels pixels,
                           int32_t, double out[6]) {
  const double x1 = pixels[0][0], y1 = pixels[0][1];
  const double x2 = pixels[1][0], y2 = pixels[1][1];
  const double x3 = pixels[2][0], y3 = pixels[2][1];
  const double lon1 = coords[0][0], lat1 = coords[0][1];
  const double lon2 = coords[1][0], lat2 = coords[1][1];
  const double lon3 = coords[2][0], lat3 = coords[2][1];

  // Cofactors shared by both systems.
  const double dy1 = y2 - y3, dy2 = y3 - y1, dy3 = y1 - y2;
  const double dx1 = x3 - x2, dx2 = x1 - x3, dx3 = x2 - x1;
  const double c1 = x2 * y3 - x3 * y2, c2 = x3 * y1 - x1 * y3, c3 = x1 * y2 - x2 * y1;
  const double det = x1 * dy1 + x2 * dy2 + x3 * dy3;

  out[0] = (lon1 * dy1 + lon2 * dy2 + lon3 * dy3) / det;  // A
  out[1] = (lat1 * dy1 + lat2 * dy2 + lat3 * dy3) / det;  // D
  out[2] = (lon1 * dx1 + lon2 * dx2 + lon3 * dx3) / det;  // B
  out[3] = (lat1 * dx1 + lat2 * dx2 + lat3 * dx3) / det;  // E
  out[4] = (lon1 * c1 + lon2 * c2 + lon3 * c3) / det;     // C
  out[5] = (lat1 * c1 + lat2 * c2 + lat3 * c3) / det;     // F
}

std::string world_file_name(const std::string& image_name) {
  std::string stem = image_name;
  const int dot = stripextension(stem);
  if (dot > 0) {
    const std::string ext = image_name.substr(dot + 1);
    const bool letters =
        ext.size() == 3 && std::all_of(ext.begin(), ext.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
    if (letters) {
      const char w = ext[2] >= 'A' && ext[2] <= 'Z' ? 'W' : 'w';
      return stem + "." + ext[0] + ext[2] + w;
    }
  }
  return stem + ".wld";
}

// The coordinate system of every tile: WGS 84 longitude and latitude. The
// .prj text is the one-line form GIS programs write beside world files; the
// .aux.xml text is what GDAL (and so QGIS) reads beside an image that
// carries no coordinate system of its own (a BMP, say).
const char kWgs84Prj[] =
    "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,"
    "298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]]";
const char kWgs84AuxXml[] =
    "<PAMDataset>\n"
    "  <SRS dataAxisToSRSAxisMapping=\"2,1\">GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\","
    "SPHEROID[\"WGS 84\",6378137,298.257223563,AUTHORITY[\"EPSG\",\"7030\"]],"
    "AUTHORITY[\"EPSG\",\"6326\"]],PRIMEM[\"Greenwich\",0,AUTHORITY[\"EPSG\",\"8901\"]],"
    "UNIT[\"degree\",0.0174532925199433,AUTHORITY[\"EPSG\",\"9122\"]],"
    "AXIS[\"Latitude\",NORTH],AXIS[\"Longitude\",EAST],AUTHORITY[\"EPSG\",\"4326\"]]</SRS>\n"
    "</PAMDataset>\n";
