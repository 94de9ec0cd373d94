// The sensor's turns across processes, on a regular file standing in for the device node: the kernel's
// open file description locks behave the same on both.
#include "bus_lock.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr unsigned long address = 0x77;

std::string temp_file()
{
    char name[] = "/tmp/tarvel-bus-lock-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) {
        close(fd);
    }
    return name;
}

class bus_lock_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = temp_file();
        zelk_bus_lock_init(&lock);
        zelk_bus_lock_path(&lock, path.c_str());
        zelk_bus_lock_address(&lock, address);
    }

    void TearDown() override
    {
        zelk_bus_lock_close(&lock);
        unlink(path.c_str());
    }

    std::string path;
    zelk_bus_lock lock;
};

void write_all(int fd, const char *text)
{
    ASSERT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
}

char read_one(int fd)
{
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : 0;
}

struct flock bytes(short type, off_t start, off_t length)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    return fl;
}

/* What another open of the file sees over [start, start + length) (0: to the end): the first lock in the
 * way, or l_type F_UNLCK. */
struct flock seen_from_outside(const std::string &file, off_t start, off_t length)
{
    struct flock fl = bytes(F_WRLCK, start, length);
    int fd = open(file.c_str(), O_RDWR);
    if (fd < 0 || fcntl(fd, F_OFD_GETLK, &fl) != 0) {
        fl.l_type = -1;
    }
    if (fd >= 0) {
        close(fd);
    }
    return fl;
}

bool free_from_outside(const std::string &file)
{
    return seen_from_outside(file, 0, 0).l_type == F_UNLCK;
}

/* A holder that is no tarvel program: a lock of its own open on the sensor's byte, and no mark. */
int hold_raw(const std::string &file, unsigned long byte = address)
{
    int fd = open(file.c_str(), O_RDWR);
    struct flock fl = bytes(F_WRLCK, static_cast<off_t>(byte), 1);
    if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        ADD_FAILURE() << "raw holder: " << strerror(errno);
    }
    return fd;
}

/* Lets the holder's lock go: by F_UNLCK, as children forked meanwhile share its open. */
void release_raw(int fd)
{
    struct flock fl = bytes(F_UNLCK, 0, 0);
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
    close(fd);
}

