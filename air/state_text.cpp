#include "state_text.h"

#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <locale.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

/* Hours whose seconds a double still holds whole, as the estimate takes times. */
constexpr int64_t max_hour = 9007199254740992 / 3600;
/* The longest number the format writes is 24 characters. */
constexpr size_t max_number_length = 40;

/* The module may live in a program that set a locale whose decimal point is a comma; the file's numbers
 * always have the C locale's point. The locale object is made once and kept, as every thread may use it
 * at once. */
locale_t c_numeric_locale()
{
    static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    return c;
}

/* The C locale's numbers for this thread while it lives. */
class c_numbers {
public:
    c_numbers()
        : previous_(c_numeric_locale() ? uselocale(c_numeric_locale()) : static_cast<locale_t>(0)), error_(errno)
    {
    }
    ~c_numbers()
    {
        if (previous_) {
            uselocale(previous_);
        }
    }
    c_numbers(const c_numbers &) = delete;
    c_numbers &operator=(const c_numbers &) = delete;

    bool ok() const { return previous_ != static_cast<locale_t>(0); }
    int error() const { return error_ ? error_ : ENOMEM; }

private:
    locale_t previous_;
    int error_;
};

struct writer {
    char *text;
    size_t size;
    size_t length;
    bool full;
};

__attribute__((format(printf, 2, 3))) void put(writer *w, const char *format, ...)
{
    if (w->full) {
        return;
    }
    va_list args;
    va_start(args, format);
    int n = vsnprintf(w->text + w->length, w->size - w->length, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= w->size - w->length) {
        w->full = true;
        return;
    }
    w->length += static_cast<size_t>(n);
}

/* The shortest form that reads back as the same bits: 0.05 rather than 0.050000000000000003. */
void put_number(writer *w, double value)
{
    char number[max_number_length];
    for (int digits = 15; digits < 17; digits++) {
        snprintf(number, sizeof number, "%.*g", digits, value);
        if (strtod(number, nullptr) == value) {
            put(w, " %s", number);
            return;
        }
    }
    put(w, " %.17g", value);
}

const char hex_digits[] = "0123456789abcdef";

bool escape(const char *from, char *out, size_t size, bool (*plain)(unsigned char), char slash_as)
{
    if (size == 0) {
        return false;
    }
    size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(from); *p; p++) {
        char one[3];
        size_t length = 1;
        if (*p == '/' && slash_as) {
            one[0] = slash_as;
        } else if (plain(*p)) {
            one[0] = static_cast<char>(*p);
        } else {
            one[0] = '%';
            one[1] = hex_digits[*p >> 4];
            one[2] = hex_digits[*p & 15];
            length = 3;
        }
        if (n + length >= size) {
            return false;
        }
        memcpy(out + n, one, length);
        n += length;
    }
    out[n] = '\0';
    return true;
}

bool plain_in_file(unsigned char c)
{
    return c >= 0x21 && c <= 0x7e && c != '%';
}

