/* What /proc tells of a thread and a process: running or blocked, whether it ran in between, its children. */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "clock/proc_view.h"

namespace {

pid_t tid_of_this_thread()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

/* A thread blocked on a pipe until the test writes to it, then spinning until told to stop. */
struct other_thread {
    int ends[2];
    std::atomic<pid_t> tid{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    other_thread()
    {
        EXPECT_EQ(pipe(ends), 0);
        thread = std::thread([this] {
            tid = tid_of_this_thread();
            char byte;
            EXPECT_EQ(read(ends[0], &byte, 1), 1);
            while (!stop) {
            }
        });
        while (tid == 0) {
        }
    }
    ~other_thread()
    {
        stop = true;
        thread.join();
        close(ends[0]);
        close(ends[1]);
    }
};

TEST(proc_view, a_thread_blocked_on_a_pipe_does_not_run_and_one_woken_does)
{
    other_thread other;
    sim_proc_thread seen = {};
    /* It blocks as soon as it has run into the read. */
    for (int i = 0; i < 10000 && (!sim_proc_thread_state(getpid(), other.tid, &seen) || seen.runs); ++i) {
        usleep(100);
    }
    EXPECT_FALSE(seen.runs);
    sim_proc_thread again = {};
    ASSERT_TRUE(sim_proc_thread_state(getpid(), other.tid, &again));
    EXPECT_EQ(again.switches, seen.switches);

    ASSERT_EQ(write(other.ends[1], "x", 1), 1);
    sim_proc_thread woken = {};
    ASSERT_TRUE(sim_proc_thread_state(getpid(), other.tid, &woken));
    EXPECT_TRUE(woken.runs);
}

TEST(proc_view, a_thread_that_has_gone_is_not_seen)
{
    pid_t gone = 0;
    std::thread([&] { gone = tid_of_this_thread(); }).join();
    /* The join returns once the thread has let its stack go, which may be a moment before it has ended
     * (under an emulator, a while before). */
    sim_proc_thread seen;
    bool still_seen = true;
    for (int i = 0; i < 10000 && still_seen; ++i) {
        still_seen = sim_proc_thread_state(getpid(), gone, &seen);
        if (still_seen) {
            usleep(1000);
        }
    }
    EXPECT_FALSE(still_seen);
}

void collect(pid_t id, void *context)
{
    static_cast<std::vector<pid_t> *>(context)->push_back(id);
}

TEST(proc_view, the_threads_and_children_of_a_process)
{
    other_thread other;
    std::vector<pid_t> threads;
    ASSERT_TRUE(sim_proc_threads(getpid(), collect, &threads));
    EXPECT_NE(std::find(threads.begin(), threads.end(), getpid()), threads.end());
    EXPECT_NE(std::find(threads.begin(), threads.end(), other.tid.load()), threads.end());

    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    std::vector<pid_t> children;
    ASSERT_TRUE(sim_proc_children(getpid(), tid_of_this_thread(), collect, &children));
    EXPECT_EQ(children, std::vector<pid_t>{child});
    uint64_t started = 0;
    EXPECT_TRUE(sim_proc_started(child, &started));
    EXPECT_GT(started, 0u);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(sim_proc_started(child, &started));
    ASSERT_EQ(write(other.ends[1], "x", 1), 1);
}

}  // namespace
