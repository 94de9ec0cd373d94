/* tarvel-sim [options] -- COMMAND [ARGS]: runs COMMAND with the simulated sensor in place of the I2C
 * bus. The options are checked here, handed on as TARVEL_SIM_* variables (so children inherit them) and
 * read by the preload library, which LD_PRELOAD puts in front of the C library. */
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/sim_options.h"
#include "launcher/trace_target.h"
#include "model/scenario.h"
#include "run/run.h"

namespace {

constexpr int exit_usage = 2;
// These two follow the shell's convention for a command that is found but cannot be run and for
// one that is not found. The launcher's own failures before the exec use them too: 127 when the
// preload library is missing, 126 for the others.
constexpr int exit_cannot_execute = 126;
constexpr int exit_not_found = 127;

const char library_name[] = "libtarvel-sim.so";

/* An option's text in lines of at most 100 columns, indented under the option's column. */
void print_wrapped(const char *text)
{
    // The head that print_help prints takes 2 + 26 columns and the first line adds one blank, so
    // text starts after column 29 on the first line as on the later ones. Change the 26 there and
    // this number together.
    constexpr int indent = 29;
    constexpr int width = 100 - indent;
    const char *p = text;
    bool first = true;
    while (*p != '\0') {
        int length = static_cast<int>(strlen(p));
        if (length > width) {
            length = width;
            // The search starts at p[width], the character just past the line, so a word that ends
            // exactly at the last column stays whole. That index is inside the string because the
            // text is longer than width here.
            while (length > 0 && p[length] != ' ') {
                --length;
            }
            // A word with no blank in the first 71 characters is cut at the width; a length of 0
            // would print empty lines for ever.
            if (length == 0) {
                length = width;
            }
        }
        printf("%*s%.*s\n", first ? 1 : indent, "", length, p);
        first = false;
        p += length;
        // The blanks at the break are dropped, so that a continuation line starts with a word in
        // the indented column.
        while (*p == ' ') {
            ++p;
        }
    }
}

void print_help()
{
    printf("usage: tarvel-sim [options] -- COMMAND [ARGS]\n"
           "\n"
           "Runs COMMAND with a simulated BME68x sensor on an emulated Linux i2c-dev bus: opens of the\n"
           "simulated device node, and the read, write, ioctl and close calls on it, reach the simulator\n"
           "instead of the kernel; every other file and call passes through untouched.\n"
           "\n"
           "options (each also read from the environment variable shown; the command line wins):\n");
    // The option list comes from sim_option_table, the table that the parser and the environment
    // are served from too, so an option's entry there is enough for it to appear here.
    for (size_t i = 0; i < sim_option_count; ++i) {
        const sim_option_info &o = sim_option_table[i];
        char head[64];
        if (o.kind == SIM_OPTION_FLAG) {
            snprintf(head, sizeof head, "--%s", o.name);
        } else {
            snprintf(head, sizeof head, "--%s %s", o.name, o.metavar);
        }
        char help[1024];
        sim_option_help(&o, help, sizeof help);
        printf("  %-26s", head);
        print_wrapped(help);
        printf("  %-26s default %s; %s=%s\n", "", o.default_text, o.env, o.kind == SIM_OPTION_FLAG ? "1" : o.metavar);
    }
    printf("  %-26s %s\n", "-h, --help", "show this text and exit");
    // This text is itself a printf format: a percent sign in it has to be doubled, and a backslash
    // to be shown is escaped.
    printf("\n"
           "Messages: every read or write on the simulated node is one I2C message to the address chosen\n"
           "with I2C_SLAVE (0 before that, where no chip answers). A message to an address where no chip\n"
           "sits is NACKed with EREMOTEIO; I2C_SLAVE above 0x7f gives EINVAL (above 0x3ff after I2C_TENBIT,\n"
           "though the adapter sends no 10-bit address: such messages fail with EOPNOTSUPP). I2C_PEC adds a\n"
           "packet error code to SMBus transactions as the kernel does; the chip sends none, so a read with\n"
           "it fails with EBADMSG unless the next register holds the code. Copies of a simulated\n"
           "descriptor (dup, dup2, dup3, F_DUPFD) share its open file, and with it the address, as in the\n"
           "kernel, as do a forked child and a program that it is handed to across exec; fstat shows\n"
           "i2c-dev's character device (major 89).\n"
           "\n"
           "Bus time (--bus-speed): a message holds the bus for its time on the wire, for the bytes it\n"
           "moved, or for its address alone where that is NACKed; the call waits for it in real time, or\n"
           "the virtual clock moves on by it, and another process's message waits meanwhile. The chip\n"
           "sees a message at its end: a write takes effect, and a measurement starts, once its last byte\n"
           "is in. The messages of one I2C_RDWR or I2C_SMBUS take their times in turn, each with a start\n"
           "and a stop of its own: one cycle more than the wire takes where a repeated start joins two. A\n"
           "message that never reaches the wire (the device gone, a 10-bit address) takes none.\n"
           "\n"
           "One run, its chips: all processes started under one tarvel-sim (children, shells, pipelines)\n"
           "share its buses and chips, powered on at the run's first message and set up from the options\n"
           "of its first process; their measurements, the message counts of --nack and --short-read, the\n"
           "readings of --vanish-after and the noise are the run's. One transfer at a time: a read, a write\n"
           "or all the messages of one I2C_RDWR or I2C_SMBUS go through whole before another process's, as\n"
           "on an adapter (the run's buses, too, take turns). The processes find the run through a\n"
           "descriptor they inherit, whose number is in TARVEL_SIM_RUN; the run lasts as long as the last\n"
           "of them, so a process left in the background goes on after COMMAND has ended. close,\n"
           "close_range and closefrom pass over that descriptor (Python's subprocess closes the others); a\n"
           "process that lost it all the same takes it again from its parent. A program may use any\n"
           "number: a dup2 or dup3 onto the run's or the trace's (a shell's exec 900>FILE) moves them to\n"
           "another number first, where the processes started later find them by their inode\n"
           "(TARVEL_SIM_RUN_ID, TARVEL_SIM_TRACE_FD). The library preloaded without the launcher gives\n"
           "each program chips of its own, shared with the processes it forks.\n"
           "\n"
           "Several chips (--sensor): the plain options are the first chip's, at --address on --device;\n"
           "each --sensor adds one, on another device node (another bus) or at the other address of one:\n"
           "  --sensor address=0x76,temperature=18.5 --sensor device=/dev/i2c-3,scenario=window.csv\n"
           "A setting it leaves out is the option's default, not the first chip's, but for device, which is\n"
           "--device's; never-ready alone is never-ready=1; a FILE or PATH in it holds no comma or\n"
           "semicolon. TARVEL_SIM_SENSOR holds the chips of all, separated by semicolons. At most 8 chips\n"
           "on 4 buses, one chip an address. Each chip counts its own messages (--nack, --short-read) and\n"
           "readings (--vanish-after), and has its own noise; at --vanish-after a bus goes away with all\n"
           "its chips (--unplug bus), a chip alone (--unplug chip). fstat of a descriptor shows its node's\n"
           "device number (major 89, minor the N of i2c-N) and an inode of the node's own, the same for\n"
           "every open of it. Trace lines of a bus other than the first name its node after the process\n"
           "id (4242 /dev/i2c-3 write 0x77 d0 -> 1).\n"
           "\n"
           "Trace lines, each written as its event completes, from every process of the run, each line\n"
           "starting with the id of the process that made the call (4242 write 0x77 d0 -> 1):\n"
           "  write ADDR HEX... -> RESULT      write 0x77 d0 -> 1\n"
           "  read ADDR LEN HEX... -> RESULT   read 0x77 1 61 -> 1   (LEN asked, then the bytes delivered)\n"
           "  ioctl NAME ARG... -> RESULT      ioctl I2C_SLAVE 0x77 -> 0\n"
           "RESULT is the return value, and the errno name when it is -1: write 0x77 74 45 -> -1 EREMOTEIO.\n"
           "Bytes are two lower-case hex digits separated by blanks. The messages of an I2C_RDWR or\n"
           "I2C_SMBUS ioctl are on their own lines just before the ioctl's line, which reads\n"
           "  ioctl I2C_RDWR NMSGS -> RESULT\n"
           "  ioctl I2C_SMBUS read|write SIZE 0xCOMMAND -> RESULT   (SIZE: quick, byte, byte_data,\n"
           "                                  word_data, proc_call, block_data, i2c_block_data, ...)\n"
           "  ioctl I2C_FUNCS MASK -> RESULT  (the functionality mask handed out)\n"
           "A regular file is emptied as the run starts, but for one that a live run writes its trace to (a\n"
           "second run on it, or a tarvel-sim inside a traced run): that one is appended to.\n"
           "\n"
           "Scenario files (--scenario): CSV whose header names the columns, time first, then any of\n"
           "temperature (degrees Celsius), pressure (Pa), humidity (%%) and gas (ohm), each once:\n"
           "  time,temperature,humidity\n"
           "  0,20.0,45\n"
           "  900,25.0,40\n"
           "A time is seconds from the run's start (90, 1.5) or an ISO 8601 UTC instant\n"
           "(2023-05-17T12:03:09Z), the same form in every row and never earlier than the row above; two\n"
           "rows at one time make a step. Between rows the values are interpolated linearly on the\n"
           "simulator's clock (virtual or real), before the first row the first holds, after the last the\n"
           "last. A reading measures them as its measurement starts. Blank lines and lines that start\n"
           "with # are skipped; numbers are decimal; a UTF-8 byte-order mark before the header is read\n"
           "past; a bad file is refused with its line and column (FILE:LINE:COLUMN), bytes that are no\n"
           "printable ASCII shown as \\xNN. The file is read once, as the run starts, a line at a time: the\n"
           "first bad line ends the reading, and a file of more than 16 MiB, 1000000 rows or a line of\n"
           "4096 bytes is refused. It must be a regular file: a change to it during the run changes\n"
           "nothing.\n"
           "\n"
           "Noise (--noise): normal deviates with the datasheet's typical RMS noise, 0.005 degrees\n"
           "Celsius, 0.12 Pa, 0.01 %% relative humidity and 1.5 %% of the gas resistance, drawn anew for\n"
           "each reading.\n"
           "\n"
           "Virtual clock: one clock, starting at INSTANT, serves the whole run, as its chips measure on\n"
           "it. It stands still while any thread of the run's processes runs, and moves on only when every\n"
           "thread waits, then straight to the earliest deadline among their waits, so sleeps side by side\n"
           "overlap as in real time and a program never sees time pass while it still has work. Deadlines\n"
           "are those of sleep, usleep, nanosleep and clock_nanosleep, and of the waits with a deadline or a\n"
           "timeout: pthread_cond_timedwait and pthread_cond_clockwait, sem_timedwait and sem_clockwait,\n"
           "pthread_mutex_timedlock and pthread_mutex_clocklock, pthread_rwlock_timedrdlock, _timedwrlock,\n"
           "_clockrdlock and _clockwrlock, poll, ppoll, select, pselect, epoll_wait and epoll_pwait. Those\n"
           "still end early as they do (a descriptor ready, a condition signalled). A thread blocked in any\n"
           "other call (a pipe, waitpid, a lock) waits without a deadline. A send on a network stream\n"
           "that the program connected, or that has answered before, holds the clock until something\n"
           "comes back on it, for up to a second of real time, so that a server outside the run (a broker)\n"
           "answers before the program's timeouts run out.\n"
           "time, gettimeofday and clock_gettime (calendar and monotonic clocks) read the clock, and every\n"
           "read moves it on by 1 microsecond, every I2C message by its time on the wire (--bus-speed).\n"
           "A process started later reads on from where it stands.\n"
           "\n"
           "Exit status: that of COMMAND; 2 for a bad option; 126 or 127 when COMMAND cannot be run.\n");
}

/* What the user gave is quoted with its control bytes and bytes of no character as \xHH, as the options'
 * reasons are, so that the message stays one line of text that a terminal shows as it is. */
[[noreturn]] void usage_error(const char *format, const char *a, const char *b = "")
{
    char message[PATH_MAX + 256];
    sim_set_error(message, sizeof message, format, a, b);
    fprintf(stderr, "tarvel-sim: %s (see tarvel-sim --help)\n", message);
    exit(exit_usage);
}

/* The preload library: next to the launcher (a build folder), or in ../lib/tarvel (an installation). */
bool find_library(char *path, size_t size)
{
    // The link names the running binary itself, so the search does not depend on argv[0], PATH or
    // the working directory.
    char self[PATH_MAX];
    // readlink writes no terminator, hence the byte held back here and the explicit one below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return false;
    }
    self[n] = '\0';
    char *slash = strrchr(self, '/');
    if (slash == nullptr) {
        return false;
    }
    *slash = '\0';
    const char *const layouts[] = {"%s/%s", "%s/../lib/tarvel/%s"};
    for (const char *layout : layouts) {
        char candidate[PATH_MAX + 64];
        snprintf(candidate, sizeof candidate, layout, self, library_name);
        // path needs room for PATH_MAX bytes, since realpath fills it before its length is
        // compared with size. The resolved path is absolute, so LD_PRELOAD still finds the library
        // after the command changes its directory.
        if (access(candidate, R_OK) == 0 && realpath(candidate, path) != nullptr && strlen(path) < size) {
            return true;
        }
    }
    return false;
}