/* A file name keeps to the characters that no shell, file manager or other system treats specially. */
bool plain_in_name(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

struct span {
    const char *p;
    size_t n;
};

bool is(span s, const char *word)
{
    return s.n == strlen(word) && memcmp(s.p, word, s.n) == 0;
}

enum line_kind { line_end, line_whole, line_cut };

/* The next line without its newline; line_cut for a last line that has none. */
line_kind next_line(span *rest, span *line)
{
    if (rest->n == 0) {
        return line_end;
    }
    const char *newline = static_cast<const char *>(memchr(rest->p, '\n', rest->n));
    if (!newline) {
        return line_cut;
    }
    line->p = rest->p;
    line->n = static_cast<size_t>(newline - rest->p);
    rest->p = newline + 1;
    rest->n -= line->n + 1;
    return line_whole;
}

/* Exactly count words parted by single spaces, none of them empty. */
bool split(span line, span *words, int count)
{
    int n = 0;
    size_t start = 0;
    for (size_t i = 0; i <= line.n; i++) {
        if (i < line.n && line.p[i] != ' ') {
            continue;
        }
        if (i == start || n == count) {
            return false;
        }
        words[n++] = span{line.p + start, i - start};
        start = i + 1;
    }
    return n == count;
}

bool only(span s, const char *allowed)
{
    for (size_t i = 0; i < s.n; i++) {
        if (!s.p[i] || !strchr(allowed, s.p[i])) {
            return false;
        }
    }
    return s.n > 0;
}

/* By hand rather than with strtoll: a C library of C23 names it __isoc23_strtoll, which would tie the
 * module to that library's version. */
bool parse_int64(span s, int64_t *value)
{
    const bool negative = s.n > 0 && s.p[0] == '-';
    span digits = negative ? span{s.p + 1, s.n - 1} : s;
    if (digits.n == 0 || !only(digits, "0123456789") || s.n >= max_number_length) {
        return false;
    }
    /* Counted towards the negative side, which holds one more than the positive. */
    int64_t parsed = 0;
    for (size_t i = 0; i < digits.n; ++i) {
        const int digit = digits.p[i] - '0';
        if (parsed < (INT64_MIN + digit) / 10) {
            return false;
        }
        parsed = parsed * 10 - digit;
    }
    if (!negative && parsed == INT64_MIN) {
        return false;
    }
    *value = negative ? parsed : -parsed;
    return true;
}

bool parse_int(span s, int *value)
{
    int64_t parsed;
    if (!parse_int64(s, &parsed) || parsed < 0 || parsed > INT_MAX) {
        return false;
    }
    *value = static_cast<int>(parsed);
    return true;
}

/* Decimal numbers only: strtod also takes "inf", "nan", hexadecimal and leading blanks, none of which
 * the format writes. */
bool parse_double(span s, double *value)
{
    if (!only(s, "0123456789+-.eE") || s.n >= max_number_length) {
        return false;
    }
    char number[max_number_length];
    memcpy(number, s.p, s.n);
    number[s.n] = '\0';
    char *end;
    errno = 0;
    double parsed = strtod(number, &end);
    /* ERANGE also marks a result below the normal range, which still is the number written. */
    bool overflow = errno == ERANGE && isinf(parsed);
    if (end != number + s.n || overflow || !isfinite(parsed)) {
        return false;
    }
    *value = parsed;
    return true;
}

bool parse_address(span s, unsigned *address)
{
    if (s.n < 3 || s.n > 10 || s.p[0] != '0' || s.p[1] != 'x' ||
        !only(span{s.p + 2, s.n - 2}, "0123456789abcdefABCDEF")) {
        return false;
    }
    /* At most eight hexadecimal digits: an unsigned of 32 bits holds them (by hand, as parse_int64). */
    uint64_t parsed = 0;
    for (size_t i = 2; i < s.n; ++i) {
        const char c = s.p[i];
        parsed = parsed * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    if (parsed > UINT_MAX) {
        return false;
    }
    *address = static_cast<unsigned>(parsed);
    return true;
}

int hex_value(char c)
{
    const char *at = c ? strchr("0123456789abcdefABCDEF", c) : nullptr;
    if (!at) {
        return -1;
    }
    int v = static_cast<int>(at - "0123456789abcdefABCDEF");
    return v < 16 ? v : v - 6;
}

bool unescape_device(span s, char *out, size_t size)
{
    size_t n = 0;
    for (size_t i = 0; i < s.n; i++) {
        int c = static_cast<unsigned char>(s.p[i]);
        if (c == '%') {
            int high = i + 2 < s.n ? hex_value(s.p[i + 1]) : -1;
            int low = high >= 0 ? hex_value(s.p[i + 2]) : -1;
            if (low < 0) {
                return false;
            }
            c = high * 16 + low;
            i += 2;
            if (c == 0) {
                return false;
            }
        } else if (!plain_in_file(static_cast<unsigned char>(c))) {
            return false;
        }
        if (n + 1 >= size) {
            return false;
        }
        out[n++] = static_cast<char>(c);
    }
    out[n] = '\0';
    return n > 0;
}

bool parse_header(span *rest, tarvel_air_state_contents *c)
{
    span line, w[3];
    return next_line(rest, &line) == line_whole && split(line, w, 2) && is(w[0], "device") &&
           unescape_device(w[1], c->device, sizeof c->device) && next_line(rest, &line) == line_whole &&
           split(line, w, 2) && is(w[0], "address") && parse_address(w[1], &c->address) &&
           next_line(rest, &line) == line_whole && split(line, w, 3) && is(w[0], "heater") &&
           parse_int(w[1], &c->heater_temperature_c) && parse_int(w[2], &c->heater_duration_ms) &&
           next_line(rest, &line) == line_whole && split(line, w, 2) && is(w[0], "humidity-slope") &&
           parse_double(w[1], &c->humidity_slope) && c->humidity_slope >= 0 && c->humidity_slope <= 1 &&
           next_line(rest, &line) == line_whole && split(line, w, 2) && is(w[0], "saved") &&
           parse_double(w[1], &c->saved_s) && next_line(rest, &line) == line_whole && split(line, w, 2) &&
           is(w[0], "seen") && parse_double(w[1], &c->learned.seen_s) && c->learned.seen_s >= 0;
}

bool parse_hour(span line, tarvel_air_learned *learned, bool *taken)
{
    span w[5];
    tarvel_air_hour h;
    if (!split(line, w, 5) || !is(w[0], "hour") || !parse_int64(w[1], &h.hour) || h.hour > max_hour ||
        h.hour < -max_hour || !parse_double(w[2], &h.high) || !parse_double(w[3], &h.low) ||
        !parse_double(w[4], &h.seconds) || !(h.low <= h.high) || !(h.seconds >= 0 && h.seconds <= 3600)) {
        return false;
    }
    int64_t slot = h.hour % tarvel_air_hours;
    slot = slot < 0 ? slot + tarvel_air_hours : slot;
    /* The ring holds one hour per slot, so a second hour of a slot is as foreign to it as a repeated one. */
    if (taken[slot]) {
        return false;
    }
    taken[slot] = true;
    if (h.seconds > 0) {
        learned->hours[slot] = h;
    }
    return true;
}

}  // namespace

bool tarvel_air_state_name(const char *device, unsigned address, const tarvel_air_settings *settings, char *name,
                           size_t size)
{
    char escaped[tarvel_air_state_name_size];
    if (!escape(device, escaped, sizeof escaped, plain_in_name, '_')) {
        return false;
    }
    int n = snprintf(name, size, "air-quality%s_0x%02x_%dC_%dms.state", escaped, address,
                     settings->heater_temperature_c, settings->heater_duration_ms);
    return n > 0 && static_cast<size_t>(n) + strlen(".tmp") < size &&
           static_cast<size_t>(n) + strlen(".tmp") < tarvel_air_state_name_size;
}

bool tarvel_air_state_escape_device(const char *device, char *out, size_t size)
{
    return escape(device, out, size, plain_in_file, '\0');
}

size_t tarvel_air_state_format(const tarvel_air_state_contents *contents, char *text, size_t size)
{
    c_numbers numbers;
    if (!numbers.ok()) {
        errno = numbers.error();
        return 0;
    }
    char device[3 * tarvel_air_state_path_size];
    if (!tarvel_air_state_escape_device(contents->device, device, sizeof device)) {
        errno = ENAMETOOLONG;
        return 0;
    }
    writer w = {text, size, 0, false};
    put(&w, "tarvel air-quality state %" PRId64 "\ndevice %s\naddress 0x%02x\nheater %d %d\nhumidity-slope",
        tarvel_air_state_version, device, contents->address, contents->heater_temperature_c,
        contents->heater_duration_ms);
    put_number(&w, contents->humidity_slope);
    put(&w, "\nsaved");
    put_number(&w, contents->saved_s);
    put(&w, "\nseen");
    put_number(&w, contents->learned.seen_s);
    put(&w, "\n");

    /* In the order of time, for whoever reads the file. */
    int order[tarvel_air_hours];
    int count = 0;
    for (int i = 0; i < tarvel_air_hours; i++) {
        if (contents->learned.hours[i].seconds > 0) {
            int j = count++;
            for (; j > 0 && contents->learned.hours[order[j - 1]].hour > contents->learned.hours[i].hour; j--) {
                order[j] = order[j - 1];
            }
            order[j] = i;
        }
    }
    for (int i = 0; i < count; i++) {
        const tarvel_air_hour *h = &contents->learned.hours[order[i]];
        put(&w, "hour %" PRId64, h->hour);
        put_number(&w, h->high);
        put_number(&w, h->low);
        put_number(&w, h->seconds);
        put(&w, "\n");
    }
    if (w.full) {
        errno = EFBIG;
        return 0;
    }
    return w.length;
}

tarvel_air_state_found tarvel_air_state_parse(const char *text, size_t length, tarvel_air_state_contents *contents,
                                              int64_t *version)
{
    c_numbers numbers;
    if (!numbers.ok()) {
        errno = numbers.error();
        return tarvel_air_state_unreadable;
    }
    *contents = tarvel_air_state_contents{};
    span rest = {text, length};
    span line, w[4];
    if (next_line(&rest, &line) != line_whole || !split(line, w, 4) || !is(w[0], "tarvel") ||
        !is(w[1], "air-quality") || !is(w[2], "state") || !parse_int64(w[3], version)) {
        return tarvel_air_state_damaged;
    }
    if (*version != tarvel_air_state_version) {
        return tarvel_air_state_other_version;
    }
    if (!parse_header(&rest, contents)) {
        return tarvel_air_state_damaged;
    }
    bool taken[tarvel_air_hours] = {};
    for (;;) {
        line_kind kind = next_line(&rest, &line);
        if (kind == line_end) {
            return tarvel_air_state_valid;
        }
        if (kind == line_cut || !parse_hour(line, &contents->learned, taken)) {
            return tarvel_air_state_damaged;
        }
    }
}
