/* When a send on a network stream holds the virtual clock for its answer, and what lets it go. */
#include <gtest/gtest.h>
#include <time.h>

#include <vector>

#include "clock/replies.h"

namespace {

// Monotonic time in nanoseconds, in the form sim_clock_reply_due takes as its second argument.
int64_t now_ns()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The cast comes before the multiplication, so the product is 64 bits wide even where time_t
    // has only 32.
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

enum kind { RECEIVE, SEND, READ, CLOSE };

// One call on the stream fd. A CLOSE step carries bytes only to fill the struct; the loop does not
// pass them on.
struct step {
    kind what;
    int fd;
    uint64_t bytes; /* received or read (0: the stream's end), or waiting at a send */
};

struct replies_case {
    const char *name;
    std::vector<step> steps;
    bool due;
};

class replies : public testing::TestWithParam<replies_case> {};

TEST_P(replies, hold_the_clock_only_for_an_answer_still_to_come)
{
    // The step calls below take no entry: they reach this one through the setup call, so it has to
    // come first.
    sim_clock_process entry = {};
    sim_clock_replies_setup(&entry);
    for (const step &s : GetParam().steps) {
        switch (s.what) {
        case RECEIVE:
            sim_clock_answered(s.fd, s.bytes);
            break;
        case SEND:
            sim_clock_sent(s.fd, s.bytes);
            break;
        case READ:
            sim_clock_received(s.fd, s.bytes);
            break;
        case CLOSE:
            sim_clock_closed(s.fd);
            break;
        }
    }
    EXPECT_EQ(sim_clock_reply_due(&entry, now_ns()), GetParam().due);
    // The entry lives on this test's stack, so it is detached before the function returns.
    sim_clock_replies_setup(nullptr);
}

// With 2 bytes waiting at the send, two receives of 1 byte use up only what was there before, and
// the answer is still due. A receive of 3 bytes goes 1 beyond them, so the answer has begun and
// the clock is let go.
INSTANTIATE_TEST_SUITE_P(
    cases, replies,
    testing::Values(replies_case{"a_stream_that_never_received", {{SEND, 5, 0}}, false},
                    replies_case{"a_request_to_a_server_that_answered_before", {{RECEIVE, 5, 4}, {SEND, 5, 0}}, true},
                    replies_case{"its_answer", {{RECEIVE, 5, 4}, {SEND, 5, 0}, {RECEIVE, 5, 2}}, false},
                    replies_case{"its_answer_read_with_read", {{RECEIVE, 5, 4}, {SEND, 5, 0}, {READ, 5, 2}}, false},
                    replies_case{"the_end_of_the_stream", {{RECEIVE, 5, 4}, {SEND, 5, 0}, {RECEIVE, 5, 0}}, false},
                    replies_case{"bytes_that_came_before_the_send",
                                 {{RECEIVE, 5, 4}, {SEND, 5, 2}, {RECEIVE, 5, 1}, {RECEIVE, 5, 1}},
                                 true},
                    replies_case{"bytes_beyond_those", {{RECEIVE, 5, 4}, {SEND, 5, 2}, {RECEIVE, 5, 3}}, false},
                    replies_case{"another_stream_answering",
                                 {{RECEIVE, 5, 4}, {RECEIVE, 6, 4}, {SEND, 5, 0}, {RECEIVE, 6, 4}},
                                 true},
                    replies_case{"the_stream_closed", {{RECEIVE, 5, 4}, {SEND, 5, 0}, {CLOSE, 5, 0}}, false},
                    replies_case{"a_read_of_something_else", {{RECEIVE, 5, 4}, {SEND, 5, 0}, {READ, 7, 100}}, true}),
    [](const testing::TestParamInfo<replies_case> &info) { return std::string(info.param.name); });

TEST(replies, an_answer_that_does_not_come_holds_the_clock_a_while_only)
{
    sim_clock_process entry = {};
    sim_clock_replies_setup(&entry);
    sim_clock_answered(5, 4);
    sim_clock_sent(5, 0);
    EXPECT_TRUE(sim_clock_reply_due(&entry, now_ns()));
    // The time is an argument, so the test passes a later one instead of sleeping. It is read
    // after the send, hence at least the full hold beyond it.
    EXPECT_FALSE(sim_clock_reply_due(&entry, now_ns() + sim_clock_reply_hold_ns));
    sim_clock_replies_setup(nullptr);
}

}  // namespace
