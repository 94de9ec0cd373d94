// The sensor's turns across processes, on a regular file standing in for the device node: the kernel's
// open file description locks behave the same on both.
#include "bus_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

constexpr unsigned long address = 0x77;

class bus_lock_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/tarvel-bus-lock-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
        zelk_bus_lock_path(path.c_str());
        zelk_bus_lock_address(address);
    }

    void TearDown() override
    {
        zelk_bus_lock_path(nullptr);
        unlink(path.c_str());
    }

    std::string path;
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

/* Whether the queue byte stage (0 the outermost) is held by some program: the layout every program shares. */
bool queue_byte_held(const std::string &path, int stage)
{
    int fd = open(path.c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0x400 + address * 8 + stage;
    fl.l_len = 1;
    bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return held;
}

/* A child that waits for its turn, writes its name when it has it, and gives the turn back. */
pid_t start_waiter(char name, int report)
{
    pid_t pid = fork();
    if (pid == 0) {
        zelk_bus_lock("waiter");
        char c = name;
        if (write(report, &c, 1) != 1) {
            _exit(3);
        }
        zelk_bus_unlock();
        _exit(0);
    }
    return pid;
}

int exit_status(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Children forked after the sensor was named take their turns on descriptors of their own: a parent that
// has held the lock before does not share its child's.
TEST_F(bus_lock_test, a_forked_child_holds_the_sensor_against_its_parent)
{
    zelk_bus_lock("parent");
    zelk_bus_unlock();
    int go[2], held[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(held), 0);
    pid_t child = fork();
    if (child == 0) {
        zelk_bus_lock("child");
        write_all(held[1], "h");
        read_one(go[0]);
        _exit(0);
    }
    ASSERT_EQ(read_one(held[0]), 'h');
    EXPECT_EXIT(zelk_bus_lock("bme68x_set_op_mode", 1000), ::testing::ExitedWithCode(255),
                "^bme68x_set_op_mode: no turn on the sensor at 0x77 on " + path +
                    " in 1 s: another program holds it\n$");
    write_all(go[1], "g");
    EXPECT_EQ(exit_status(child), 0);
}

// The holder's death gives the turn to the next.
TEST_F(bus_lock_test, a_killed_holder_lets_the_sensor_go)
{
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    pid_t child = fork();
    if (child == 0) {
        zelk_bus_lock("child");
        write_all(held[1], "h");
        pause();
        _exit(0);
    }
    ASSERT_EQ(read_one(held[0]), 'h');
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EXIT(
        {
            zelk_bus_lock("after", 5000);
            fputs("got it\n", stderr);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "^got it\n$");
}

// Waiters get the sensor in the order they asked for it, and a holder that asks again at once, as a
// program reading back to back does, queues behind them rather than taking it again first.
TEST_F(bus_lock_test, turns_go_round_in_the_order_asked)
{
    int report[2], go[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t holder = fork();
    if (holder == 0) {
        zelk_bus_lock("holder");
        write_all(report[1], "H");
        read_one(go[0]);
        zelk_bus_unlock();
        zelk_bus_lock("holder");
        write_all(report[1], "H");
        zelk_bus_unlock();
        _exit(0);
    }
    ASSERT_EQ(read_one(report[0]), 'H');

    const char names[] = "ABCD";
    pid_t waiters[4];
    for (int i = 0; i < 4; ++i) {
        waiters[i] = start_waiter(names[i], report[1]);
        // Each is in the queue before the next starts: it holds as many of its bytes as are waiting.
        while (!queue_byte_held(path, 8 - 1 - i)) {
            usleep(1000);
        }
    }
    write_all(go[1], "g");

    std::string order;
    for (int i = 0; i < 5; ++i) {
        order += read_one(report[0]);
    }
    EXPECT_EQ(order, "ABCDH");
    for (pid_t w : waiters) {
        EXPECT_EQ(exit_status(w), 0);
    }
    EXPECT_EQ(exit_status(holder), 0);
}

// A program alone takes the sensor at once, again and again, and leaves no byte of the node held between.
TEST_F(bus_lock_test, alone_the_sensor_is_free_between_turns)
{
    for (int i = 0; i < 3; ++i) {
        zelk_bus_lock("alone", 100);
        zelk_bus_unlock();
    }
    int fd = open(path.c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    ASSERT_EQ(fcntl(fd, F_OFD_GETLK, &fl), 0);
    EXPECT_EQ(fl.l_type, F_UNLCK);
    close(fd);
}

}  // namespace
