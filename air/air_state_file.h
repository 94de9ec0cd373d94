/* The learned state of one sensor and heater profile in a file of the state folder, shared by every
 * program that reads that sensor: each reads the file, merges it into its own and writes the merged
 * state back, one at a time under a lock on the folder, and the file is written at most once per ten
 * minutes of reading time whatever the number of programs.
 *
 * The functions return what they found and give a line for the program's user in the caller's buffer
 * (empty when there is nothing to say; message may be null), and keep the last line in the record; they
 * never print, and open, write or remove no other file of the folder than the state file and its ".tmp". */
#ifndef TARVEL_AIR_AIR_STATE_FILE_H_
#define TARVEL_AIR_AIR_STATE_FILE_H_

#include <stddef.h>
#include <stdint.h>

#include "air_estimate.h"

constexpr size_t tarvel_air_state_path_size = 4096;  /* PATH_MAX, with the terminating NUL */
constexpr size_t tarvel_air_state_name_size = 256;   /* NAME_MAX, with the terminating NUL */
constexpr size_t tarvel_air_state_message_size = 2 * tarvel_air_state_path_size + 256;

/* Larger files are refused unread: the largest state file this writes is a few kilobytes. */
constexpr size_t tarvel_air_state_max_bytes = 64 * 1024;

/* A program syncs after this much reading time since its last sync... */
constexpr double tarvel_air_sync_interval_s = 60;
/* ...and the file is written again once the state in it was saved this much reading time before. */
constexpr double tarvel_air_write_interval_s = 600;

/* What reading the file found. */
enum tarvel_air_state_found : uint8_t {
    tarvel_air_state_valid,          /* this sensor's and profile's state, merged */
    tarvel_air_state_no_folder,      /* the folder could not be made or opened: in memory only */
    tarvel_air_state_missing,        /* no file yet */
    tarvel_air_state_not_regular,    /* a folder, FIFO, symlink or other at the name: never written over */
    tarvel_air_state_unreadable,     /* opening or reading it failed */
    tarvel_air_state_too_large,      /* more than tarvel_air_state_max_bytes */
    tarvel_air_state_damaged,        /* truncated, or a line or number that does not parse or is out of range */
    tarvel_air_state_other_version,  /* another version of the format */
    tarvel_air_state_other_sensor,   /* another device or address */
    tarvel_air_state_other_settings, /* another heater profile or humidity slope */
};

/* What a sync did. */
enum tarvel_air_sync_outcome : uint8_t {
    tarvel_air_sync_merged,       /* the file read (and merged where valid), not due to be written */
    tarvel_air_sync_written,      /* the merged state written */
    tarvel_air_sync_busy,         /* another program held the lock: nothing done, tried again next time */
    tarvel_air_sync_kept,         /* not written: something other than a regular file at the name, or no
                                     reading time yet */
    tarvel_air_sync_write_failed, /* the write failed: the state is kept in memory */
    tarvel_air_sync_no_folder,    /* no state folder: in memory only */
};

/* One program's link to its sensor's state file: zeroed, or set up by tarvel_air_state_open. It serves one
 * thread at a time. */
struct tarvel_air_state_file {
    /* A zeroed record has no folder, and every call on it works in memory only and closes nothing. */
    bool has_folder;
    int folder; /* the state folder (O_RDONLY | O_DIRECTORY | O_CLOEXEC) while has_folder */
    char path[tarvel_air_state_path_size]; /* folder/name, as the lines name it */
    char name[tarvel_air_state_name_size]; /* the file's name in the folder */
    char device[tarvel_air_state_path_size];
    unsigned address;
    tarvel_air_settings settings;
    double last_sync_s; /* reading time of the last sync; NaN until the first reading after the load */
    bool write_failing; /* the line of a failed write was given, and no write has succeeded since */
    uint32_t messages;  /* lines given so far, so that a line given again is told from the last one */
    char message[tarvel_air_state_message_size]; /* the last line given, empty before any */
};

/* The file's name for a sensor and profile, e.g. "air-quality_dev_i2c-1_0x77_300C_100ms.state": in the
 * device "/" becomes "_", "_" becomes "%5f" and every other byte outside A-Za-z0-9.- becomes "%xx".
 * False when the name, with room for ".tmp", does not fit size or tarvel_air_state_name_size. */
bool tarvel_air_state_name(const char *device, unsigned address, const tarvel_air_settings *settings, char *name,
                           size_t size);

/* Sets up *file for the sensor at address on device with the given settings in folder, which is made
 * (0700, with its missing parents) when it does not exist. False, with a line in message, when it cannot
 * be made or opened, or the name does not fit; then *file works in memory only. */
bool tarvel_air_state_open(tarvel_air_state_file *file, const char *folder, const char *device, unsigned address,
                           const tarvel_air_settings *settings, char *message, size_t size);

/* Reads the file at a program's start and merges a valid state into air->learned. Takes no lock: a
 * reader always sees a whole file, as writers rename theirs into place. Anything but a valid state gives
 * one line ("PATH: no state yet; a fresh burn-in begins", ...) and leaves air as it was. */
tarvel_air_state_found tarvel_air_state_load(tarvel_air_state_file *file, tarvel_air *air, char *message, size_t size);

/* Whether a sync is due at reading time time_s: tarvel_air_sync_interval_s since the last sync (before
 * or after it, where the clock went back). The first reading after the load counts as a sync. */
bool tarvel_air_state_due(tarvel_air_state_file *file, double time_s);

/* Under the folder's lock, reads the file, merges a valid state into air->learned and writes the merged
 * state when force, when the file was not a valid state, or when its state was saved
 * tarvel_air_write_interval_s or more from time_s, the reading time now (the last reading's). With time_s
 * NaN (no reading yet) it never writes, nor over something at the name that is not a regular file. A
 * failed write gives one line until a write succeeds again. */
tarvel_air_sync_outcome tarvel_air_sync(tarvel_air_state_file *file, tarvel_air *air, double time_s, bool force,
                                        char *message, size_t size);

/* Lets the folder go. Sync with force first to keep what was learned since the last write. */
void tarvel_air_state_close(tarvel_air_state_file *file);

#endif
