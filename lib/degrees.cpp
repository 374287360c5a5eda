// Degree ranges and metric lengths.
#include "geotools.h"

#include <cmath>

static_assert(kDegreeToRadian == kPiTenDigits / 180.0, "the factor is the ten-digit pi over 180");

int is_degree_long(double longitude) { return longitude >= -180.0 && longitude <= 180.0; }

int is_degree_lat(double latitude) { return latitude >= -90.0 && latitude <= 90.0; }

// East-west distance shrinks with the cosine of latitude: at 60° a degree of longitude spans half
// of kMetresPerDegree.
double len_x(double dlon, double latitude) {
  const double angle = latitude * kDegreeToRadian;
  return std::cos(angle) * kMetresPerDegree * dlon;
}

double len_y(double dlat) { return dlat * kMetresPerDegree; }