int exit_status(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double now_s()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int thread_count()
{
    int count = 0;
    DIR *tasks = opendir("/proc/self/task");
    while (tasks != nullptr && readdir(tasks) != nullptr) {
        ++count;
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    return count - 2; /* . and .. */
}

/* Whether what comes true within a second: a wait given up leaves its thread waiting on until the holder
 * lets go, and that thread then lets the byte go at once and ends. */
template <typename Check>
bool settles(Check check)
{
    for (int i = 0; i < 200; ++i) {
        if (check()) {
            return true;
        }
        usleep(5000);
    }
    return check();
}

std::string text_of(const zelk_failure &failure)
{
    char text[2 * PATH_MAX];
    zelk_failure_text(&failure, text, sizeof text);
    return text;
}

// Children forked after the sensor was named take their turns on descriptors of their own: a parent that
// has held the lock before does not share its child's, and waits for it until the limit.
TEST_F(bus_lock_test, a_forked_child_holds_the_sensor_against_its_parent)
{
    ASSERT_TRUE(zelk_bus_lock_take(&lock, "parent", nullptr).ok());
    zelk_bus_unlock(&lock);
    int go[2], held[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(held), 0);
    pid_t child = fork();
    if (child == 0) {
        if (!zelk_bus_lock_take(&lock, "child", nullptr).ok()) {
            _exit(1);
        }
        write_all(held[1], "h");
        read_one(go[0]);
        _exit(0);
    }
    ASSERT_EQ(read_one(held[0]), 'h');
    int threads = thread_count();
    double start = now_s();
    zelk_failure failure = zelk_bus_lock_take(&lock, "bme68x_set_op_mode", nullptr, 1000);
    EXPECT_GE(now_s() - start, 1.0);
    EXPECT_EQ(failure.cause, zelk_cause_lock_timeout);
    EXPECT_EQ(failure.error, ETIMEDOUT);
    EXPECT_EQ(text_of(failure), "bme68x_set_op_mode: no turn on the sensor at 0x77 on " + path +
                                    " in 1 s: another program has held it all that time");
    write_all(go[1], "g");
    EXPECT_EQ(exit_status(child), 0);
    // The wait given up leaves nothing held once the child's turn is over, and no thread.
    EXPECT_TRUE(settles([&] { return free_from_outside(path) && thread_count() == threads; }));
    EXPECT_TRUE(zelk_bus_lock_take(&lock, "parent", nullptr, 300).ok());
    zelk_bus_unlock(&lock);
}

// A child forked during its parent's turn has no turn of its own: its unlock leaves the parent's alone.
TEST_F(bus_lock_test, a_child_forked_during_a_turn_leaves_the_parents_turn_alone)
{
    ASSERT_TRUE(zelk_bus_lock_take(&lock, "parent", nullptr).ok());
    pid_t child = fork();
    if (child == 0) {
        zelk_bus_unlock(&lock);
        zelk_bus_lock_close(&lock);
        _exit(0);
    }
    EXPECT_EQ(exit_status(child), 0);
    EXPECT_EQ(seen_from_outside(path, address, 1).l_type, F_WRLCK);
    zelk_bus_unlock(&lock);
    EXPECT_TRUE(free_from_outside(path));
}

// Closing the lock during a turn lets the turn go, although a child forked meanwhile keeps the open alive.
TEST_F(bus_lock_test, closing_during_a_turn_lets_it_go_while_a_child_lives)
{
    ASSERT_TRUE(zelk_bus_lock_take(&lock, "parent", nullptr).ok());
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    if (child == 0) {
        close(go[1]);
        read_one(go[0]);
        _exit(0);
    }
    close(go[0]);
    zelk_bus_lock_close(&lock);
    EXPECT_TRUE(free_from_outside(path));
    close(go[1]);
    EXPECT_EQ(exit_status(child), 0);
}

// The holder's death gives the turn to the next.
TEST_F(bus_lock_test, a_killed_holder_lets_the_sensor_go)
{
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    pid_t child = fork();
    if (child == 0) {
        if (zelk_bus_lock_take(&lock, "child", nullptr).ok()) {
            write_all(held[1], "h");
        }
        pause();
        _exit(0);
    }
    ASSERT_EQ(read_one(held[0]), 'h');
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(zelk_bus_lock_take(&lock, "after", nullptr, 1000).ok());
    zelk_bus_unlock(&lock);
}

// A program alone takes the sensor at once, again and again, and leaves no byte of the node held between.
TEST_F(bus_lock_test, alone_the_sensor_is_free_between_turns)
{
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(zelk_bus_lock_take(&lock, "alone", nullptr, 300).ok());
        EXPECT_TRUE(lock.held);
        zelk_bus_unlock(&lock);
        EXPECT_FALSE(lock.held);
        EXPECT_TRUE(free_from_outside(path));
    }
}

// A turn holds the sensor's byte and one mark above the bytes of the sensors, another for each turn: what
// waiters look at to tell a queue that moves from a holder that keeps the sensor.
TEST_F(bus_lock_test, each_turn_leaves_a_mark_of_its_own)
{
    const off_t marks = static_cast<off_t>(address + 1) << 20;
    off_t last = -1;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(zelk_bus_lock_take(&lock, "turn", nullptr).ok());
        struct flock byte = seen_from_outside(path, 0, marks);
        EXPECT_EQ(byte.l_type, F_WRLCK);
        EXPECT_EQ(byte.l_start, static_cast<off_t>(address));
        EXPECT_EQ(byte.l_len, 1);
        struct flock mark = seen_from_outside(path, marks, off_t{1} << 20);
        EXPECT_EQ(mark.l_type, F_WRLCK);
        EXPECT_EQ(mark.l_len, 1);
        EXPECT_NE(mark.l_start, last);
        last = mark.l_start;
        EXPECT_EQ(seen_from_outside(path, marks + (off_t{1} << 20), 0).l_type, F_UNLCK);
        zelk_bus_unlock(&lock);
    }
}

volatile sig_atomic_t alarmed;

void on_alarm(int)
{
    alarmed = 1;
}

int calls;

int interrupted_by_alarm(void *)
{
    ++calls;
    return alarmed;
}

