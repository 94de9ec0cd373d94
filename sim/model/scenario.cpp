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

const char *const quantity_names[SIM_QUANTITIES] = {"temperature", "pressure", "humidity", "gas"};

/* Longer cells are no number or instant this format has. */
constexpr size_t max_cell = 63;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

/* One cell of a line, blanks around it taken off; column is 1-based, where the cell's text starts. */
struct cell {
    const char *text;
    size_t length;
    size_t column;
};

/* The cell that starts at *pos of the line; *pos moves past its comma, or to the end. */
cell next_cell(const char *line, size_t line_length, size_t *pos)
{
    size_t start = *pos;
    size_t end = start;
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
    if (c.length > max_cell) {
        return "the cell is too long for a value";
    }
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
    size_t count = 0;
    double last_time = 0;
    int columns[1 + SIM_QUANTITIES] = {}; /* the quantity in each column after time */
    size_t column_count = 0;
    bool header_seen = false;
    size_t line_number = 0;
    char *err;
    size_t err_size;

    bool fail(size_t column, const char *format, const char *text) __attribute__((format(printf, 3, 0)));

    bool header(const char *line, size_t length);
    bool row(const char *line, size_t length);
};

bool parser::fail(size_t column, const char *format, const char *text)
{
    char reason[256];
    snprintf(reason, sizeof reason, format, text);
    sim_set_error(err, err_size, "%zu:%zu: %s", line_number, column, reason);
    return false;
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
    if (count < capacity) {
        rows[count] = row;
    }
    last_time = row.time_s;
    ++count;
    return true;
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
    /* Editors that save UTF-8 may put a byte-order mark first; it is no part of the header's first name. */
    static const char byte_order_mark[] = "\xef\xbb\xbf";
    size_t start = length >= 3 && memcmp(text, byte_order_mark, 3) == 0 ? 3 : 0;
    while (start < length) {
        const char *line = text + start;
        const char *newline = static_cast<const char *>(memchr(line, '\n', length - start));
        size_t line_length = newline != nullptr ? static_cast<size_t>(newline - line) : length - start;
        start += line_length + 1;
        ++p.line_number;
        if (line_length > 0 && line[line_length - 1] == '\r') {
            --line_length;
        }
        size_t first = 0;
        while (first < line_length && is_blank(line[first])) {
            ++first;
        }
        if (first == line_length || line[first] == '#') {
            continue;
        }
        if (!(p.header_seen ? p.row(line, line_length) : p.header(line, line_length))) {
            return -1;
        }
    }
    if (p.count == 0) {
        ++p.line_number;
        p.fail(1, "%s", p.header_seen ? "no rows after the header" : "no header (time and the columns)");
        return -1;
    }
    *count = p.count;
    return 0;
}

namespace {

/* The whole file, read to its end into a mapping that grows with it: the text as it was while it was read,
 * whatever happens to the file meanwhile. Returns 0, or -1 with errno. */
int read_whole(int fd, size_t size_hint, char **text, size_t *length, size_t *mapped)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t capacity = (size_hint / page + 1) * page;
    void *buffer = sim_real()->mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffer == MAP_FAILED) {
        return -1;
    }
    size_t used = 0;
    for (;;) {
        if (used == capacity) {
            void *grown = mremap(buffer, capacity, capacity * 2, MREMAP_MAYMOVE);
            if (grown == MAP_FAILED) {
                munmap(buffer, capacity);
                return -1;
            }
            buffer = grown;
            capacity *= 2;
        }
        ssize_t n = sim_real()->read(fd, static_cast<char *>(buffer) + used, capacity - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int saved = errno;
            munmap(buffer, capacity);
            errno = saved;
            return -1;
        }
        if (n == 0) {
            break;
        }
        used += static_cast<size_t>(n);
    }
    *text = static_cast<char *>(buffer);
    *length = used;
    *mapped = capacity;
    return 0;
}

/* No more rows than lines: room for them all, of which only the pages written take memory. */
size_t row_bound(const char *text, size_t length)
{
    size_t lines = 1;
    for (const char *p = text; (p = static_cast<const char *>(memchr(p, '\n', length - (p - text)))) != nullptr; ++p) {
        ++lines;
    }
    return lines;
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
    char *text = nullptr;
    size_t length = 0;
    size_t text_mapped = 0;
    int read_result = read_whole(fd, static_cast<size_t>(st.st_size), &text, &length, &text_mapped);
    int saved = errno;
    sim_real()->close(fd);
    if (read_result != 0) {
        sim_set_error(err, err_size, "%s: %s", path, strerror(saved));
        return -1;
    }
    char reason[384];
    const size_t capacity = row_bound(text, length);
    const size_t size = capacity * sizeof(sim_scenario_row);
    void *rows = sim_real()->mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    size_t count = 0;
    int result = -1;
    if (rows == MAP_FAILED) {
        snprintf(reason, sizeof reason, "%zu rows: %s", capacity, strerror(errno));
    } else {
        result = sim_scenario_parse(text, length, variant_id, scenario, static_cast<sim_scenario_row *>(rows), capacity,
                                    &count, reason, sizeof reason);
        if (result == 0) {
            scenario->rows = static_cast<sim_scenario_row *>(rows);
            scenario->count = count;
            scenario->mapped_size = size;
        } else {
            munmap(rows, size);
        }
    }
    munmap(text, text_mapped);
    if (result != 0) {
        sim_set_error(err, err_size, "%s:%s", path, reason);
    }
    return result;
}

void sim_scenario_free(sim_scenario *scenario)
{
    if (scenario->mapped_size != 0) {
        munmap(scenario->rows, scenario->mapped_size);
    }
    *scenario = {};
}

void sim_scenario_at(const sim_scenario *scenario, double since_start_s, double unix_s, sim_environment *environment)
{
    const double t = scenario->absolute ? unix_s : since_start_s;
    const sim_scenario_row *rows = scenario->rows;
    /* The first row later than t; the row before it holds, or the segment between them is interpolated. */
    size_t lo = 0;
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
    const double share = lo > 0 && lo < scenario->count && span > 0 ? (t - before.time_s) / span : 0.0;
    double *values[SIM_QUANTITIES] = {&environment->temperature, &environment->pressure, &environment->humidity,
                                      &environment->gas_resistance};
    for (int q = 0; q < SIM_QUANTITIES; ++q) {
        if (scenario->has[q]) {
            *values[q] = before.value[q] + (after.value[q] - before.value[q]) * share;
        }
    }
}