// True only when library is a whole entry of the list, with a colon, a blank or an end of the list
// on both sides. For /a/x.so in "/a/x.so.1:/a/x.so" the first hit is followed by a dot and passed
// over, and the second one counts. library must not be empty, or the search would not move on.
bool preload_lists(const char *list, const char *library)
{
    size_t length = strlen(library);
    for (const char *p = list; (p = strstr(p, library)) != nullptr; p += length) {
        bool starts = p == list || p[-1] == ':' || p[-1] == ' ';
        bool ends = p[length] == '\0' || p[length] == ':' || p[length] == ' ';
        if (starts && ends) {
            return true;
        }
    }
    return false;
}

// Puts the library in LD_PRELOAD for the program that main executes; the launcher itself is
// already loaded and not affected. Entries that the user had there are kept.
void set_preload(const char *library)
{
    const char *existing = getenv("LD_PRELOAD");
    // A launcher started inside another's run finds the library listed already, and leaves the
    // list as it is instead of growing it at each level.
    if (existing != nullptr && preload_lists(existing, library)) {
        return;
    }
    if (existing == nullptr || existing[0] == '\0') {
        setenv("LD_PRELOAD", library, 1);
        return;
    }
    // The 2 are the added colon and the terminator. That is enough for both layouts below, because
    // the separator after the first entry is already counted in existing.
    size_t size = strlen(library) + strlen(existing) + 2;
    char *list = static_cast<char *>(malloc(size));
    if (list == nullptr) {
        perror("tarvel-sim: LD_PRELOAD");
        exit(exit_cannot_execute);
    }
    /* AddressSanitizer's runtime must stay first in the list (a sanitized build's tests preload it into
     * programs that are not built with it), so the simulator then goes right after it. */
    size_t first = strcspn(existing, ": ");
    // Only the first entry is searched for its last slash, so the name compared is a file name and
    // never a folder's. The comparison is by prefix, to accept a version suffix:
    // "/usr/lib/libasan.so.8:/x/y.so" becomes "/usr/lib/libasan.so.8:LIBRARY:/x/y.so".
    const char *slash = static_cast<const char *>(memrchr(existing, '/', first));
    const char *first_name = slash != nullptr ? slash + 1 : existing;
    if (strncmp(first_name, "libasan.so", strlen("libasan.so")) == 0) {
        // rest skips the separator after the first entry, and is empty where that entry is the
        // only one; the format then leaves out the second colon.
        const char *rest = existing[first] != '\0' ? existing + first + 1 : "";
        snprintf(list, size, "%.*s:%s%s%s", static_cast<int>(first), existing, library, rest[0] ? ":" : "", rest);
    } else {
        snprintf(list, size, "%s:%s", library, existing);
    }
    // setenv copies the text, so the list can be freed right after it.
    setenv("LD_PRELOAD", list, 1);
    free(list);
}

