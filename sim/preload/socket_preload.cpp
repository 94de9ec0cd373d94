/* The calls that connect, send and receive on sockets, taken over for the virtual clock (--virtual-clock)
 * only to note what was sent on a network stream and not yet answered, which holds the clock while an answer from
 * outside the run may still come (clock/replies.h). They pass straight through. */
#include <errno.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "clock/replies.h"
#include "clock/virtual_clock.h"
#include "preload/preload_setup.h"
#include "sys/real_calls.h"

// Makes the real socket call first, then tells the virtual clock what it meant for the answers a
// stream awaits. Sends go through sent, receives through received, and connect announces a new
// network stream itself. The real calls come from a table of their own, reached through
// real_sockets, with plain system calls to stand in while it is being filled. The program gets the
// real call's result, and errno is put back after the clock's bookkeeping.
extern "C" [[noreturn]] void __chk_fail(void);

namespace {

// kernel_calls fills these by position, so a member added or moved here must be added or moved
// there, and resolved in resolve_all.
struct real_socket_calls {
    int (*connect)(int, const struct sockaddr *, socklen_t);
    ssize_t (*send)(int, const void *, size_t, int);
    ssize_t (*sendto)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
    ssize_t (*sendmsg)(int, const struct msghdr *, int);
    ssize_t (*recv)(int, void *, size_t, int);
    ssize_t (*recvfrom)(int, void *, size_t, int, struct sockaddr *, socklen_t *);
    ssize_t (*recvmsg)(int, struct msghdr *, int);
};

real_socket_calls calls;
// Constant-initialised, so it already reads false if a socket call comes before this library's
// constructors have run.
std::atomic<bool> calls_full{false};

// Looks up each member by its C library name. One left out would stay null in the table and crash
// the first call through it.
void resolve_all(real_socket_calls *calls)
{
    sim_real_resolve(&calls->connect, "connect");
    sim_real_resolve(&calls->send, "send");
    sim_real_resolve(&calls->sendto, "sendto");
    sim_real_resolve(&calls->sendmsg, "sendmsg");
    sim_real_resolve(&calls->recv, "recv");
    sim_real_resolve(&calls->recvfrom, "recvfrom");
    sim_real_resolve(&calls->recvmsg, "recvmsg");
}

/* While the table is being filled (see sim_real_table): the system calls behind them. */
int k_connect(int fd, const struct sockaddr *to, socklen_t size)
{
    // syscall gives -1 and sets errno on failure, just as the C library's connect does, so callers
    // need not know which table they got.
    return static_cast<int>(syscall(SYS_connect, fd, to, size));
}

ssize_t k_sendto(int fd, const void *buffer, size_t length, int flags, const struct sockaddr *to, socklen_t size)
{
    return syscall(SYS_sendto, fd, buffer, length, flags, to, size);
}

ssize_t k_send(int fd, const void *buffer, size_t length, int flags)
{
    // A send is a sendto without an address.
    return k_sendto(fd, buffer, length, flags, nullptr, 0);
}

ssize_t k_sendmsg(int fd, const struct msghdr *message, int flags)
{
    return syscall(SYS_sendmsg, fd, message, flags);
}

ssize_t k_recvfrom(int fd, void *buffer, size_t length, int flags, struct sockaddr *from, socklen_t *size)
{
    return syscall(SYS_recvfrom, fd, buffer, length, flags, from, size);
}

ssize_t k_recv(int fd, void *buffer, size_t length, int flags)
{
    return k_recvfrom(fd, buffer, length, flags, nullptr, nullptr);
}

ssize_t k_recvmsg(int fd, struct msghdr *message, int flags)
{
    return syscall(SYS_recvmsg, fd, message, flags);
}

const real_socket_calls kernel_calls = {k_connect, k_send, k_sendto, k_sendmsg, k_recv, k_recvfrom, k_recvmsg};

const real_socket_calls *real_sockets()
{
    return sim_real_table(&calls_full, &calls, resolve_all, &kernel_calls);
}

// Gives -1 when the option cannot be read, as on a descriptor that is no socket; that matches none
// of the values compared in network_stream. A failure also changes errno, so callers save it
// first.
int option(int fd, int name)
{
    int value = 0;
    socklen_t size = sizeof value;
    return getsockopt(fd, SOL_SOCKET, name, &value, &size) == 0 ? value : -1;
}

/* A stream over the network (loopback too): a local daemon's socket is not the outside. */
bool network_stream(int fd)
{
    const int domain = option(fd, SO_DOMAIN);
    return (domain == AF_INET || domain == AF_INET6) && option(fd, SO_TYPE) == SOCK_STREAM;
}

// Notes a send that moved at least one byte, on a stream whose answers the clock already follows.
// Failed and empty sends await nothing and are passed back untouched.
ssize_t sent(int fd, ssize_t result)
{
    if (result > 0 && sim_clock_is_virtual() && sim_clock_answers_known(fd)) {
        int saved = errno;
        int waiting = 0;
        // Counts the bytes that have arrived but are still unread, so that the clock is told of
        // them along with the send: with 12 bytes unread, waiting is 12. If the count cannot be
        // had, 0 is used.
        if (sim_real()->ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) {
            waiting = 0;
        }
        sim_clock_sent(fd, static_cast<uint64_t>(waiting));
        errno = saved;
    }
    return result;
}

/* Bytes, or the end of the stream, came. */
ssize_t received(int fd, ssize_t result, int flags)
{
    // A peek leaves its bytes in the socket, and the later real read would report them a second
    // time. A result of 0 is let through, as the end of the stream is also an answer.
    if (result >= 0 && (flags & MSG_PEEK) == 0 && sim_clock_is_virtual()) {
        int saved = errno;
        // The cheaper question comes first, sparing a followed stream the getsockopt calls. The
        // second test takes in a network stream not followed yet, such as one the program accepted
        // rather than connected.
        if (sim_clock_answers_known(fd) || network_stream(fd)) {
            sim_clock_answered(fd, static_cast<uint64_t>(result));
        }
        errno = saved;
    }
    return result;
}

}  // namespace