// A signal during the wait is acted on within a moment: the hooks are asked every few tens of
// milliseconds, and the wait given up holds nothing and leaves no thread behind.
TEST_F(bus_lock_test, an_interrupted_wait_ends_within_a_moment_and_holds_nothing)
{
    int holder = hold_raw(path);
    struct sigaction action = {}, before;
    action.sa_handler = on_alarm;
    sigaction(SIGALRM, &action, &before);
    alarmed = 0;
    calls = 0;
    int threads = thread_count();
    struct itimerval in_a_while = {};
    in_a_while.it_value.tv_usec = 300000;
    setitimer(ITIMER_REAL, &in_a_while, nullptr);

    zelk_wait_hooks hooks = {interrupted_by_alarm, nullptr, nullptr};
    zelk_failure failure = zelk_bus_lock_take(&lock, "bme68x_get_data", &hooks, 5000);
    sigaction(SIGALRM, &before, nullptr);

    EXPECT_EQ(failure.cause, zelk_cause_interrupted);
    EXPECT_EQ(failure.error, EINTR);
    EXPECT_EQ(text_of(failure), std::string("bme68x_get_data: ") + strerror(EINTR));
    ASSERT_TRUE(alarmed);
    EXPECT_GE(calls, 2); // asked again and again while it waited, not once at the start
    EXPECT_FALSE(lock.held);
    release_raw(holder);
    EXPECT_TRUE(settles([&] { return free_from_outside(path) && thread_count() == threads; }));
}

// Waits given up, again and again, against a holder that never lets go leave a few threads waiting on at
// most; once it lets go, they let the sensor go at once and end, and the next turn is had at once.
TEST_F(bus_lock_test, waits_given_up_leave_few_threads_behind)
{
    int holder = hold_raw(path);
    int threads = thread_count();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(zelk_bus_lock_take(&lock, "again", nullptr, 50).cause, zelk_cause_lock_timeout);
        EXPECT_LE(thread_count(), threads + 4);
    }
    release_raw(holder);
    EXPECT_TRUE(settles([&] { return free_from_outside(path) && thread_count() == threads; }));
    EXPECT_TRUE(zelk_bus_lock_take(&lock, "after", nullptr, 300).ok());
    zelk_bus_unlock(&lock);
}

int report_waiting(void *context)
{
    int *fd = static_cast<int *>(context);
    if (*fd >= 0) {
        write_all(*fd, "w");
        close(*fd);
        *fd = -1;
    }
    return 0;
}

// A waiter stopped while it only waits holds nothing: once the holder lets the sensor go, the next
// program takes it at once, and the stopped one, continued, still gets its turn. (With a queue of bytes,
// the stopped waiter kept its byte of the queue, and everyone behind it waited until the limit.)
TEST_F(bus_lock_test, a_stopped_waiter_keeps_nobody_from_a_free_sensor)
{
    int holder = hold_raw(path);
    int waiting[2];
    ASSERT_EQ(pipe(waiting), 0);
    pid_t stopped = fork();
    if (stopped == 0) {
        close(waiting[0]);
        int report = waiting[1];
        zelk_wait_hooks hooks = {report_waiting, nullptr, &report};
        if (!zelk_bus_lock_take(&lock, "stopped", &hooks, 10000).ok()) {
            _exit(1);
        }
        zelk_bus_unlock(&lock);
        _exit(0);
    }
    close(waiting[1]);
    // In the wait once its hooks are asked (or, should they never be, after a while).
    struct pollfd report = {waiting[0], POLLIN, 0};
    poll(&report, 1, 300);
    kill(stopped, SIGSTOP);
    int status = 0;
    ASSERT_EQ(waitpid(stopped, &status, WUNTRACED), stopped);
    ASSERT_TRUE(WIFSTOPPED(status));
    release_raw(holder);

    zelk_failure failure = zelk_bus_lock_take(&lock, "next", nullptr, 500);
    EXPECT_TRUE(failure.ok()) << text_of(failure);
    zelk_bus_unlock(&lock);
    // Asked again at once, the turn is given way to the stopped waiter's claim only for a moment.
    failure = zelk_bus_lock_take(&lock, "again", nullptr, 500);
    EXPECT_TRUE(failure.ok()) << text_of(failure);
    zelk_bus_unlock(&lock);
    kill(stopped, SIGCONT);
    EXPECT_EQ(exit_status(stopped), 0);
}