#ifdef TARVEL_SIM_SANITIZED_PROGRAMS
/* In a sanitizer build the project's programs check that the sanitizer runtime is the first library
 * loaded; the preload library, built without sanitizers and interposing no allocator, comes before it. */
void allow_preload_before_sanitizer()
{
    // Options that the user has set are kept, and the new setting is joined to them with a colon,
    // the separator of ASAN_OPTIONS.
    const char *existing = getenv("ASAN_OPTIONS");
    char options[1024];
    snprintf(options, sizeof options, "%s%sverify_asan_link_order=0", existing != nullptr ? existing : "",
             existing != nullptr && existing[0] != '\0' ? ":" : "");
    setenv("ASAN_OPTIONS", options, 1);
}
#endif

/* A chip's scenario is read here, once for the whole run: a bad one is refused (under the option that
 * named it) before the command runs, and the processes under the simulator take its rows from the run's
 * state. The variables keep the file's absolute path, for a program preloaded without the launcher by a
 * process of the run. */
void load_scenario(const sim_chip_options &chip, const char *option, sim_scenario *scenario, char *absolute)
{
    char reason[PATH_MAX + 256];
    // A failure ends the launcher here rather than being returned, so main can take the scenario
    // as loaded once the call comes back.
    if (sim_scenario_load(chip.scenario, chip.variant_id, scenario, reason, sizeof reason) != 0) {
        fprintf(stderr, "tarvel-sim: %s: %s\n", option, reason);
        exit(exit_usage);
    }
    // absolute must hold PATH_MAX bytes, which realpath may fill and the fallback assumes. The
    // fallback keeps the path as the user gave it, should it no longer resolve after the file was
    // read.
    if (realpath(chip.scenario, absolute) == nullptr) {
        snprintf(absolute, PATH_MAX, "%s", chip.scenario);
    }
}

