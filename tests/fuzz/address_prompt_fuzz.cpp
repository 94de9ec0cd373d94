/* The console's address prompt: any bytes as standard input to i2c_set_address. The result must be that
 * of the first number in the input, as scanf("%d") finds it: a number above 0 selects 0x77, zero or a
 * negative one 0x76, and input with no number is refused (-1, the address left as it was, no ioctl).
 * The ioctl is the one defined here: it records the address it was asked for and succeeds or fails as
 * the input's first byte says, so both of the function's exits are taken. */
#include <ctype.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/i2c-dev.h>

#include "console_bus.h"

namespace {

int ioctl_calls;
unsigned long ioctl_address;
bool ioctl_fails;

/* -1: no number; 0: zero or negative; 1: above zero. */
int expected_choice(const uint8_t *input, size_t size)
{
    size_t i = 0;
    while (i < size && isspace(input[i]))
        ++i;
    bool negative = false;
    if (i < size && (input[i] == '+' || input[i] == '-')) {
        negative = input[i] == '-';
        ++i;
    }
    if (i >= size || !isdigit(input[i]))
        return -1;
    bool nonzero = false;
    for (; i < size && isdigit(input[i]); ++i)
        nonzero = nonzero || input[i] != '0';
    return nonzero && !negative ? 1 : 0;
}

/* Standard input becomes a pipe holding exactly the input, then its end. */
bool feed_stdin(const uint8_t *input, size_t size)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    bool ok = write(fds[1], input, size) == static_cast<ssize_t>(size);
    close(fds[1]);
    ok = ok && dup2(fds[0], STDIN_FILENO) == STDIN_FILENO;
    close(fds[0]);
    __fpurge(stdin);
    clearerr(stdin);
    return ok;
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    unsigned long arg = va_arg(args, unsigned long);
    va_end(args);
    if (request != I2C_SLAVE)
        return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
    ++ioctl_calls;
    ioctl_address = arg;
    return ioctl_fails ? -1 : 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* The prompt and the refusals would flood the fuzzer's log; its own output and the sanitizers'
     * reports do not go through these streams. */
    stdout = fopen("/dev/null", "w");
    stderr = fopen("/dev/null", "w");
    return stdout != nullptr && stderr != nullptr ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    /* A pipe holds 64 KiB without a reader; one number never needs more. */
    if (size > 4096 || !feed_stdin(input, size))
        return 0;
    ioctl_calls = 0;
    ioctl_fails = size > 0 && (input[0] & 1);
    int handle = 3;
    uint8_t addr = 0x5a;
    const int result = i2c_set_address(&handle, &addr);
    const int choice = expected_choice(input, size);
    if (choice < 0) {
        if (result != -1 || addr != 0x5a || ioctl_calls != 0)
            abort();
        return 0;
    }
    const unsigned long wanted = choice > 0 ? 0x77 : 0x76;
    if (ioctl_calls != 1 || ioctl_address != wanted)
        abort();
    if (ioctl_fails ? (result != -1 || addr != 0x5a) : (result != 0 || addr != wanted))
        abort();
    return 0;
}