/* A stream the program connects to a server: what it sends there is answered, from the first send on. */
SIM_EXPORT int connect(int fd, const struct sockaddr *to, socklen_t size)
{
    sim_preload_ready();
    int result = real_sockets()->connect(fd, to, size);
    // A non-blocking connect fails with EINPROGRESS while the connection is still being made, and
    // counts as connected here. errno is looked at only when result is not 0, as success leaves an
    // old value in it.
    if ((result == 0 || errno == EINPROGRESS) && sim_clock_is_virtual()) {
        int saved = errno;
        if (network_stream(fd)) {
            // 0 bytes, since nothing has been received yet; the call only makes the stream known,
            // so that sent will note its first send.
            sim_clock_answered(fd, 0);
        }
        errno = saved;
    }
    return result;
}

SIM_EXPORT ssize_t send(int fd, const void *buffer, size_t length, int flags)
{
    sim_preload_ready();
    return sent(fd, real_sockets()->send(fd, buffer, length, flags));
}

SIM_EXPORT ssize_t sendto(int fd, const void *buffer, size_t length, int flags, const struct sockaddr *to,
                          socklen_t size)
{
    sim_preload_ready();
    return sent(fd, real_sockets()->sendto(fd, buffer, length, flags, to, size));
}

SIM_EXPORT ssize_t sendmsg(int fd, const struct msghdr *message, int flags)
{
    sim_preload_ready();
    return sent(fd, real_sockets()->sendmsg(fd, message, flags));
}

SIM_EXPORT ssize_t recv(int fd, void *buffer, size_t length, int flags)
{
    sim_preload_ready();
    // The flags go to the real call and again to received, which needs them to tell a peek from a
    // read.
    return received(fd, real_sockets()->recv(fd, buffer, length, flags), flags);
}

SIM_EXPORT ssize_t __recv_chk(int fd, void *buffer, size_t length, size_t buffer_size, int flags)
{
    if (length > buffer_size) {
        __chk_fail();
    }
    // Goes on through the recv above, which runs the set-up and notes the bytes once; the table
    // therefore needs no checked variant.
    return recv(fd, buffer, length, flags);
}

SIM_EXPORT ssize_t recvfrom(int fd, void *buffer, size_t length, int flags, struct sockaddr *from, socklen_t *size)
{
    sim_preload_ready();
    return received(fd, real_sockets()->recvfrom(fd, buffer, length, flags, from, size), flags);
}

SIM_EXPORT ssize_t __recvfrom_chk(int fd, void *buffer, size_t length, size_t buffer_size, int flags,
                                  struct sockaddr *from, socklen_t *size)
{
    if (length > buffer_size) {
        __chk_fail();
    }
    // As in __recv_chk, the taken-over recvfrom does the rest once the length has passed.
    return recvfrom(fd, buffer, length, flags, from, size);
}

SIM_EXPORT ssize_t recvmsg(int fd, struct msghdr *message, int flags)
{
    sim_preload_ready();
    // These are the caller's flags, where MSG_PEEK is asked for, not the msg_flags that the call
    // writes into the message.
    return received(fd, real_sockets()->recvmsg(fd, message, flags), flags);
}