/* The chips of a --sensor text, separated by semicolons, each after those taken before. */
void split_chips(const char *text, std::vector<std::string> *chips)
{
    // At least one text is added, even for an empty input, and a semicolon at the end adds an
    // empty one: "a;b" gives a and b, "a;" gives a and an empty text. Repeated --sensor options
    // append to the same vector, so their order is kept.
    for (std::string rest = text;;) {
        const size_t semicolon = rest.find(';');
        chips->push_back(rest.substr(0, semicolon));
        if (semicolon == std::string::npos) {
            return;
        }
        rest.erase(0, semicolon + 1);
    }
}

/* --sensor's texts, one a chip, with each scenario's path made absolute as the chips' scenarios were read:
 * TARVEL_SIM_SENSOR's value. */
std::string sensor_variable(const std::vector<std::string> &texts, const std::vector<std::string> &scenarios)
{
    // scenarios[i] belongs to texts[i]; the first chip is in neither. Texts
    // "address=0x76,scenario=w.csv" and "device=/dev/i2c-3" with the paths "/d/w.csv" and none
    // give "address=0x76,scenario=/d/w.csv;device=/dev/i2c-3".
    std::string joined;
    for (size_t chip = 0; chip < texts.size(); ++chip) {
        const std::string &text = texts[chip];
        size_t start = 0;
        // The bound includes text.size(), so that an empty text still runs once and puts its
        // semicolon, and an empty setting after a last comma is kept. What the options' parser
        // accepted is thus handed on with the same number of chips and settings.
        while (start <= text.size()) {
            size_t end = text.find(',', start);
            end = end == std::string::npos ? text.size() : end;
            const std::string setting = text.substr(start, end - start);
            // start is 0 only for a chip's first setting, which takes a semicolon, or nothing for
            // the very first chip; later settings take a comma.
            joined += start == 0 ? (chip == 0 ? "" : ";") : ",";
            // 9 is the length of "scenario=". A shorter setting compares as unequal and is copied
            // unchanged.
            joined += setting.compare(0, 9, "scenario=") == 0 ? "scenario=" + scenarios[chip] : setting;
            start = end + 1;
        }
    }
    return joined;
}

