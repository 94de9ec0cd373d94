/* Link-time stand-in for ioctl: records the slave-address requests that the bus set-up makes and answers
 * them as the test asks; every other request goes to the kernel unchanged. It takes the name that
 * <sys/ioctl.h> gives the call, which is __ioctl_time64 for 64-bit time on a 32-bit C library. */
#include "fake_ioctl.h"

#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

fake_ioctl_state fake_ioctl;

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    const unsigned long arg = va_arg(args, unsigned long);
    va_end(args);

    if (request != fake_i2c_slave_request)
        return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));

    fake_ioctl.calls++;
    fake_ioctl.last_fd = fd;
    fake_ioctl.last_addr = arg;
    if (fake_ioctl.fail_errno != 0) {
        errno = fake_ioctl.fail_errno;
        return -1;
    }
    return 0;
}
