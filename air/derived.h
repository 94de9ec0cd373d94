/* Values derived from a reading's temperature, humidity and pressure: the dew point, the absolute
 * humidity and the pressure reduced to sea level. Pure arithmetic, no state. */
#ifndef TARVEL_AIR_DERIVED_H_
#define TARVEL_AIR_DERIVED_H_

/* The Magnus form with Sonntag's constants over water (WMO-No. 8), fitted for -45 to 60 degrees Celsius.
 * Below -243.12 degrees it has its pole, so the dew point takes temperatures above that only. */
constexpr double tarvel_magnus_pole_c = -243.12;

/* The altitudes that the sea-level reduction takes, in metres: the troposphere of the standard atmosphere
 * and a little below the sea. */
constexpr double tarvel_altitude_min_m = -500.0;
constexpr double tarvel_altitude_max_m = 9000.0;

/* Below this the measured-temperature form of the reduction has no meaning. */
constexpr double tarvel_absolute_zero_c = -273.15;

/* Saturation vapour pressure over water at t_c degrees Celsius, in hPa. */
double tarvel_saturation_vapour_pressure(double t_c);

/* The dew point in degrees Celsius of air at t_c degrees and rh percent relative humidity. False, and
 * *td_c untouched, unless 0 < rh <= 100 and t_c is finite and above tarvel_magnus_pole_c. */
bool tarvel_dew_point(double t_c, double rh, double *td_c);

/* Grams of water vapour per cubic metre of air at t_c degrees and rh percent. NaN where either is not
 * finite; callers check the ranges they promise their users. */
double tarvel_absolute_humidity(double t_c, double rh);

/* Station pressure p_pa (Pa) at altitude_m reduced to sea level with the International Standard
 * Atmosphere. False, and *p0_pa untouched, unless p_pa is finite and above 0 and altitude_m is within
 * tarvel_altitude_min_m to tarvel_altitude_max_m. */
bool tarvel_sea_level_pressure(double p_pa, double altitude_m, double *p0_pa);

/* The same with the air column at the measured t_c degrees instead of the standard atmosphere's; false
 * also unless t_c is finite and above tarvel_absolute_zero_c, and carried down to sea level with the
 * standard lapse rate stays above it. */
bool tarvel_sea_level_pressure_at(double p_pa, double altitude_m, double t_c, double *p0_pa);

#endif
