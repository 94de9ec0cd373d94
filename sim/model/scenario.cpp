#include "model/scenario.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/sim_options.h"
#include "sys/real_calls.h"

namespace {

/* Editors that save UTF-8 may put a byte-order mark first; it is no part of the header's first name. */
size_t byte_order_mark(const char *text, size_t length)
{
    return length >= 3 && memcmp(text, "\xef\xbb\xbf", 3) == 0 ? 3 : 0;
}

// Indexed by sim_quantity, so the order must match that enum. The same names match the header's
// cells and tell sim_parse_quantity which quantity a cell holds.
const char *const quantity_names[SIM_QUANTITIES] = {"temperature", "pressure", "humidity", "gas"};

/* Longer cells are no number or instant this format has. */
constexpr size_t max_cell = 63;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

/* One cell of a line, blanks around it taken off; column is 1-based, where the cell's text starts. */
struct cell {
    // Points into the line itself and is not terminated; cell_text makes the string.
    const char *text;
    size_t length;
    size_t column;
};

/* The cell that starts at *pos of the line; *pos moves past its comma, or to the end. */
cell next_cell(const char *line, size_t line_length, size_t *pos)
{
    size_t start = *pos;
    size_t end = start;
    // The last cell leaves *pos at line_length + 1, so *pos <= line_length means another cell
    // follows, even an empty one. "0,20.0" (length 6) moves *pos to 2 and then 7; "0," (length 2)
    // moves it to 2, which still yields an empty second cell.
    while (end < line_length && line[end] != ',') {
        ++end;
    }
    *pos = end + 1;
    while (start < end && is_blank(line[start])) {
        ++start;
    }
    size_t last = end;
    while (last > start && is_blank(line[last - 1])) {
        --last;
    }
    return {line + start, last - start, start + 1};
}

/* A cell as a string, for the parsers that take one; null, or why it cannot be a value. */
const char *cell_text(const cell &c, char *out)
{
    // out must have room for max_cell + 1 bytes, the terminator included.
    if (c.length > max_cell) {
        return "the cell is too long for a value";
    }
    // A NUL inside the cell would end the string early, and whatever follows it would be ignored
    // without an error.
    if (memchr(c.text, '\0', c.length) != nullptr) {
        return "the cell holds a NUL byte";
    }
    memcpy(out, c.text, c.length);
    out[c.length] = '\0';
    return nullptr;
}

/* Seconds from the start: digits, and a fraction after a point. */
bool parse_seconds(const char *text, double *seconds)
{
    // The scan comes before strtod because strtod alone would also take signs, exponents,
    // hexadecimal and "inf". Digits are needed on both sides of a point: "1.5" passes, "1." and
    // ".5" do not.
    const char *p = text;
    size_t digits = 0;
    while (*p >= '0' && *p <= '9') {
        ++p;
        ++digits;
    }
    if (*p == '.') {
        ++p;
        size_t fraction = 0;
        while (*p >= '0' && *p <= '9') {
            ++p;
            ++fraction;
        }
        if (fraction == 0) {
            return false;
        }
    }
    if (digits == 0 || *p != '\0') {
        return false;
    }
    *seconds = strtod(text, nullptr);
    return isfinite(*seconds);
}

struct parser {
    uint8_t variant_id;
    sim_scenario *scenario;
    sim_scenario_row *rows;
    size_t capacity;
    /* The rows live in a mapping of the parser's own, which grows as they come (the loader's), rather
     * than in the caller's array of a fixed capacity. */
    bool growable = false;
    size_t count = 0;
    double last_time = 0;
    // Entry 0 stays unused, since column 0 is the time.
    int columns[1 + SIM_QUANTITIES] = {}; /* the quantity in each column after time */
    size_t column_count = 0;
    bool header_seen = false;
    size_t line_number = 0;
    char *err;
    size_t err_size;

    // The implicit this is argument 1, which makes format argument 3; the 0 has the format checked
    // without its arguments.
    bool fail(size_t column, const char *format, const char *text) __attribute__((format(printf, 3, 0)));

