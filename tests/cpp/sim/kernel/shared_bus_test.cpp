/* The bus as the processes of a run share it: one chip in a shared mapping, and a lock that a process
 * dying in the middle of a transfer does not take with it. */
#include "kernel/bus.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clock/virtual_clock.h"

namespace {

struct shared_run {
    sim_bus_state bus;
    sim_clock_state clock;
};

shared_run *map_run()
{
    void *mapped = mmap(nullptr, sizeof(shared_run), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mapped, MAP_FAILED);
    shared_run *run = static_cast<shared_run *>(mapped);
    sim_options options = sim_options_defaults();
    sim_bus_state_init(&run->bus, &options);
    sim_clock_state_init(&run->clock, 0);
    sim_clock_setup(false, &run->clock);
    sim_bus_setup(&run->bus, nullptr);
    return run;
}

int exit_status_of(pid_t child)
{
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(sim_shared_bus, a_register_written_by_one_process_is_read_by_another)
{
    shared_run *run = map_run();
    pid_t child = fork();
    if (child == 0) {
        const uint8_t ctrl_hum[] = {0x72, 0x05};
        sim_bus_lock();
        long written = sim_bus_write(0, 0x77, ctrl_hum, sizeof ctrl_hum);
        sim_bus_unlock();
        _exit(written == 2 ? 0 : 1);
    }
    ASSERT_EQ(exit_status_of(child), 0);
    const uint8_t reg = 0x72;
    uint8_t value = 0;
    sim_bus_lock();
    EXPECT_EQ(sim_bus_write(0, 0x77, &reg, 1), 1);
    EXPECT_EQ(sim_bus_read(0, 0x77, &value, 1), 1);
    sim_bus_unlock();
    EXPECT_EQ(value, 0x05);
    EXPECT_EQ(run->bus.chips[0].messages, 3u) << "the messages are counted over both processes";
    munmap(run, sizeof *run);
}

TEST(sim_shared_bus, a_process_that_dies_holding_the_lock_leaves_it_to_the_next)
{
    struct robust_list_head *head;
    size_t length;
    if (syscall(SYS_get_robust_list, 0, &head, &length) != 0 && errno == ENOSYS) {
        GTEST_SKIP() << "no robust futexes here (qemu-user leaves them out): nobody learns that an owner died";
    }
    shared_run *run = map_run();
    pid_t holder = fork();
    if (holder == 0) {
        sim_bus_lock();
        _exit(0);
    }
    ASSERT_EQ(exit_status_of(holder), 0);
    /* Only a robust lock tells the next owner that the last one died; a plain one would block for ever. */
    pid_t probe = fork();
    if (probe == 0) {
        _exit(pthread_mutex_trylock(&run->bus.lock) == EOWNERDEAD ? 0 : 1);
    }
    ASSERT_EQ(exit_status_of(probe), 0);
    sim_bus_lock();
    sim_bus_unlock();
    /* Taken over and made consistent, it locks and unlocks as before. */
    EXPECT_EQ(pthread_mutex_trylock(&run->bus.lock), 0);
    sim_bus_unlock();
    munmap(run, sizeof *run);
}

}  // namespace
