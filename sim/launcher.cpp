/* tarvel-sim [options] -- COMMAND [ARGS]: runs COMMAND with the simulated sensor in place of the I2C
 * bus. The options are checked here, handed on as TARVEL_SIM_* variables (so children inherit them) and
 * read by the preload library, which LD_PRELOAD puts in front of the C library. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "sim_options.h"

namespace {

constexpr int exit_usage = 2;
// These two follow the shell's convention for a command that cannot be run and one that is not
// found. They come from the launcher only while it is still running: once the exec succeeds, the
// status is COMMAND's own.
constexpr int exit_cannot_execute = 126;
constexpr int exit_not_found = 127;

const char library_name[] = "libtarvel-sim.so";

/* An option's text in lines of at most 100 columns, indented under the option's column. */
void print_wrapped(const char *text) {
    // print_help has already filled 28 columns (two blanks and a 26-wide field) when it calls
    // this, and the first line adds one blank, so 29 columns stand before the text of the first
    // line as of the later ones. That leaves 71 for the text.
    constexpr int indent = 29;
    constexpr int width = 100 - indent;
    const char *p = text;
    bool first = true;
    while (*p != '\0') {
        int length = static_cast<int>(strlen(p));
        if (length > width) {
            length = width;
            // Steps back from the limit to a blank, looking at p[71] first, so that 71 characters
            // ending with a word stay whole. A single word longer than that brings length down to
            // 0 and is then cut at 71; without this the outer loop would not advance.
            while (length > 0 && p[length] != ' ') {
                --length;
            }
            if (length == 0) {
                length = width;
            }
        }
        printf("%*s%.*s\n", first ? 1 : indent, "", length, p);
        first = false;
        p += length;
        // Drops the blanks at the break, so that the next line starts with a word.
        while (*p == ' ') {
            ++p;
        }
    }
}

void print_help() {
    printf("usage: tarvel-sim [options] -- COMMAND [ARGS]\n"
           "\n"
           "Runs COMMAND with a simulated BME68x sensor on an emulated Linux i2c-dev bus: opens of the\n"
           "simulated device node, and the read, write, ioctl and close calls on it, reach the simulator\n"
           "instead of the kernel; every other file and call passes through untouched.\n"
           "\n"
           "options (each also read from the environment variable shown; the command line wins):\n");
    for (size_t i = 0; i < sim_option_count; ++i) {
        const sim_option_info &o = sim_option_table[i];
        char head[64];
        if (o.kind == SIM_OPTION_FLAG) {
            snprintf(head, sizeof head, "--%s", o.name);
        } else {
            snprintf(head, sizeof head, "--%s %s", o.name, o.metavar);
        }
        printf("  %-26s", head);
        print_wrapped(o.help);
        printf("  %-26s default %s; %s=%s\n", "", o.default_text, o.env, o.kind == SIM_OPTION_FLAG ? "1" : o.metavar);
    }
    printf("  %-26s %s\n", "-h, --help", "show this text and exit");
    printf("\n"
           "Messages: every read or write on the simulated node is one I2C message to the address chosen\n"
           "with I2C_SLAVE (0 before that, where no chip answers). A message to an address where no chip\n"
           "sits is NACKed with EREMOTEIO; I2C_SLAVE above 0x7f gives EINVAL. Each process started\n"
           "under the simulator, children too, has its own bus and chip, powered on at its first\n"
           "message. Copies of a simulated descriptor (dup, dup2, fcntl) are not simulated.\n"
           "\n"
           "Trace lines, each written as its event completes:\n"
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
           "\n"
           "Virtual clock: sleep, usleep, nanosleep and clock_nanosleep return at once and move the clock\n"
           "on, as do poll and select with no descriptor to watch; time, gettimeofday and clock_gettime\n"
           "(calendar and monotonic clocks) read it, and every read moves it on by 1 microsecond. Waits\n"
           "with a deadline or a timeout wait in real time no longer than is left to their deadline on the\n"
           "clock, which then moves on by the time they took: pthread_cond_timedwait and\n"
           "pthread_cond_clockwait, sem_timedwait and sem_clockwait, pthread_mutex_timedlock and\n"
           "pthread_mutex_clocklock, pthread_rwlock_timedrdlock, _timedwrlock, _clockrdlock and\n"
           "_clockwrlock, poll, ppoll, select, pselect, epoll_wait and epoll_pwait. Each process started\n"
           "under the simulator, children too, has its own clock, starting at INSTANT.\n"
           "\n"
           "Exit status: that of COMMAND; 2 for a bad option; 126 or 127 when COMMAND cannot be run.\n");
}

// Ends the launcher with exit_usage, so callers need no return after it. format is a printf format
// that may use up to two strings; arguments it does not use are ignored. It must come from the
// code, with user text passed only as a or b.
[[noreturn]] void usage_error(const char *format, const char *a, const char *b = "") {
    fprintf(stderr, "tarvel-sim: ");
    fprintf(stderr, format, a, b);
    fprintf(stderr, " (see tarvel-sim --help)\n");
    exit(exit_usage);
}