    bool line(const char *text, size_t length);
    bool too_long();
    bool finish();
    bool header(const char *line, size_t length);
    bool row(const char *line, size_t length);
    bool keep(const sim_scenario_row &row);
};

// Returns false so that callers can return its result directly. The format must take exactly one
// string; the reason is built first, cut at 255 characters, and the position is then put in front.
bool parser::fail(size_t column, const char *format, const char *text)
{
    char reason[256];
    snprintf(reason, sizeof reason, format, text);
    sim_set_error(err, err_size, "%zu:%zu: %s", line_number, column, reason);
    return false;
}

/* One line without its line break. */
bool parser::line(const char *text, size_t length)
{
    ++line_number;
    if (length > sim_scenario_max_line) {
        --line_number;
        return too_long();
    }
    if (length > 0 && text[length - 1] == '\r') {
        --length;
    }
    size_t first = 0;
    while (first < length && is_blank(text[first])) {
        ++first;
    }
    if (first == length || text[first] == '#') {
        return true;
    }
    return header_seen ? row(text, length) : header(text, length);
}

/* The next line has gone past the longest a line may be before its end was seen. */
bool parser::too_long()
{
    ++line_number;
    char limit[24];
    snprintf(limit, sizeof limit, "%zu", sim_scenario_max_line);
    return fail(1, "the line is longer than %s bytes", limit);
}

bool parser::finish()
{
    if (count > 0) {
        return true;
    }
    ++line_number;
    return fail(1, "%s", header_seen ? "no rows after the header" : "no header (time and the columns)");
}

bool parser::keep(const sim_scenario_row &row)
{
    if (count == sim_scenario_max_rows) {
        char limit[24];
        snprintf(limit, sizeof limit, "%zu", sim_scenario_max_rows);
        return fail(1, "more than %s rows", limit);
    }
    if (growable && count == capacity) {
        const size_t grown = capacity * 2 < sim_scenario_max_rows ? capacity * 2 : sim_scenario_max_rows;
        void *moved = mremap(rows, capacity * sizeof row, grown * sizeof row, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) {
            return fail(1, "%s", strerror(errno));
        }
        rows = static_cast<sim_scenario_row *>(moved);
        capacity = grown;
    }
    if (count < capacity) {
        rows[count] = row;
    }
    last_time = row.time_s;
    ++count;
    return true;
}

bool parser::header(const char *line, size_t length)
{
    size_t pos = 0;
    while (pos <= length) {
        cell c = next_cell(line, length, &pos);
        char name[max_cell + 1];
        if (const char *wrong = cell_text(c, name)) {
            return fail(c.column, "%s", wrong);
        }
        if (column_count == 0) {
            if (strcmp(name, "time") != 0) {
                return fail(c.column, "the first column is 'time', not '%s'", name);
            }
        } else {
            int quantity = 0;
            while (quantity < SIM_QUANTITIES && strcmp(name, quantity_names[quantity]) != 0) {
                ++quantity;
            }
            if (quantity == SIM_QUANTITIES) {
                return fail(c.column, "'%s' is not a column: temperature, pressure, humidity or gas", name);
            }
            // Refusing duplicates also bounds columns: once time and all four quantities are
            // taken, a further name is either unknown or a repeat, so the write below stays inside
            // the array.
            if (scenario->has[quantity]) {
                return fail(c.column, "'%s' is a column already", name);
            }
            scenario->has[quantity] = true;
            columns[column_count] = quantity;
        }
        ++column_count;
    }
    if (column_count == 1) {
        return fail(length + 1, "%s", "no column after time: temperature, pressure, humidity or gas");
    }
    header_seen = true;
    return true;
}

bool parser::row(const char *line, size_t length)
{
    sim_scenario_row row{};
    size_t pos = 0;
    for (size_t i = 0; i < column_count; ++i) {
        if (pos > length) {
            char expected[24];
            snprintf(expected, sizeof expected, "%zu", column_count);
            return fail(length + 1, "the row ends early: the header has %s columns", expected);
        }
        cell c = next_cell(line, length, &pos);
        char text[max_cell + 1];
        if (const char *wrong = cell_text(c, text)) {
            return fail(c.column, "%s", wrong);
        }
        if (i == 0) {
            int64_t unix_ns;
            bool instant = sim_parse_iso_instant(text, &unix_ns) == 0;
            if (instant) {
                row.time_s = static_cast<double>(unix_ns) / 1e9;
            } else if (!parse_seconds(text, &row.time_s)) {
                return fail(c.column,
                            "'%s' is not a time: seconds from the start such as 90 or 1.5, or an instant "
                            "such as 2023-05-17T12:03:09Z",
                            text);
            }
            if (count == 0) {
                scenario->absolute = instant;
            } else if (instant != scenario->absolute) {
                return fail(c.column,
                            scenario->absolute ? "'%s' is seconds from the start, but the first row has an instant"
                                               : "'%s' is an instant, but the first row has seconds from the start",
                            text);
            }
            if (count > 0 && row.time_s < last_time) {
                return fail(c.column, "'%s' is earlier than the row above", text);
            }
            continue;
        }
        char reason[256];
        const int quantity = columns[i];
        if (!sim_parse_quantity(quantity_names[quantity], text, variant_id, &row.value[quantity], reason,
                                sizeof reason)) {
            return fail(c.column, "%s", reason);
        }
    }
    if (pos <= length) {
        char expected[24];
        snprintf(expected, sizeof expected, "%zu", column_count);
        return fail(pos + 1, "the row goes on: the header has %s columns", expected);
    }
    return keep(row);
}

}  // namespace

