/* procsched: asks the kernel service behind Linux system call 377 for a
 * record of five 64-bit words. A kernel extension provides that service;
 * stock kernels answer ENOSYS.
 *
 * Usable from C and C++. Link with -lschedinfo, or link schedinfo_obj.o into
 * the program. */
#ifndef PROCSCHED_H
#define PROCSCHED_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The first five words of the service's reply, moved bit for bit; what they
 * mean and whether they are signed is up to the kernel service. */
typedef struct procsched_info {
    uint64_t word0;
    uint64_t word1;
    uint64_t word2;
    uint64_t word3;
    uint64_t word4;
} procsched_info;

/* Asks the service about `selector`, passed through uninterpreted.
 *
 * Returns what the system call returned: 0 on success, with all five words of
 * *info written; otherwise that value unchanged (as a rule -1 with errno set)
 * and *info untouched. A null info is refused with -EFAULT before the kernel
 * is entered, and errno is left alone. Safe to call from several threads at
 * once, each with its own record. */
int64_t procsched(int32_t selector, procsched_info *info);

#ifdef __cplusplus
}
#endif

#endif
