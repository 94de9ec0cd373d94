#include "clock/replies.h"

#include <atomic>
#include <time.h>

#include "sys/real_calls.h"

namespace {

constexpr int max_sockets = 64;

/* A stream socket that the program has received on: one that the other end answers on. */
struct conversation {
    int fd;
    int64_t sent_ns;  /* a send since the last answer, on the system's monotonic clock; 0 for none */
    uint64_t earlier; /* bytes that had come before that send, which answer something earlier */
};

conversation sockets[max_sockets] = {};
int count = 0;
std::atomic_flag busy = ATOMIC_FLAG_INIT;
sim_clock_process *own = nullptr;

int64_t now_ns()
{
    struct timespec now;
    sim_real()->clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void lock()
{
    while (busy.test_and_set(std::memory_order_acquire)) {
    }
}

void unlock()
{
    busy.clear(std::memory_order_release);
}

conversation *find(int fd)
{
    for (int i = 0; i < count; ++i) {
        if (sockets[i].fd == fd) {
            return &sockets[i];
        }
    }
    return nullptr;
}

/* The run sees the latest send still awaiting an answer: while it is recent, an answer may come. */
void publish()
{
    int64_t latest = 0;
    for (int i = 0; i < count; ++i) {
        if (sockets[i].sent_ns > latest) {
            latest = sockets[i].sent_ns;
        }
    }
    own->reply_sent_ns.store(latest);
}

}  // namespace

void sim_clock_replies_setup(sim_clock_process *entry)
{
    /* In a forked child another thread of the parent may have held it. */
    busy.clear();
    lock();
    count = 0;
    own = entry;
    if (own != nullptr) {
        own->reply_sent_ns.store(0);
    }
    unlock();
}

bool sim_clock_answers_known(int fd)
{
    if (own == nullptr) {
        return true;
    }
    lock();
    bool known = find(fd) != nullptr;
    unlock();
    return known;
}

void sim_clock_sent(int fd, uint64_t waiting_bytes)
{
    if (own == nullptr) {
        return;
    }
    const int64_t now = now_ns();
    lock();
    if (conversation *c = find(fd)) {
        c->sent_ns = now;
        c->earlier = waiting_bytes;
        publish();
    }
    unlock();
}

/* bytes came on c: an answer to the last send once they go beyond what had come before it. */
void take(conversation *c, uint64_t bytes)
{
    if (bytes <= c->earlier) {
        c->earlier -= bytes;
        return;
    }
    c->earlier = 0;
    c->sent_ns = 0;
    publish();
}

void sim_clock_answered(int fd, uint64_t bytes)
{
    if (own == nullptr) {
        return;
    }
    lock();
    conversation *c = find(fd);
    if (c == nullptr && count < max_sockets) {
        c = &sockets[count++];
        *c = {fd, 0, 0};
    }
    if (c != nullptr) {
        take(c, bytes == 0 ? UINT64_MAX : bytes);
    }
    unlock();
}

void sim_clock_received(int fd, uint64_t bytes)
{
    if (own == nullptr || count == 0) {
        return;
    }
    lock();
    if (conversation *c = find(fd)) {
        take(c, bytes == 0 ? UINT64_MAX : bytes);
    }
    unlock();
}

void sim_clock_closed(int fd)
{
    if (own == nullptr || count == 0) {
        return;
    }
    lock();
    if (conversation *c = find(fd)) {
        *c = sockets[--count];
        publish();
    }
    unlock();
}

bool sim_clock_reply_due(const sim_clock_process *entry, int64_t now_ns)
{
    const int64_t sent = entry->reply_sent_ns.load();
    return sent != 0 && now_ns - sent < sim_clock_reply_hold_ns;
}
