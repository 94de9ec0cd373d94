/* The program's own malloc family, forwarding to the C library's allocator. glibc lets a program replace
 * these by defining them; the C library, the C++ run-time (operator new ends in malloc) and preloaded
 * libraries then all allocate through them, so nothing that allocates escapes the count. */
#include "heap_counter.h"

#include <errno.h>
#include <stddef.h>

#include <atomic>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);
}

namespace {

/* Relaxed atomics: the counter must itself never allocate, and a helper thread may allocate too. */
std::atomic<bool> counting{false};
std::atomic<unsigned long> allocations{0};

void count()
{
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

bool is_power_of_two(size_t n)
{
    return n != 0 && (n & (n - 1)) == 0;
}

}  // namespace

void bench_heap_counting(bool on)
{
    counting.store(on, std::memory_order_relaxed);
}

unsigned long bench_heap_allocations()
{
    return allocations.load(std::memory_order_relaxed);
}

extern "C" void *malloc(size_t size)
{
    count();
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count_, size_t size)
{
    count();
    return __libc_calloc(count_, size);
}

extern "C" void *realloc(void *block, size_t size)
{
    count();
    return __libc_realloc(block, size);
}

extern "C" void *memalign(size_t alignment, size_t size)
{
    count();
    return __libc_memalign(alignment, size);
}

extern "C" void *aligned_alloc(size_t alignment, size_t size)
{
    count();
    return __libc_memalign(alignment, size);
}

/* POSIX: the alignment must be a power of two and a multiple of sizeof(void *). */
extern "C" int posix_memalign(void **block, size_t alignment, size_t size)
{
    if (!is_power_of_two(alignment) || alignment % sizeof(void *) != 0) {
        return EINVAL;
    }
    count();
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr) {
        return ENOMEM;
    }
    *block = p;
    return 0;
}

extern "C" void free(void *block)
{
    __libc_free(block);
}