// A program that has just had its turn and asks again at once, as one reading back to back does, lets
// the program that waits have the next turn first, rather than take the sensor back before the waiter
// the kernel woke has run.
TEST_F(bus_lock_test, asking_again_at_once_lets_a_waiter_go_first)
{
    ASSERT_TRUE(zelk_bus_lock_take(&lock, "first", nullptr).ok());
    int order[2], waiting[2];
    ASSERT_EQ(pipe(order), 0);
    ASSERT_EQ(pipe(waiting), 0);
    pid_t waiter = fork();
    if (waiter == 0) {
        close(waiting[0]);
        int report = waiting[1];
        zelk_wait_hooks hooks = {report_waiting, nullptr, &report};
        if (!zelk_bus_lock_take(&lock, "waiter", &hooks, 5000).ok()) {
            _exit(1);
        }
        write_all(order[1], "W");
        usleep(20000);
        zelk_bus_unlock(&lock);
        _exit(0);
    }
    close(waiting[1]);
    ASSERT_EQ(read_one(waiting[0]), 'w');
    zelk_bus_unlock(&lock);
    ASSERT_TRUE(zelk_bus_lock_take(&lock, "again", nullptr, 5000).ok());
    write_all(order[1], "A");
    zelk_bus_unlock(&lock);
    EXPECT_EQ(exit_status(waiter), 0);
    char seen[3] = {};
    seen[0] = read_one(order[0]);
    seen[1] = read_one(order[0]);
    EXPECT_STREQ(seen, "WA");
}

// The limit ends a wait only when no program has been given the sensor for that long: a dozen programs
// that each hold it 60 ms all get through with a limit of 300 ms, although the last waits far longer.
TEST_F(bus_lock_test, a_queue_that_moves_is_no_hung_holder)
{
    constexpr int programs = 12;
    int holder = hold_raw(path);
    std::vector<pid_t> children;
    for (int i = 0; i < programs; ++i) {
        pid_t child = fork();
        if (child == 0) {
            if (!zelk_bus_lock_take(&lock, "queued", nullptr, 300).ok()) {
                _exit(1);
            }
            usleep(60000);
            zelk_bus_unlock(&lock);
            _exit(0);
        }
        children.push_back(child);
    }
    usleep(100000);
    double start = now_s();
    release_raw(holder);
    int through = 0;
    for (pid_t child : children) {
        through += exit_status(child) == 0;
    }
    EXPECT_EQ(through, programs);
    EXPECT_GE(now_s() - start, programs * 0.06);
}

// A holder that leaves no mark (another tool with a lock of its own on the byte) is one that has held the
// sensor all the time the waiter saw it held.
TEST_F(bus_lock_test, a_holder_that_leaves_no_mark_runs_the_limit_out)
{
    int holder = hold_raw(path);
    double start = now_s();
    zelk_failure failure = zelk_bus_lock_take(&lock, "set BME68X config", nullptr, 300);
    double waited = now_s() - start;
    EXPECT_EQ(failure.cause, zelk_cause_lock_timeout);
    EXPECT_STREQ(failure.step, "set BME68X config");
    EXPECT_STREQ(failure.path, path.c_str());
    EXPECT_EQ(failure.address, address);
    EXPECT_GE(waited, 0.3);
    release_raw(holder);
    EXPECT_TRUE(settles([&] { return free_from_outside(path); }));
}

// The program closed the lock's descriptor and the number now names a file of its own: that file is
// neither locked nor closed; the lock opens the node afresh.
TEST_F(bus_lock_test, a_descriptor_closed_and_reused_is_left_to_its_file)
{
    std::string other_path = temp_file();
    ASSERT_TRUE(zelk_bus_lock_take(&lock, "first", nullptr).ok());
    zelk_bus_unlock(&lock);
    int number = lock.fd;
    ASSERT_GE(number, 0);
    close(number);
    int other = open(other_path.c_str(), O_RDWR);
    ASSERT_EQ(other, number);

    ASSERT_TRUE(zelk_bus_lock_take(&lock, "again", nullptr, 300).ok());
    EXPECT_NE(lock.fd, other);
    EXPECT_TRUE(free_from_outside(other_path));
    EXPECT_EQ(seen_from_outside(path, address, 1).l_type, F_WRLCK);
    zelk_bus_unlock(&lock);
    EXPECT_TRUE(free_from_outside(path));

    // Closed behind its back once more: closing the lock leaves the file open.
    close(lock.fd);
    ASSERT_EQ(dup2(other, lock.fd), lock.fd);
    int copy = lock.fd;
    zelk_bus_lock_close(&lock);
    EXPECT_EQ(fcntl(other, F_GETFD), 0);
    EXPECT_EQ(fcntl(copy, F_GETFD), 0);
    close(copy);
    close(other);
    unlink(other_path.c_str());
}

