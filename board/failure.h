/* What a failed step of a bus sequence hands back: the step's name, as the messages name it, and its
 * cause. The layers below the front ends return it and end no process; the front ends print its text
 * (zelk_failure_text) and end the process, or raise it. */
#ifndef TARVEL_BOARD_FAILURE_H_
#define TARVEL_BOARD_FAILURE_H_

#include <stddef.h>
#include <stdint.h>

enum zelk_cause : uint8_t {
    zelk_cause_none,         /* success */
    zelk_cause_errno,        /* error is the errno of the call that failed */
    zelk_cause_not_sleeping, /* the chip never came back to sleep mode (no transfer failed) */
    zelk_cause_wrong_chip,   /* chip_id is not a BME68x's */
    zelk_cause_no_new_data,  /* the measurement was not ready in time */
    zelk_cause_not_set_up,   /* the sensor library was handed no transport */
    zelk_cause_library,      /* rslt is another result of the sensor library */
    zelk_cause_lock_reopen,  /* the node could not be opened again for the lock: error */
    zelk_cause_lock,         /* the lock could not be taken: error */
    zelk_cause_lock_timeout, /* no turn within timeout_s: the holder kept the sensor all that time */
    zelk_cause_interrupted,  /* the wait for a turn gave way to a signal the program acts on */
};

struct zelk_failure {
    const char *step;   /* null on success */
    zelk_cause cause;
    int error;          /* the errno, for the causes that have one (EINTR, ETIMEDOUT for the lock's) */
    int8_t rslt;        /* the sensor library's result, where it gave one */
    uint8_t chip_id;    /* zelk_cause_wrong_chip */
    uint32_t timeout_s; /* zelk_cause_lock_timeout */
    const char *path;   /* the node, for the causes of the lock and the node */
    unsigned long address;

    bool ok() const { return step == nullptr; }
};

constexpr zelk_failure zelk_ok = {};

zelk_failure zelk_fail_errno(const char *step, int error);

/* The line a front end prints for failure, without its line end, as perror would print it where the cause
 * is an errno: "step: text". Truncated to fit size, which 2 * PATH_MAX always holds. */
void zelk_failure_text(const zelk_failure *failure, char *text, size_t size);

#endif