int sim_scenario_parse(const char *text, size_t length, uint8_t variant_id, sim_scenario *scenario,
                       sim_scenario_row *rows, size_t capacity, size_t *count, char *err, size_t err_size)
{
    *scenario = {};
    parser p;
    p.variant_id = variant_id;
    p.scenario = scenario;
    p.rows = rows;
    p.capacity = capacity;
    p.err = err;
    p.err_size = err_size;
    size_t start = byte_order_mark(text, length);
    while (start < length) {
        const char *line = text + start;
        const char *newline = static_cast<const char *>(memchr(line, '\n', length - start));
        size_t line_length = newline != nullptr ? static_cast<size_t>(newline - line) : length - start;
        start += line_length + 1;
        if (!p.line(line, line_length)) {
            return -1;
        }
    }
    if (!p.finish()) {
        return -1;
    }
    *count = p.count;
    return 0;
}

namespace {

/* Bytes read at a time; a line that starts in one read and ends in a later one is kept in front of it. */
constexpr size_t read_size = 64 * 1024;
constexpr size_t first_rows = 1024;

void too_big(const char *path, char *err, size_t err_size)
{
    sim_set_error(err, err_size, "%s: larger than %zu MiB (%zu bytes)", path, sim_scenario_max_bytes >> 20,
                  sim_scenario_max_bytes);
}

/* The file read and parsed a piece at a time, so that what it costs is bounded by the limits, whatever
 * its size claims (a file of /proc says 0 and may never end), and the first bad line ends the reading. The
 * text is what the file held while it was read, whatever happens to it meanwhile. Returns 0; -1 with
 * "LINE:COLUMN: reason" in the parser's err where a line is to blame; -2 with "PATH: reason" in err where
 * the file is. */
int read_and_parse(int fd, parser *p, char *buffer, const char *path, char *err, size_t err_size)
{
    size_t kept = 0;
    size_t total = 0;
    for (;;) {
        ssize_t n = sim_real()->read(fd, buffer + kept, read_size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            sim_set_error(err, err_size, "%s: %s", path, strerror(errno));
            return -2;
        }
        if (n == 0) {
            break;
        }
        total += static_cast<size_t>(n);
        if (total > sim_scenario_max_bytes) {
            too_big(path, err, err_size);
            return -2;
        }
        const size_t filled = kept + static_cast<size_t>(n);
        size_t start = total == filled ? byte_order_mark(buffer, filled) : 0;
        while (const char *newline = static_cast<const char *>(memchr(buffer + start, '\n', filled - start))) {
            const size_t line_length = static_cast<size_t>(newline - (buffer + start));
            if (!p->line(buffer + start, line_length)) {
                return -1;
            }
            start += line_length + 1;
        }
        kept = filled - start;
        /* A byte-order mark before the header does not count towards its line. */
        if (kept > sim_scenario_max_line) {
            p->too_long();
            return -1;
        }
        memmove(buffer, buffer + start, kept);
    }
    if (kept > 0 && !p->line(buffer, kept)) {
        return -1;
    }
    return p->finish() ? 0 : -1;
}

}  // namespace