/* The preload library: next to the launcher (a build folder), or in ../lib/tarvel (an installation). */
bool find_library(char *path, size_t size) {
    // Writes the library's absolute path to path and returns true, or returns false if no layout
    // has a readable copy. path needs room for PATH_MAX bytes, because realpath may fill that much
    // before the length is compared with size.
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return false;
    }
    // readlink does not terminate what it writes, which is why one byte of the buffer was held
    // back above.
    self[n] = '\0';
    char *slash = strrchr(self, '/');
    if (slash == nullptr) {
        return false;
    }
    *slash = '\0';
    const char *const layouts[] = {"%s/%s", "%s/../lib/tarvel/%s"};
    // The first readable candidate wins, so a library beside the launcher goes before an installed
    // one. For a launcher in /opt/x/bin the second candidate is
    // /opt/x/bin/../lib/tarvel/libtarvel-sim.so, which realpath turns into
    // /opt/x/lib/tarvel/libtarvel-sim.so.
    for (const char *layout : layouts) {
        char candidate[PATH_MAX + 64];
        snprintf(candidate, sizeof candidate, layout, self, library_name);
        if (access(candidate, R_OK) == 0 && realpath(candidate, path) != nullptr && strlen(path) < size) {
            return true;
        }
    }
    return false;
}

// Tells whether library is a whole entry of a list separated by colons or blanks. With library
// /b/lib.so and list /b/lib.so.2:/b/lib.so, the hit at 0 is followed by a dot and does not count;
// the search goes on from 9, and the hit at 12 has a colon before it and the end after it.
bool preload_lists(const char *list, const char *library) {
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

// Puts the library into LD_PRELOAD and keeps what is there. A list that already has it is left as
// it is, so a launcher started under another one does not add it twice.
void set_preload(const char *library) {
    const char *existing = getenv("LD_PRELOAD");
    if (existing != nullptr && preload_lists(existing, library)) {
        return;
    }
    if (existing == nullptr || existing[0] == '\0') {
        setenv("LD_PRELOAD", library, 1);
        return;
    }
    // The 2 is for one colon and the terminator. That also covers the AddressSanitizer case with
    // its two colons, since the separator after the first entry is dropped from rest.
    size_t size = strlen(library) + strlen(existing) + 2;
    char *list = static_cast<char *>(malloc(size));
    if (list == nullptr) {
        perror("tarvel-sim: LD_PRELOAD");
        exit(exit_cannot_execute);
    }
    /* AddressSanitizer's runtime must stay first in the list (a sanitized build's tests preload it into
     * programs that are not built with it), so the simulator then goes right after it. */
    size_t first = strcspn(existing, ": ");
    // The search is limited to the first entry, so a slash in a later one is not found. For
    // /usr/lib/libasan.so.8:/x.so and library /b/lib.so, first_name starts at libasan.so.8, and
    // the list becomes /usr/lib/libasan.so.8:/b/lib.so:/x.so.
    const char *slash = static_cast<const char *>(memrchr(existing, '/', first));
    const char *first_name = slash != nullptr ? slash + 1 : existing;
    if (strncmp(first_name, "libasan.so", strlen("libasan.so")) == 0) {
        const char *rest = existing[first] != '\0' ? existing + first + 1 : "";
        snprintf(list, size, "%.*s:%s%s%s", static_cast<int>(first), existing, library, rest[0] ? ":" : "", rest);
    } else {
        snprintf(list, size, "%s:%s", library, existing);
    }
    setenv("LD_PRELOAD", list, 1);
    free(list);
}

#ifdef TARVEL_SIM_SANITIZED_PROGRAMS
/* In a sanitizer build the project's programs check that the sanitizer runtime is the first library
 * loaded; the preload library, built without sanitizers and interposing no allocator, comes before it. */
void allow_preload_before_sanitizer() {
    // Settings already in the variable are kept, and this one is added after a colon:
    // detect_leaks=0 becomes detect_leaks=0:verify_asan_link_order=0.
    const char *existing = getenv("ASAN_OPTIONS");
    char options[1024];
    snprintf(options, sizeof options, "%s%sverify_asan_link_order=0", existing != nullptr ? existing : "",
             existing != nullptr && existing[0] != '\0' ? ":" : "");
    setenv("ASAN_OPTIONS", options, 1);
}
#endif

/* The trace starts empty; the processes under the simulator append to it, children included. */
void create_trace(const char *path, char *absolute) {
    // Exits with exit_usage if the file cannot be created, so a bad path shows up before COMMAND
    // runs. The file's old contents are gone after this call.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "tarvel-sim: --trace: cannot create '%s': %s\n", path, strerror(errno));
        exit(exit_usage);
    }
    close(fd);
    // The path is made absolute because COMMAND or its children may change directory before they
    // open the trace. realpath needs an existing file, so it comes after the open. If it fails,
    // the path is handed on as given.
    if (realpath(path, absolute) == nullptr) {
        snprintf(absolute, PATH_MAX, "%s", path);
    }
}

}  // namespace

