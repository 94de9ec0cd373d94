/* A program whose allocator reads the clock in free(), as AddressSanitizer's does. Before any library's
 * constructor it makes one look-up fail: from then on every dlsym() of this thread frees the message of
 * the previous error, so the simulator's first look-ups of the C library's calls reach this free() and
 * the clock again while they are under way. Prints how often free() read the clock before main() and
 * the clock's reading in main(). Built without sanitizers: it replaces the allocator's entry points. */
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <time.h>

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *pointer, size_t size);
extern "C" void *__libc_memalign(size_t alignment, size_t size);
extern "C" void __libc_free(void *pointer);

namespace {

bool armed = false;
long clock_reads = 0;

void before_everything()
{
    (void)!dlsym(RTLD_DEFAULT, "tarvel_no_such_call");
    armed = true;
}

__attribute__((section(".preinit_array"), used)) void (*const preinit)() = before_everything;

}  // namespace

extern "C" void *malloc(size_t size)
{
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size)
{
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *pointer, size_t size)
{
    return __libc_realloc(pointer, size);
}

extern "C" void *memalign(size_t alignment, size_t size)
{
    return __libc_memalign(alignment, size);
}

extern "C" void *aligned_alloc(size_t alignment, size_t size)
{
    return __libc_memalign(alignment, size);
}

extern "C" int posix_memalign(void **pointer, size_t alignment, size_t size)
{
    *pointer = __libc_memalign(alignment, size);
    return *pointer != nullptr ? 0 : ENOMEM;
}

extern "C" void free(void *pointer)
{
    if (armed) {
        struct timespec now;
        if (clock_gettime(CLOCK_MONOTONIC, &now) == 0) {
            ++clock_reads;
        }
    }
    __libc_free(pointer);
}

int main()
{
    long before_main = clock_reads;
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        perror("clock_in_free: clock_gettime");
        return 1;
    }
    printf("%ld %lld\n", before_main, static_cast<long long>(now.tv_sec));
    return 0;
}
