#include "air_state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "state_text.h"

namespace {

/* Another program holds the lock for the few milliseconds of a read and a write: a few tries over about
 * 50 ms, then this sync gives way and the next one tries again. */
constexpr int lock_tries = 5;
constexpr long lock_pause_ns = 10 * 1000 * 1000;

struct found_state {
    tarvel_air_state_found found;
    int error;
    int64_t version;
    tarvel_air_state_contents contents;
};

void clear(char *message, size_t size)
{
    if (message && size > 0) {
        message[0] = '\0';
    }
}

__attribute__((format(printf, 4, 5))) void say(tarvel_air_state_file *file, char *message, size_t size,
                                               const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(file->message, sizeof file->message, format, args);
    va_end(args);
    file->messages++;
    if (message && size > 0) {
        snprintf(message, size, "%s", file->message);
    }
}

void say_found(tarvel_air_state_file *file, const found_state *state, char *message, size_t size)
{
    const char *path = file->path;
    switch (state->found) {
    case tarvel_air_state_valid:
    case tarvel_air_state_no_folder:
        break;
    case tarvel_air_state_missing:
        say(file, message, size, "%s: no state yet; a fresh burn-in begins", path);
        break;
    case tarvel_air_state_not_regular:
        say(file, message, size, "%s: not a regular file; a fresh burn-in begins, and it is left as it is", path);
        break;
    case tarvel_air_state_unreadable:
        say(file, message, size, "%s: %s; a fresh burn-in begins", path, strerror(state->error));
        break;
    case tarvel_air_state_too_large:
        say(file, message, size, "%s: too large for a state file; a fresh burn-in begins", path);
        break;
    case tarvel_air_state_damaged:
        say(file, message, size, "%s: truncated or damaged; a fresh burn-in begins", path);
        break;
    case tarvel_air_state_other_version:
        say(file, message, size, "%s: written by another version (%" PRId64 "); a fresh burn-in begins", path,
            state->version);
        break;
    case tarvel_air_state_other_sensor: {
        /* The file's device may hold any byte: the line shows it escaped, as the file does. */
        char device[3 * tarvel_air_state_path_size];
        if (!tarvel_air_state_escape_device(state->contents.device, device, sizeof device)) {
            device[0] = '\0';
        }
        say(file, message, size, "%s: the state of another sensor (%s at 0x%02x); a fresh burn-in begins", path, device,
            state->contents.address);
        break;
    }
    case tarvel_air_state_other_settings:
        say(file, message, size, "%s: made with other settings; a fresh burn-in begins", path);
        break;
    }
}

void check_identity(const tarvel_air_state_file *file, found_state *state)
{
    const tarvel_air_state_contents *c = &state->contents;
    if (strcmp(c->device, file->device) != 0 || c->address != file->address) {
        state->found = tarvel_air_state_other_sensor;
    } else if (c->heater_temperature_c != file->settings.heater_temperature_c ||
               c->heater_duration_ms != file->settings.heater_duration_ms ||
               c->humidity_slope != file->settings.humidity_slope) {
        state->found = tarvel_air_state_other_settings;
    }
}

void found(found_state *state, tarvel_air_state_found what, int error)
{
    state->found = what;
    state->error = error;
}

/* Looks before it opens, so that a FIFO's writer is never woken and a device never opened; the open
 * then refuses a symlink put there since, and the descriptor's own fstat anything else. */
void read_state(const tarvel_air_state_file *file, found_state *state)
{
    struct stat st;
    if (fstatat(file->folder, file->name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        found(state, errno == ENOENT ? tarvel_air_state_missing : tarvel_air_state_unreadable, errno);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        found(state, tarvel_air_state_not_regular, 0);
        return;
    }
    int fd = openat(file->folder, file->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int error = errno;
        found(state,
              error == ENOENT  ? tarvel_air_state_missing
              : error == ELOOP ? tarvel_air_state_not_regular
                               : tarvel_air_state_unreadable,
              error);
        return;
    }
    tarvel_air_state_found refused = tarvel_air_state_valid;
    int error = 0;
    if (fstat(fd, &st) != 0) {
        refused = tarvel_air_state_unreadable;
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        refused = tarvel_air_state_not_regular;
    } else if (st.st_size > static_cast<off_t>(tarvel_air_state_max_bytes)) {
        refused = tarvel_air_state_too_large;
    }
    if (refused != tarvel_air_state_valid) {
        close(fd);
        found(state, refused, error);
        return;
    }
    /* One byte more than a state file may have: a file that grew since the fstat is too large as well. */
    char text[tarvel_air_state_max_bytes + 1];
    size_t length = 0;
    while (length < sizeof text) {
        ssize_t n = read(fd, text + length, sizeof text - length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int error = errno;
            close(fd);
            found(state, tarvel_air_state_unreadable, error);
            return;
        }
        if (n == 0) {
            break;
        }
        length += static_cast<size_t>(n);
    }
    close(fd);
    if (length > tarvel_air_state_max_bytes) {
        found(state, tarvel_air_state_too_large, 0);
        return;
    }
    tarvel_air_state_found parsed = tarvel_air_state_parse(text, length, &state->contents, &state->version);
    found(state, parsed, errno);
    if (state->found == tarvel_air_state_valid) {
        check_identity(file, state);
    }
}

int write_all(int fd, const char *text, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

/* The whole state into NAME.tmp, then renamed onto NAME, so that a reader sees the old file or the new
 * one and never a part; a crash leaves at most the .tmp, which the next write takes again. Returns 0 or
 * the errno of the step that failed. */
int write_state(const tarvel_air_state_file *file, const tarvel_air_learned *learned, double time_s)
{
    tarvel_air_state_contents contents;
    snprintf(contents.device, sizeof contents.device, "%s", file->device);
    contents.address = file->address;
    contents.heater_temperature_c = file->settings.heater_temperature_c;
    contents.heater_duration_ms = file->settings.heater_duration_ms;
    contents.humidity_slope = file->settings.humidity_slope;
    contents.saved_s = time_s;
    contents.learned = *learned;
    char text[tarvel_air_state_max_bytes];
    size_t length = tarvel_air_state_format(&contents, text, sizeof text);
    if (length == 0) {
        return errno;
    }

    char tmp[sizeof file->name + sizeof ".tmp"];
    snprintf(tmp, sizeof tmp, "%s.tmp", file->name);
    /* No O_TRUNC before the fstat: a .tmp that is a hard link of another file must not empty that file. */
    int fd = openat(file->folder, tmp, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        return errno;
    }
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EEXIST;
    } else if (st.st_nlink > 1) {
        error = EMLINK;
    }
    bool ours = error == 0;
    /* One left by a crash may have been made with other permissions. */
    if (!error && (fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0)) {
        error = errno;
    }
    if (!error) {
        error = write_all(fd, text, length);
    }
    if (!error && fsync(fd) != 0) {
        error = errno;
    }
    if (close(fd) != 0 && !error) {
        error = errno;
    }
    if (!error && renameat(file->folder, tmp, file->folder, file->name) != 0) {
        error = errno;
    }
    if (error) {
        if (ours) {
            unlinkat(file->folder, tmp, 0);
        }
        return error;
    }
    /* The rename itself is on the disk only once the folder is; a file system that keeps no folder
     * buffers says EINVAL. */
    if (fsync(file->folder) != 0 && errno != EINVAL) {
        return errno;
    }
    return 0;
}

/* A descriptor of the folder of this sync's own, locked; -1 with EWOULDBLOCK when another program holds
 * the lock. flock belongs to the open file description, which a forked child would share with its
 * parent if the record's descriptor were locked, and each would take the other's lock for its own. */
int lock_folder(const tarvel_air_state_file *file)
{
    int fd = openat(file->folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    for (int i = 1;; i++) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return fd;
        }
        int error = errno;
        if (error != EWOULDBLOCK || i == lock_tries) {
            close(fd);
            errno = error;
            return -1;
        }
        struct timespec pause = {0, lock_pause_ns};
        nanosleep(&pause, nullptr);
    }
}

tarvel_air_sync_outcome write_failed(tarvel_air_state_file *file, int error, char *message, size_t size)
{
    if (!file->write_failing) {
        say(file, message, size, "%s: cannot be written (%s); the state is kept in memory", file->path,
            strerror(error));
        file->write_failing = true;
    }
    return tarvel_air_sync_write_failed;
}

/* The folder, made with its missing parents, 0700 as a user's state folder is. */
int open_folder(const char *folder)
{
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) {
        return fd;
    }
    char path[tarvel_air_state_path_size];
    if (snprintf(path, sizeof path, "%s", folder) >= static_cast<int>(sizeof path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (char *slash = path[0] ? strchr(path + 1, '/') : nullptr; slash; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        if (mkdir(path, 0700) != 0 && errno != EEXIST) {
            return -1;
        }
        *slash = '/';
    }
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    return open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

bool tarvel_air_state_open(tarvel_air_state_file *file, const char *folder, const char *device, unsigned address,
                           const tarvel_air_settings *settings, char *message, size_t size)
{
    clear(message, size);
    file->has_folder = false;
    file->folder = -1;
    file->path[0] = '\0';
    file->name[0] = '\0';
    file->address = address;
    file->settings = *settings;
    file->last_sync_s = NAN;
    file->write_failing = false;
    file->messages = 0;
    file->message[0] = '\0';

    /* The lines name the file as the folder was given, without the slashes that end it. */
    size_t folder_length = strlen(folder);
    while (folder_length > 1 && folder[folder_length - 1] == '/') {
        folder_length--;
    }
    const char *separator = folder_length == 1 && folder[0] == '/' ? "" : "/";
    int error = 0;
    if (snprintf(file->device, sizeof file->device, "%s", device) >= static_cast<int>(sizeof file->device) ||
        !tarvel_air_state_name(device, address, settings, file->name, sizeof file->name) ||
        snprintf(file->path, sizeof file->path, "%.*s%s%s", static_cast<int>(folder_length), folder, separator,
                 file->name) >= static_cast<int>(sizeof file->path)) {
        error = ENAMETOOLONG;
    } else {
        file->folder = open_folder(folder);
        error = errno;
    }
    if (file->folder < 0) {
        say(file, message, size, "%s: %s; a fresh burn-in begins, and the state is kept in memory", folder,
            strerror(error));
        return false;
    }
    file->has_folder = true;
    return true;
}

tarvel_air_state_found tarvel_air_state_load(tarvel_air_state_file *file, tarvel_air *air, char *message, size_t size)
{
    clear(message, size);
    if (!file->has_folder) {
        return tarvel_air_state_no_folder;
    }
    found_state state;
    read_state(file, &state);
    if (state.found == tarvel_air_state_valid) {
        tarvel_air_merge(&air->learned, &state.contents.learned);
        return state.found;
    }
    say_found(file, &state, message, size);
    /* Its line has said that the thing at the name stays; the syncs need not say it again. */
    if (state.found == tarvel_air_state_not_regular) {
        file->write_failing = true;
    }
    return state.found;
}

bool tarvel_air_state_due(tarvel_air_state_file *file, double time_s)
{
    if (!file->has_folder || !isfinite(time_s)) {
        return false;
    }
    if (isnan(file->last_sync_s)) {
        file->last_sync_s = time_s;
        return false;
    }
    return !(fabs(time_s - file->last_sync_s) < tarvel_air_sync_interval_s);
}

tarvel_air_sync_outcome tarvel_air_sync(tarvel_air_state_file *file, tarvel_air *air, double time_s, bool force,
                                        char *message, size_t size)
{
    clear(message, size);
    if (!file->has_folder) {
        return tarvel_air_sync_no_folder;
    }
    if (isfinite(time_s)) {
        file->last_sync_s = time_s;
    }
    int lock = lock_folder(file);
    if (lock < 0) {
        return errno == EWOULDBLOCK ? tarvel_air_sync_busy : write_failed(file, errno, message, size);
    }
    found_state state;
    read_state(file, &state);
    if (state.found == tarvel_air_state_valid) {
        tarvel_air_merge(&air->learned, &state.contents.learned);
    }

    tarvel_air_sync_outcome outcome = tarvel_air_sync_merged;
    if (!isfinite(time_s)) {
        outcome = tarvel_air_sync_kept;
    } else if (state.found == tarvel_air_state_not_regular) {
        outcome = tarvel_air_sync_kept;
        if (!file->write_failing) {
            say(file, message, size, "%s: not a regular file; the state is kept in memory, and it is left as it is",
                file->path);
            file->write_failing = true;
        }
    } else if (force || state.found != tarvel_air_state_valid ||
               !(fabs(time_s - state.contents.saved_s) < tarvel_air_write_interval_s)) {
        int error = write_state(file, &air->learned, time_s);
        if (error == 0) {
            file->write_failing = false;
            outcome = tarvel_air_sync_written;
        } else {
            outcome = write_failed(file, error, message, size);
        }
    }
    close(lock);
    return outcome;
}

void tarvel_air_state_close(tarvel_air_state_file *file)
{
    if (file->has_folder) {
        close(file->folder);
    }
    file->has_folder = false;
    file->folder = -1;
}