// Takes the options from the environment and then from the command line, finds the library,
// empties the trace, exports the settings and replaces itself with COMMAND. The trace is touched
// only once the options and the library have been found good, so a usage error leaves an existing
// one alone.
int main(int argc, char **argv) {
    sim_options options;
    const char *values[sim_option_count] = {};
    char reason[512];
    if (sim_options_from_env(&options, reason, sizeof reason) != 0) {
        fprintf(stderr, "tarvel-sim: %s\n", reason);
        return exit_usage;
    }
    // One entry for each row of the option table, at the same index. The command line overwrites
    // entries below, and an option given nowhere stays null, so its variable is not set.
    for (size_t i = 0; i < sim_option_count; ++i) {
        values[i] = getenv(sim_option_table[i].env);
    }

    // argc stands for no command. A closing -- with nothing after it gives the same value, so one
    // test after the loop covers both.
    int command = argc;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (strcmp(arg, "--") == 0) {
            command = i + 1;
            break;
        }
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            print_help();
            return 0;
        }
        // The first word without a leading dash is the command, and the words after it are left
        // for it to read, even if they look like options.
        if (arg[0] != '-') {
            command = i;
            break;
        }
        if (arg[1] != '-') {
            usage_error("unknown option '%s'", arg);
        }
        char name[64];
        const char *equals = strchr(arg, '=');
        // Both leading dashes are known to be there, so an equals sign is at index 2 or later and
        // the subtraction cannot go below 0. The first one splits the word: --trace=a=b has it at
        // 7, which gives a name of 5 characters and the value a=b.
        size_t name_length = equals != nullptr ? static_cast<size_t>(equals - arg - 2) : strlen(arg + 2);
        if (name_length >= sizeof name) {
            usage_error("unknown option '%s'", arg);
        }
        memcpy(name, arg + 2, name_length);
        name[name_length] = '\0';
        const sim_option_info *option = sim_option_find(name);
        if (option == nullptr) {
            usage_error("unknown option '--%s'", name);
        }
        const char *value;
        if (option->kind == SIM_OPTION_FLAG) {
            if (equals != nullptr) {
                usage_error("--%s takes no value", name);
            }
            value = "1";
        } else if (equals != nullptr) {
            // An empty value, as in --trace=, is passed on like any other.
            value = equals + 1;
        } else if (i + 1 < argc && strcmp(argv[i + 1], "--") != 0) {
            // The next word is taken as the value even if it starts with a dash. Only -- is
            // refused, so that --trace -- COMMAND is reported as a missing value.
            value = argv[++i];
        } else {
            usage_error("--%s needs a value (%s)", name, option->metavar);
        }
        if (sim_option_set(&options, option, value, reason, sizeof reason) != 0) {
            fprintf(stderr, "tarvel-sim: --%s: %s\n", name, reason);
            return exit_usage;
        }
        // option must point into sim_option_table for this index to hold. When an option is
        // repeated, the last value stays.
        values[option - sim_option_table] = value;
    }
    if (command >= argc) {
        usage_error("no command given%s%s", "", "");
    }

    char library[PATH_MAX];
    if (!find_library(library, sizeof library)) {
        fprintf(stderr, "tarvel-sim: cannot find %s next to the launcher or in ../lib/tarvel beside it\n",
                library_name);
        return exit_not_found;
    }
    // This looks at the path after links are resolved, as that is what goes into the list;
    // preload_lists and the loader both split at these characters.
    if (strpbrk(library, ": ") != nullptr) {
        fprintf(stderr, "tarvel-sim: the path of %s (%s) has a colon or blank, which LD_PRELOAD cannot carry\n",
                library_name, library);
        return exit_cannot_execute;
    }
    char trace[PATH_MAX];
    if (options.trace[0] != '\0') {
        create_trace(options.trace, trace);
        // trace must stay in scope until the loop below has exported it, since values holds only a
        // pointer. The lookup is used without a null test, so the table must keep an option of
        // this name.
        values[sim_option_find("trace") - sim_option_table] = trace;
    }
    for (size_t i = 0; i < sim_option_count; ++i) {
        if (values[i] != nullptr) {
            setenv(sim_option_table[i].env, values[i], 1);
        }
    }
    set_preload(library);
#ifdef TARVEL_SIM_SANITIZED_PROGRAMS
    allow_preload_before_sanitizer();
#endif

    execvp(argv[command], argv + command);
    // execvp returns only on failure. errno is saved first because fprintf may change it, and it
    // still has to choose the exit status.
    int error = errno;
    fprintf(stderr, "tarvel-sim: cannot run '%s': %s\n", argv[command], strerror(error));
    return error == ENOENT ? exit_not_found : exit_cannot_execute;
}
