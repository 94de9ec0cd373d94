#include "launcher/run_keeper.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/* Closes every descriptor but keep, so that the keeper holds no pipe that the command's parent waits on
 * to see the end of. */
void close_all_but(int keep_a, int keep_b)
{
    int low = keep_a < keep_b ? keep_a : keep_b;
    int high = keep_a < keep_b ? keep_b : keep_a;
    if (low > 0) {
        close_range(0, static_cast<unsigned>(low) - 1, 0);
    }
    if (high > low + 1) {
        close_range(static_cast<unsigned>(low) + 1, static_cast<unsigned>(high) - 1, 0);
    }
    close_range(static_cast<unsigned>(high) + 1, ~0u, 0);
}

/* Waits for the process behind pidfd to end. Without pidfd_open (kernels before 5.3) it looks once a
 * second whether pid is still there. */
[[noreturn]] void keep(int file, int pidfd, pid_t pid)
{
    setsid();
    prctl(PR_SET_NAME, "tarvel-sim-run");
    close_all_but(file, pidfd);
    if (pidfd >= 0) {
        struct pollfd watch = {pidfd, POLLIN, 0};
        while (poll(&watch, 1, -1) < 0 && errno == EINTR) {
        }
    } else {
        while (kill(pid, 0) == 0 || errno == EPERM) {
            sleep(1);
        }
    }
    _exit(0);
}

}  // namespace

int sim_run_keeper_start(int file, char *path, size_t path_size, char *err, size_t err_size)
{
    const pid_t self = getpid();
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, self, 0));
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        snprintf(err, err_size, "cannot start the run's keeper: %s", strerror(errno));
        return -1;
    }
    /* Twice forked, so that the keeper is no child of the command, which might wait for all its
     * children; the middle one tells the keeper's process id. */
    pid_t middle = fork();
    if (middle == 0) {
        pid_t keeper = fork();
        if (keeper == 0) {
            keep(file, pidfd, self);
        }
        (void)!write(pipe_fds[1], &keeper, sizeof keeper);
        _exit(0);
    }
    close(pipe_fds[1]);
    pid_t keeper = -1;
    ssize_t n = middle > 0 ? read(pipe_fds[0], &keeper, sizeof keeper) : -1;
    close(pipe_fds[0]);
    if (middle > 0) {
        while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
    if (n != static_cast<ssize_t>(sizeof keeper) || keeper <= 0) {
        snprintf(err, err_size, "cannot start the run's keeper: %s", strerror(errno));
        close(file);
        return -1;
    }
    snprintf(path, path_size, "/proc/%d/fd/%d", static_cast<int>(keeper), file);
    /* The launcher's own descriptor closes as the command is executed; the keeper's holds the file. */
    return 0;
}