// The same within a turn: the close let the turn go, and the unlock leaves the new file's locks alone.
TEST_F(bus_lock_test, an_unlock_after_the_descriptor_was_reused_leaves_that_file_alone)
{
    std::string other_path = temp_file();
    ASSERT_TRUE(zelk_bus_lock_take(&lock, "turn", nullptr).ok());
    int number = lock.fd;
    close(number);
    int other = open(other_path.c_str(), O_RDWR);
    ASSERT_EQ(other, number);
    struct flock whole = bytes(F_WRLCK, 0, 0);
    ASSERT_EQ(fcntl(other, F_OFD_SETLK, &whole), 0);

    zelk_bus_unlock(&lock);
    EXPECT_EQ(seen_from_outside(other_path, 0, address + 1).l_type, F_WRLCK);
    EXPECT_EQ(seen_from_outside(other_path, address, 1).l_type, F_WRLCK);
    EXPECT_EQ(seen_from_outside(other_path, address + 1, 0).l_type, F_WRLCK);
    EXPECT_TRUE(free_from_outside(path));
    EXPECT_EQ(fcntl(other, F_GETFD), 0);
    close(other);
    unlink(other_path.c_str());
}

// Several sensors in one process: two addresses on one node, or another node, each with a lock of its
// own, hold their turns together, and each lets only its own go.
TEST_F(bus_lock_test, sensors_of_one_process_take_turns_of_their_own)
{
    std::string other_node = temp_file();
    zelk_bus_lock beside, elsewhere;
    zelk_bus_lock_init(&beside);
    zelk_bus_lock_path(&beside, path.c_str());
    zelk_bus_lock_address(&beside, 0x76);
    zelk_bus_lock_init(&elsewhere);
    zelk_bus_lock_path(&elsewhere, other_node.c_str());
    zelk_bus_lock_address(&elsewhere, address);

    ASSERT_TRUE(zelk_bus_lock_take(&lock, "0x77", nullptr, 300).ok());
    ASSERT_TRUE(zelk_bus_lock_take(&beside, "0x76", nullptr, 300).ok());
    ASSERT_TRUE(zelk_bus_lock_take(&elsewhere, "other node", nullptr, 300).ok());
    EXPECT_EQ(seen_from_outside(path, 0x76, 1).l_type, F_WRLCK);
    EXPECT_EQ(seen_from_outside(path, 0x77, 1).l_type, F_WRLCK);
    EXPECT_EQ(seen_from_outside(other_node, 0x77, 1).l_type, F_WRLCK);

    zelk_bus_unlock(&lock);
    EXPECT_EQ(seen_from_outside(path, 0x77, 1).l_type, F_UNLCK);
    EXPECT_EQ(seen_from_outside(path, 0x76, 1).l_type, F_WRLCK);
    EXPECT_EQ(seen_from_outside(other_node, 0x77, 1).l_type, F_WRLCK);
    zelk_bus_unlock(&beside);
    zelk_bus_unlock(&elsewhere);
    EXPECT_TRUE(free_from_outside(path));
    EXPECT_TRUE(free_from_outside(other_node));
    zelk_bus_lock_close(&beside);
    zelk_bus_lock_close(&elsewhere);
    unlink(other_node.c_str());
}

// Without a sensor named, a turn is taken at once and holds nothing; a node that cannot be opened again
// is the failure that names it.
TEST_F(bus_lock_test, a_lock_without_a_node_to_lock)
{
    zelk_bus_lock none;
    zelk_bus_lock_init(&none);
    EXPECT_TRUE(zelk_bus_lock_take(&none, "none", nullptr).ok());
    zelk_bus_lock_path(&none, path.c_str());
    EXPECT_TRUE(zelk_bus_lock_take(&none, "no address", nullptr).ok());
    EXPECT_EQ(none.fd, -1);

    zelk_bus_lock_path(&none, "/nonexistent/i2c-1");
    zelk_bus_lock_address(&none, address);
    zelk_failure failure = zelk_bus_lock_take(&none, "initialize BME68X", nullptr);
    EXPECT_EQ(failure.cause, zelk_cause_lock_reopen);
    EXPECT_EQ(failure.error, ENOENT);
    EXPECT_EQ(text_of(failure), std::string("initialize BME68X: cannot open again, to share the sensor, "
                                            "/nonexistent/i2c-1: ") +
                                    strerror(ENOENT));
    EXPECT_FALSE(none.held);
    zelk_bus_lock_close(&none);
}

}  // namespace
