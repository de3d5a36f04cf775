// PROCMAP_QUERY (Linux 6.11): one mapping of a process's memory, looked up
// by address through an ioctl on its /proc/PID/maps, as the kernel defines
// the record; older headers lack it. The launcher holds a reply to the
// caller's map with it, and the benchmark's bare supervisor does the same.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>

namespace map_query {

struct Record {
    std::uint64_t size;  // sizeof (Record), which tells the kernel the record's version
    std::uint64_t query_flags;
    std::uint64_t query_addr;
    std::uint64_t vma_start;
    std::uint64_t vma_end;
    std::uint64_t vma_flags;
    std::uint64_t vma_page_size;
    std::uint64_t vma_offset;
    std::uint64_t inode;
    std::uint32_t dev_major;
    std::uint32_t dev_minor;
    std::uint32_t vma_name_size;
    std::uint32_t build_id_size;
    std::uint64_t vma_name_addr;
    std::uint64_t build_id_addr;
};

inline const unsigned long request = _IOWR('f', 17, Record);  // PROCMAP_QUERY
inline const std::uint64_t writable = 2;                      // PROCMAP_QUERY_VMA_WRITABLE

}  // namespace map_query
