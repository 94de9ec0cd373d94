/* The state file's text: what it says, formatted and parsed without I/O, in the C locale's number form
 * whatever locale the program set. */
#ifndef TARVEL_AIR_STATE_TEXT_H_
#define TARVEL_AIR_STATE_TEXT_H_

#include <stddef.h>
#include <stdint.h>

#include "air_estimate.h"
#include "air_state_file.h"

constexpr int64_t tarvel_air_state_version = 1;

struct tarvel_air_state_contents {
    char device[tarvel_air_state_path_size];
    unsigned address;
    int heater_temperature_c;
    int heater_duration_ms;
    double humidity_slope;
    double saved_s; /* reading time of the write */
    tarvel_air_learned learned;
};

/* The device as the file's device line and the lines about another sensor give it: bytes outside
 * 0x21..0x7e, and "%", as "%xx". False when it does not fit size. */
bool tarvel_air_state_escape_device(const char *device, char *out, size_t size);

/* The file's text into text. Its length, or 0 when it does not fit size or numbers cannot be put in the C
 * locale's form (errno says why). */
size_t tarvel_air_state_format(const tarvel_air_state_contents *contents, char *text, size_t size);

/* Parses a whole file. tarvel_air_state_valid with *contents filled, whatever its device and settings;
 * tarvel_air_state_other_version with *version set when the first line names another;
 * tarvel_air_state_damaged for anything else that is not a file that tarvel_air_state_format would make;
 * tarvel_air_state_unreadable, with errno, when numbers cannot be read in the C locale's form. */
tarvel_air_state_found tarvel_air_state_parse(const char *text, size_t length, tarvel_air_state_contents *contents,
                                              int64_t *version);

#endif
