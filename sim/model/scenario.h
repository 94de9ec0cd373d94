/* A changing world (--scenario FILE): a CSV of instants and the values measured then, interpolated
 * linearly between its rows and held before the first and after the last.
 *
 *   # a comment line; blank lines are skipped too
 *   time,temperature,humidity
 *   0,20.0,45
 *   900,25.0,40
 *
 * The header names the columns: time first, then any of temperature (degrees Celsius), pressure (Pa),
 * humidity (%) and gas (ohm), each once. A time is either seconds from the start of the run (90, 1.5) or
 * an ISO 8601 UTC instant (2023-05-17T12:03:09Z), the same form in every row, never earlier than the row
 * above; two rows at one time make a step. Cells may have blanks around them; numbers are decimal, and
 * every value is held to its option's range. A UTF-8 byte-order mark before the header is read past. */
#ifndef TARVEL_SIM_SCENARIO_H_
#define TARVEL_SIM_SCENARIO_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "model/environment.h"

enum sim_quantity { SIM_TEMPERATURE, SIM_PRESSURE, SIM_HUMIDITY, SIM_GAS, SIM_QUANTITIES };

/* What a file may hold at most: its size, the rows after its header, and the bytes of one line. Past them
 * it is refused, as soon as the reading gets there. */
constexpr size_t sim_scenario_max_bytes = size_t{16} << 20;
constexpr size_t sim_scenario_max_rows = 1000000;
constexpr size_t sim_scenario_max_line = 4096;

struct sim_scenario_row {
    double time_s;  /* from the start, or Unix seconds */
    double value[SIM_QUANTITIES];
};

struct sim_scenario {
    bool absolute;               /* times are instants, not seconds from the start */
    bool has[SIM_QUANTITIES];    /* the columns the file gives */
    size_t count;
    sim_scenario_row *rows;      /* count rows, in a mapping of their own or in the run's */
    size_t mapped_size;          /* of the scenario's own mapping; 0 when the rows are the run's */
};

/* Parses text (length bytes, no terminator needed) for a chip of the given variant (which bounds the gas
 * resistance). Rows are written while they fit in capacity; *count receives how many the text has. Returns
 * 0, or -1 with "LINE:COLUMN: reason" in err. */
int sim_scenario_parse(const char *text, size_t length, uint8_t variant_id, sim_scenario *scenario,
                       sim_scenario_row *rows, size_t capacity, size_t *count, char *err, size_t err_size);

/* Reads the file at path once, with read(2) a piece at a time (a file mapped instead would fault when it
 * shrinks under the reader), parsing each line as it comes: the first bad line, or the first past a limit,
 * ends the reading. Only a regular file is read: a FIFO or a device is refused without waiting for a
 * writer. Returns 0, or -1 with "PATH:LINE:COLUMN: reason" (or "PATH: reason" when it
 * cannot be read) in err. Allocates with mmap alone and reads through the real calls, so that the preload
 * library can load a scenario before the program's allocator is ready and without taking its own reads for
 * the program's. */
int sim_scenario_load(const char *path, uint8_t variant_id, sim_scenario *scenario, char *err, size_t err_size);

void sim_scenario_free(sim_scenario *scenario);

/* The values at an instant (seconds from the start, and Unix seconds, of which the scenario's form picks
 * one): the columns the file has replace those of *environment. */
void sim_scenario_at(const sim_scenario *scenario, double since_start_s, double unix_s, sim_environment *environment);

#endif