/* getopt_long's table, built from the options' own: each option returns its index past the byte values. */
constexpr int first_option_code = 256;
// The short -h and the long --help return this one code, so a single branch in main serves both.
// It lies below first_option_code and cannot meet an option's index.
constexpr int help_code = 'h';

// table must have room for sim_option_count + 2 entries: the options, --help, and the all-zero
// entry by which getopt_long knows the end.
void long_options(struct option *table)
{
    for (size_t i = 0; i < sim_option_count; ++i) {
        const sim_option_info &o = sim_option_table[i];
        // With a null flag pointer getopt_long returns the code itself, from which option_of gets
        // back to the table entry: index 3 is returned as 259.
        table[i] = {o.name, o.kind == SIM_OPTION_FLAG ? no_argument : required_argument, nullptr,
                    first_option_code + static_cast<int>(i)};
    }
    table[sim_option_count] = {"help", no_argument, nullptr, help_code};
    table[sim_option_count + 1] = {};
}

// Gives null for a code that is no table option: -h, an unknown short option's character, or the 0
// that getopt_long leaves for an unknown long one. The subtraction wraps for these, but the first
// comparison rejects them before the index is used.
const sim_option_info *option_of(int code)
{
    size_t index = static_cast<size_t>(code - first_option_code);
    return code >= first_option_code && index < sim_option_count ? &sim_option_table[index] : nullptr;
}

