/* The calls that go to the kernel themselves while the real-call table is being filled give what the C
 * library's own give. */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "sys/kernel_calls.h"
#include "sys/real_calls.h"

namespace {

// The table under test. Calls through k take the table's entries, while unqualified calls such as
// fstat() go to the C library and serve for comparison.
const sim_real_calls &k = sim_kernel_calls;

struct pipe_ends {
    int read;
    int write;
};

// pipe() puts the read end in fds[0] and the write end in fds[1]. The caller closes both.
pipe_ends make_pipe()
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    return {fds[0], fds[1]};
}

// An absolute deadline ms from now on the given clock. The nanoseconds are carried into the
// seconds, since a tv_nsec of 1000000000 or more is refused as invalid: 980 ms past the second
// plus 30 ms becomes one second more and 10 ms. The longest wait used here, 1000 ms, keeps the sum
// below 2000000000, which fits even a 32-bit long.
struct timespec in_ms(clockid_t clock, long ms)
{
    struct timespec t;
    clock_gettime(clock, &t);
    t.tv_nsec += ms * 1000000;
    t.tv_sec += t.tv_nsec / 1000000000;
    t.tv_nsec %= 1000000000;
    return t;
}

TEST(sim_kernel_calls, offsets_vectors_sizes_locks_and_maps_act_as_the_c_library_makes_them)
{
    char path[] = "/tmp/tarvel-kernel-calls-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the file alive, and it vanishes with the last use even if an
    // assertion ends the test early.
    unlink(path);
    // Writing at offset 2 leaves a hole of two zero bytes, so the file is 8 bytes long and offset
    // 3 holds 'b'. Positional calls leave the file offset alone.
    EXPECT_EQ(k.pwrite64(fd, "abcdef", 6, 2), 6);
    char text[8] = {};
    EXPECT_EQ(k.pread(fd, text, 3, 3), 3);
    EXPECT_STREQ(text, "bcd");
    EXPECT_EQ(k.lseek64(fd, 0, SEEK_END), 8);
    EXPECT_EQ(k.lseek(fd, 1, SEEK_SET), 1);
    char first[2] = {}, second[3] = {};
    struct iovec parts[] = {{first, 1}, {second, 2}};
    EXPECT_EQ(k.readv(fd, parts, 2), 3);
    // From offset 1 come one zero byte, then "ab". The expected string needs its length, as it
    // begins with a NUL.
    EXPECT_EQ(std::string(first, 1) + std::string(second, 2), std::string("\0ab", 3));
    // 1 + 3 bytes read: readv moves the offset, unlike the positional calls.
    EXPECT_EQ(k.lseek64(fd, 0, SEEK_CUR), 4);
    struct iovec out[] = {{const_cast<char *>("xy"), 2}};
    // Offset 0 is a real position here; pwritev2 takes -1 to mean the current file offset.
    ssize_t written = k.pwritev64v2(fd, out, 1, 0, 0);
    /* Debian 12's qemu-user (7.2) has no pwritev2: under it the C library's call fails the same way. */
    if (written == -1 && errno == ENOSYS) {
        written = k.pwritev64(fd, out, 1, 0);
    }
    EXPECT_EQ(written, 2);
    EXPECT_EQ(k.preadv(fd, parts, 1, 1), 1);
    EXPECT_EQ(first[0], 'y');
    EXPECT_EQ(k.pread64(fd, text, 1, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(k.ftruncate64(fd, 3), 0);
    EXPECT_EQ(k.lseek64(fd, 0, SEEK_END), 3);
    // With mode 0 the allocation also extends the file, from 3 to 4096 bytes; the next call takes
    // it to 8192.
    EXPECT_EQ(k.fallocate(fd, 0, 0, 4096), 0);
    EXPECT_EQ(k.posix_fallocate64(fd, 0, 8192), 0);
    EXPECT_EQ(k.lseek(fd, 0, SEEK_END), 8192);
    EXPECT_EQ(k.lockf64(fd, F_TLOCK, 0), 0);
    // F_TEST gives 0 although the lock is held, because a process's own record locks do not
    // conflict with it.
    EXPECT_EQ(k.lockf(fd, F_TEST, 0), 0);
    EXPECT_EQ(k.lockf(fd, F_ULOCK, 0), 0);
    void *mapped = k.mmap64(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    EXPECT_EQ(static_cast<const char *>(mapped)[0], 'x');
    munmap(mapped, 4096);
    // An offset of 1 is not a multiple of the page size, so the mapping is refused.
    EXPECT_EQ(k.mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 1), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    int null = open("/dev/null", O_RDWR);
    // posix_fallocate returns the error number itself, whereas ftruncate below returns -1 and sets
    // errno.
    EXPECT_EQ(k.posix_fallocate(null, 0, 1), ENODEV);
    EXPECT_EQ(k.ftruncate(null, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    close(null);
    close(fd);
}

TEST(sim_kernel_calls, files_open_read_write_and_show_as_the_c_library_shows_them)
{
    char path[] = "/tmp/tarvel-kernel-calls-XXXXXX";
    int made = mkstemp(path);
    ASSERT_GE(made, 0);
    close(made);
    int fd = k.open(path, O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(k.write(fd, "reading", 7), 7);
    EXPECT_EQ(k.close(fd), 0);
    fd = k.openat64(AT_FDCWD, path, O_RDONLY);
    ASSERT_GE(fd, 0);
    char text[16] = {};
    EXPECT_EQ(k.read(fd, text, sizeof text), 7);
    EXPECT_STREQ(text, "reading");
    // Both structures describe the same open file, so matching fields show that the kernel's data
    // lands where the C library's struct stat expects it.
    struct stat ours, theirs;
    ASSERT_EQ(k.fstat(fd, &ours), 0);
    ASSERT_EQ(fstat(fd, &theirs), 0);
    EXPECT_EQ(ours.st_ino, theirs.st_ino);
    EXPECT_EQ(ours.st_size, 7);
    EXPECT_EQ(ours.st_mode, theirs.st_mode);
    EXPECT_EQ(ours.st_mtim.tv_sec, theirs.st_mtim.tv_sec);
    struct stat64 wide;
    ASSERT_EQ(k.fstatat64(AT_FDCWD, path, &wide, 0), 0);
    EXPECT_EQ(wide.st_ino, theirs.st_ino);
    EXPECT_EQ(k.fcntl(fd, F_GETFL), fcntl(fd, F_GETFL));
    k.close(fd);
    // O_CREAT brings the optional mode argument into play; O_EXCL makes the call fail because the
    // file still exists.
    EXPECT_EQ(k.open(path, O_RDONLY | O_CREAT | O_EXCL, 0600), -1);
    EXPECT_EQ(errno, EEXIST);
    unlink(path);
    errno = 0;
    EXPECT_EQ(k.fstatat(AT_FDCWD, path, &ours, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(sim_kernel_calls, dup2_onto_itself_checks_the_descriptor)
{
    pipe_ends p = make_pipe();
    // Equal descriptors are a case of their own: dup2 returns the descriptor if it is open, while
    // the dup3 system call refuses the pair with EINVAL. Once closed, the same call must give
    // EBADF.
    EXPECT_EQ(k.dup2(p.read, p.read), p.read);
    int copy = k.dup2(p.read, 100);
    EXPECT_EQ(copy, 100);
    k.close(copy);
    k.close(p.read);
    EXPECT_EQ(k.dup2(p.read, p.read), -1);
    EXPECT_EQ(errno, EBADF);
    k.close(p.write);
}

TEST(sim_kernel_calls, the_clock_is_the_c_librarys)
{
    struct timespec ours, theirs;
    ASSERT_EQ(k.clock_gettime(CLOCK_REALTIME, &ours), 0);
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &theirs), 0);
    // The two clocks are read one after the other, so a second may turn over in between.
    EXPECT_LE(theirs.tv_sec - ours.tv_sec, 1);
    EXPECT_LE(k.time(nullptr) - theirs.tv_sec, 1);
    struct timeval tv;
    ASSERT_EQ(k.gettimeofday(&tv, nullptr), 0);
    EXPECT_LE(tv.tv_sec - theirs.tv_sec, 1);
    struct timespec nap = {0, 1000000};
    EXPECT_EQ(k.nanosleep(&nap, nullptr), 0);
    // One nanosecond count past the largest valid one, 999999999. clock_nanosleep returns the
    // error and leaves errno alone, which is why errno is cleared first.
    struct timespec bad = {0, 1000000000};
    errno = 0;
    EXPECT_EQ(k.clock_nanosleep(CLOCK_MONOTONIC, 0, &bad, nullptr), EINVAL);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(k.sleep(0), 0u);
}

TEST(sim_kernel_calls, waits_for_descriptors_see_what_is_ready_and_hand_back_the_time_left)
{
    pipe_ends p = make_pipe();
    struct pollfd watched = {p.read, POLLIN, 0};
    EXPECT_EQ(k.poll(&watched, 1, 0), 0);
    ASSERT_EQ(k.write(p.write, "x", 1), 1);
    // A timeout of -1 waits without limit, so this returns only because the byte is already in the
    // pipe.
    EXPECT_EQ(k.poll(&watched, 1, -1), 1);
    EXPECT_EQ(watched.revents, POLLIN);
    int waiting = 0;
    EXPECT_EQ(k.ioctl(p.read, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 1);
    char byte;
    // Emptying the pipe leaves nothing to read, so the select below has to run out its 20 ms.
    ASSERT_EQ(k.read(p.read, &byte, 1), 1);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(p.read, &readable);
    struct timeval timeout = {0, 20000};
    EXPECT_EQ(k.select(p.read + 1, &readable, nullptr, nullptr, &timeout), 0);
    // Linux writes the time left back into select's timeout; after a full wait that is zero.
    EXPECT_EQ(timeout.tv_sec, 0);
    EXPECT_EQ(timeout.tv_usec, 0);
    struct timespec zero = {0, 0};
    EXPECT_EQ(k.ppoll(&watched, 1, &zero, nullptr), 0);
    k.close(p.read);
    k.close(p.write);
}

// At namespace scope, so that the thread's lambda can use it without a capture; only a lambda
// without captures converts to the function pointer that pthread_create takes.
pthread_mutex_t held = PTHREAD_MUTEX_INITIALIZER;

TEST(sim_kernel_calls, timed_waits_on_the_c_librarys_objects_keep_their_deadlines)
{
    pthread_t holder;
    pthread_mutex_lock(&held);
    // This thread keeps the mutex locked until after the join, so the second thread's 30 ms wait
    // can only time out. Its result travels back through the thread's return pointer.
    ASSERT_EQ(pthread_create(
                  &holder, nullptr,
                  [](void *) -> void * {
                      struct timespec deadline = in_ms(CLOCK_MONOTONIC, 30);
                      return reinterpret_cast<void *>(
                          static_cast<intptr_t>(k.pthread_mutex_clocklock(&held, CLOCK_MONOTONIC, &deadline)));
                  },
                  nullptr),
              0);
    void *result;
    pthread_join(holder, &result);
    EXPECT_EQ(reinterpret_cast<intptr_t>(result), ETIMEDOUT);
    // The mutex must still be locked here: POSIX does not require the deadline to be checked when
    // the lock can be taken at once.
    struct timespec invalid = {0, -1};
    EXPECT_EQ(k.pthread_mutex_timedlock(&held, &invalid), EINVAL);
    pthread_mutex_unlock(&held);
    struct timespec deadline = in_ms(CLOCK_REALTIME, 30);
    EXPECT_EQ(k.pthread_mutex_timedlock(&held, &deadline), 0);

    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    // One second after the epoch, long past, so the wait times out at once and comes back with the
    // mutex held.
    struct timespec past = {1, 0};
    EXPECT_EQ(k.pthread_cond_timedwait(&cond, &held, &past), ETIMEDOUT);
    deadline = in_ms(CLOCK_REALTIME, 1000);
    // Nobody signals cond, and 0 is expected all the same: a condition wait may wake spuriously,
    // so callers have to test their condition again anyway.
    EXPECT_EQ(k.pthread_cond_timedwait(&cond, &held, &deadline), 0);
    // EBUSY shows that the wait took the mutex back before it returned.
    EXPECT_EQ(pthread_mutex_trylock(&held), EBUSY);
    pthread_mutex_unlock(&held);

    sem_t sem;
    sem_init(&sem, 0, 0);
    deadline = in_ms(CLOCK_REALTIME, 20);
    EXPECT_EQ(k.sem_timedwait(&sem, &deadline), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    sem_post(&sem);
    // The deadline has passed by now, but the post left a count of 1, and a semaphore that can be
    // taken at once is not subject to the deadline.
    EXPECT_EQ(k.sem_timedwait(&sem, &deadline), 0);
    sem_destroy(&sem);

    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    pthread_rwlock_rdlock(&lock);
    deadline = in_ms(CLOCK_REALTIME, 20);
    EXPECT_EQ(k.pthread_rwlock_timedrdlock(&lock, &deadline), 0);
    // Two read locks are held by now, so a writer cannot get in before the deadline. Each read
    // lock needs its own unlock below.
    EXPECT_EQ(k.pthread_rwlock_timedwrlock(&lock, &deadline), ETIMEDOUT);
    pthread_rwlock_unlock(&lock);
    pthread_rwlock_unlock(&lock);
}

TEST(sim_kernel_calls, instants_in_nanoseconds_hold_at_the_ends_of_the_count)
{
    constexpr int64_t max = INT64_MAX;
    // 9223372035, the last second in which all nanosecond parts fit. In the next one 999999999 ns
    // would pass INT64_MAX, so from there on the result is held at max, even for 0 ns. The
    // negative end stops at -max, not INT64_MIN, so a result can be negated without overflow.
    constexpr int64_t last_s = max / 1000000000 - 1;
    struct {
        int64_t seconds;
        int64_t nanoseconds;
        int64_t ns;
    } const cases[] = {
        {0, 0, 0},
        {1, 5, 1000000005},
        {-1, 0, -1000000000},
        {last_s, 999999999, last_s * 1000000000 + 999999999},
        {last_s + 1, 0, max},
        {max, 999999999, max},
        {-last_s - 1, 0, -max},
        {INT64_MIN, 0, -max},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sim_ns_of(c.seconds, c.nanoseconds), c.ns) << c.seconds << " s " << c.nanoseconds << " ns";
    }
}

}  // namespace

namespace {

/* The clock a condition variable waits on, as the C library that runs keeps it, whatever the headers. */
TEST(sim_cond_clock, is_the_one_the_condition_variable_was_made_with)
{
    pthread_condattr_t attr;
    ASSERT_EQ(pthread_condattr_init(&attr), 0);
    ASSERT_EQ(pthread_condattr_setclock(&attr, CLOCK_MONOTONIC), 0);
    pthread_cond_t monotonic;
    ASSERT_EQ(pthread_cond_init(&monotonic, &attr), 0);
    // The static initializer takes the default attributes, whose clock is CLOCK_REALTIME, so the
    // two variables must give different answers.
    pthread_cond_t realtime = PTHREAD_COND_INITIALIZER;
    EXPECT_EQ(sim_cond_clock(&monotonic), CLOCK_MONOTONIC);
    EXPECT_EQ(sim_cond_clock(&realtime), CLOCK_REALTIME);
    pthread_cond_destroy(&monotonic);
    pthread_condattr_destroy(&attr);
}

}  // namespace