int sim_scenario_load(const char *path, uint8_t variant_id, sim_scenario *scenario, char *err, size_t err_size)
{
    *scenario = {};
    /* Non-blocking, so that opening a FIFO does not wait for a writer before it can be refused. */
    int fd = sim_real()->open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        sim_set_error(err, err_size, "%s: %s", path, strerror(errno));
        return -1;
    }
    struct stat st;
    if (sim_real()->fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        sim_set_error(err, err_size, "%s: not a regular file", path);
        sim_real()->close(fd);
        return -1;
    }
    if (static_cast<uint64_t>(st.st_size) > sim_scenario_max_bytes) {
        too_big(path, err, err_size);
        sim_real()->close(fd);
        return -1;
    }
    /* Room for the longest line, which waits there for its end, then a read. */
    const size_t buffer_size = sim_scenario_max_line + 4 + read_size;
    void *buffer = sim_real()->mmap(nullptr, buffer_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void *rows = sim_real()->mmap(nullptr, first_rows * sizeof(sim_scenario_row), PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffer == MAP_FAILED || rows == MAP_FAILED) {
        sim_set_error(err, err_size, "%s: %s", path, strerror(errno));
        if (buffer != MAP_FAILED) {
            munmap(buffer, buffer_size);
        }
        if (rows != MAP_FAILED) {
            munmap(rows, first_rows * sizeof(sim_scenario_row));
        }
        sim_real()->close(fd);
        return -1;
    }
    char reason[384];
    parser p;
    p.variant_id = variant_id;
    p.scenario = scenario;
    p.rows = static_cast<sim_scenario_row *>(rows);
    p.capacity = first_rows;
    p.growable = true;
    p.err = reason;
    p.err_size = sizeof reason;
    int result = read_and_parse(fd, &p, static_cast<char *>(buffer), path, err, err_size);
    sim_real()->close(fd);
    munmap(buffer, buffer_size);
    if (result == 0) {
        scenario->rows = p.rows;
        scenario->count = p.count;
        scenario->mapped_size = p.capacity * sizeof(sim_scenario_row);
    } else {
        munmap(p.rows, p.capacity * sizeof(sim_scenario_row));
        if (result == -1) {
            sim_set_error(err, err_size, "%s:%s", path, reason);
        }
        return -1;
    }
    return 0;
}

// Unmaps only a mapping of the scenario's own. Clearing the struct makes a second call harmless.
void sim_scenario_free(sim_scenario *scenario)
{
    if (scenario->mapped_size != 0) {
        munmap(scenario->rows, scenario->mapped_size);
    }
    *scenario = {};
}

// Needs at least one row, which a successful parse guarantees.
void sim_scenario_at(const sim_scenario *scenario, double since_start_s, double unix_s, sim_environment *environment)
{
    const double t = scenario->absolute ? unix_s : since_start_s;
    const sim_scenario_row *rows = scenario->rows;
    /* The first row later than t; the row before it holds, or the segment between them is interpolated. */
    size_t lo = 0;
    // At a time shared by several rows the search ends after the last of them, so a step takes its
    // new value at that very instant.
    size_t hi = scenario->count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (rows[mid].time_s > t) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    const sim_scenario_row &before = rows[lo > 0 ? lo - 1 : 0];
    const sim_scenario_row &after = rows[lo < scenario->count ? lo : scenario->count - 1];
    const double span = after.time_s - before.time_s;
    // The share is 0 before the first row and from the last one on, which holds that row's values.
    // Between rows at 0 s with 20.0 and 900 s with 25.0, t = 450 gives 0.5 and so 22.5.
    const double share = lo > 0 && lo < scenario->count && span > 0 ? (t - before.time_s) / span : 0.0;
    double *values[SIM_QUANTITIES] = {&environment->temperature, &environment->pressure, &environment->humidity,
                                      &environment->gas_resistance};
    for (int q = 0; q < SIM_QUANTITIES; ++q) {
        if (scenario->has[q]) {
            *values[q] = before.value[q] + (after.value[q] - before.value[q]) * share;
        }
    }
}