/* An option's reason, named as the user gave the option: on the command line or in its variable. */
int option_error(const sim_option_info *option, bool from_command_line, const char *reason)
{
    // The caller returns this function's result from main, so a reason is printed once and the
    // status is that of a bad option.
    if (from_command_line) {
        fprintf(stderr, "tarvel-sim: --%s: %s\n", option->name, reason);
    } else {
        fprintf(stderr, "tarvel-sim: %s: %s\n", option->env, reason);
    }
    return exit_usage;
}

}  // namespace

// Takes the command line, then the environment, then checks the options together, and only after
// that opens the trace and reads the scenarios, so a bad option is refused before any of these is
// touched. The results go into the environment and execvp replaces the launcher: COMMAND keeps its
// process id, and its exit status reaches the caller directly.
int main(int argc, char **argv)
{
    sim_options options = sim_options_defaults();
    // One value per table entry, null where the option was given nowhere; those stay out of the
    // environment. The pointers are borrowed from argv, the environment and locals of main, which
    // must all last until the setenv loop.
    const char *values[sim_option_count] = {};
    bool from_command_line[sim_option_count] = {};
    char reason[512];

    const sim_option_info *sensor = sim_option_find("sensor");
    const size_t sensor_index = static_cast<size_t>(sensor - sim_option_table);
    // The chips' texts as given, kept beside the parsed options because TARVEL_SIM_SENSOR is put
    // together from them again with absolute scenario paths.
    std::vector<std::string> sensors;

    struct option table[sim_option_count + 2];
    long_options(table);
    // getopt_long prints nothing of its own, so that every message comes from usage_error in one
    // form. The colon in the option string below makes a missing value come back as ':' and not as
    // '?'.
    opterr = 0;
    int code;
    /* "+": the first word that is no option is the command, whose own options are its business. */
    while ((code = getopt_long(argc, argv, "+:h", table, nullptr)) != -1) {
        // For '?' and ':' the option concerned is in optopt, with the same code it would have
        // returned: a --trace without its value gives ':' and trace's code.
        const sim_option_info *option = option_of(code == '?' || code == ':' ? optopt : code);
        if (code == help_code) {
            print_help();
            return 0;
        }
        // In "--trace -- ls" getopt_long would take the "--" as the value and ls as the command.
        // The pointer comparison limits this to a "--" that is a word of its own, so "--trace=--"
        // still passes. With ':' the option is never null, because no short option takes a value.
        if (code == ':' ||
            (option != nullptr && optarg != nullptr && strcmp(optarg, "--") == 0 && argv[optind - 1] == optarg)) {
            usage_error("--%s needs a value (%s)", option->name, option->metavar);
        }
        if (code == '?') {
            // A known option comes back as '?' when it is a flag written with a value, as in
            // --name=value.
            if (option != nullptr) {
                usage_error("--%s takes no value", option->name);
            }
            /* -h is a known short option, so only --help with a value comes back as it. */
            if (optopt == help_code) {
                usage_error("--help takes no value%s%s", "", "");
            }
            // optopt holds the character of an unknown short option. It is 0 for a long one that
            // is unknown or an abbreviation of several, and the word itself, which getopt_long has
            // already stepped past, is shown instead.
            if (optopt != 0) {
                char short_name[3] = {'-', static_cast<char>(optopt), '\0'};
                usage_error("unknown option '%s'", short_name);
            }
            usage_error("unknown or ambiguous option '%s'", argv[optind - 1]);
        }
        // From here on the code is one from the table, so option is not null. A flag gets the text
        // "1", the same that its environment variable carries.
        const char *value = option->kind == SIM_OPTION_FLAG ? "1" : optarg;
        if (sim_option_set(&options, option, value, reason, sizeof reason) != 0) {
            return option_error(option, true, reason);
        }
        // When an option is repeated, its last text stays here. For --sensor that would lose
        // chips, so the texts are collected in sensors and this entry is replaced before the
        // export.
        values[option - sim_option_table] = value;
        from_command_line[option - sim_option_table] = true;
        if (option == sensor) {
            split_chips(value, &sensors);
        }
    }
    /* The command line wins: a variable counts, and is checked, only for the options it did not give. */
    for (size_t i = 0; i < sim_option_count; ++i) {
        if (from_command_line[i]) {
            continue;
        }
        values[i] = getenv(sim_option_table[i].env);
        if (values[i] != nullptr &&
            sim_option_set(&options, &sim_option_table[i], values[i], reason, sizeof reason) != 0) {
            return option_error(&sim_option_table[i], false, reason);
        }
        // Reached only when the command line had no --sensor, so chips from the variable are never
        // mixed with chips from the command line.
        if (i == sensor_index && values[i] != nullptr) {
            split_chips(values[i], &sensors);
        }
    }
    // Rules that involve several options can be judged only now, with both sources read. The
    // option returned is reported under the name by which the user set it.
    const sim_option_info *wrong = sim_options_check(&options, reason, sizeof reason);
    if (wrong != nullptr) {
        return option_error(wrong, from_command_line[wrong - sim_option_table], reason);
    }
    // getopt_long has stepped past a "--", so optind is the command's own word.
    int command = optind;
    if (command >= argc) {
        usage_error("no command given%s%s", "", "");
    }
    const char *devices[sim_max_buses];
    const size_t bus_count = sim_options_buses(&options, devices);
    for (size_t bus = 0; bus < bus_count; ++bus) {
        if (sim_device_check(devices[bus], reason, sizeof reason) != 0) {
            // The first bus is the one of --device; a node on any later bus can only have come
            // from a --sensor text.
            const sim_option_info *named = bus == 0 ? sim_option_find("device") : sensor;
            return option_error(named, from_command_line[named - sim_option_table], reason);
        }
    }

    char library[PATH_MAX];
    if (!find_library(library, sizeof library)) {
        fprintf(stderr, "tarvel-sim: cannot find %s next to the launcher or in ../lib/tarvel beside it\n",
                library_name);
        return exit_not_found;
    }
    if (strpbrk(library, ": ") != nullptr) {
        fprintf(stderr, "tarvel-sim: the path of %s (%s) has a colon or blank, which LD_PRELOAD cannot carry\n",
                library_name, library);
        return exit_cannot_execute;
    }
    char trace[PATH_MAX];
    if (options.trace[0] != '\0') {
        // The variable gets the text written to trace, not the option as typed. The buffer belongs
        // to main's scope and not to this block, since values points to it until the export.
        sim_trace_target_open(options.trace, trace, sizeof trace);
        values[sim_option_find("trace") - sim_option_table] = trace;
    }
    // Static storage starts zeroed, so entries of chips without a scenario are well defined when
    // the whole array is handed to sim_run_make and freed.
    static sim_scenario scenarios[sim_max_chips];
    std::vector<std::string> scenario_paths(options.chip_count);
    for (size_t chip = 0; chip < options.chip_count; ++chip) {
        if (options.chips[chip].scenario[0] == '\0') {
            continue;
        }
        char absolute[PATH_MAX];
        load_scenario(options.chips[chip], chip == 0 ? "--scenario" : "--sensor", &scenarios[chip], absolute);
        scenario_paths[chip] = absolute;
    }
    // The first chip's path has a variable of its own; the paths of the others travel inside the
    // sensor text.
    if (options.chips[0].scenario[0] != '\0') {
        values[sim_option_find("scenario") - sim_option_table] = scenario_paths[0].c_str();
    }
    // Leaves out the first path, so that index 0 is the first --sensor chip, as in sensors. This
    // relies on chip_count being at least 1.
    const std::string sensor_text =
        sensor_variable(sensors, std::vector<std::string>(scenario_paths.begin() + 1, scenario_paths.end()));
    // split_chips adds at least one text for each value, so sensors is empty exactly when no
    // --sensor value was given, and the entry then stays null.
    if (!sensors.empty()) {
        values[sensor_index] = sensor_text.c_str();
    }
    for (size_t i = 0; i < sim_option_count; ++i) {
        if (values[i] != nullptr) {
            setenv(sim_option_table[i].env, values[i], 1);
        }
    }
    int run_file = sim_run_make(scenarios, reason, sizeof reason);
    // The rows are not used here after sim_run_make, and freeing them before the result is checked
    // covers its failure as well.
    for (sim_scenario &scenario : scenarios) {
        sim_scenario_free(&scenario);
    }
    if (run_file < 0) {
        fprintf(stderr, "tarvel-sim: %s\n", reason);
        return exit_cannot_execute;
    }
    struct stat run_stat;
    if (fstat(run_file, &run_stat) != 0) {
        fprintf(stderr, "tarvel-sim: cannot make the run's shared file: %s\n", strerror(errno));
        return exit_cannot_execute;
    }
    char run[24];
    snprintf(run, sizeof run, "%d", run_file);
    setenv(SIM_RUN_VARIABLE, run, 1);
    char run_id[48];
    // The inode beside the number lets a process tell the run's file from another one that has
    // come to use the same number. Descriptor 1001 on inode 77 gives "1001" in the first variable
    // and "1001 77" in this one.
    snprintf(run_id, sizeof run_id, "%d %llu", run_file, static_cast<unsigned long long>(run_stat.st_ino));
    setenv(SIM_RUN_ID_VARIABLE, run_id, 1);
    set_preload(library);
#ifdef TARVEL_SIM_SANITIZED_PROGRAMS
    allow_preload_before_sanitizer();
#endif

    // argv ends with a null pointer, so its tail serves as the command's argument list. execvp
    // searches PATH and returns only when it fails.
    execvp(argv[command], argv + command);
    // Saved at once, because formatting and printing the message may change errno before the exit
    // status is chosen from it.
    int error = errno;
    char message[PATH_MAX + 256];
    sim_set_error(message, sizeof message, "cannot run '%s': %s", argv[command], strerror(error));
    fprintf(stderr, "tarvel-sim: %s\n", message);
    // Only ENOENT counts as not found; a file without execute permission (EACCES), for one, gives
    // 126.
    return error == ENOENT ? exit_not_found : exit_cannot_execute;
}
