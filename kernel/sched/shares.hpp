// Every fixed table a ring-3 call or a LAN station can fill, declared once:
// its size, what one share key (a user, a container counting as one, a LAN
// station) holds at most, and how many free entries the host's root keeps.
// sched::share_admits reads this list and nothing else, and
// docs/ARCHITECTURE.md's table of the tables a user fills is this list
// (a host test compares them). A new table joins it in the commit that
// adds it; the code that owns a table checks its own size against it.
#pragma once
#include "kernel/lib/types.hpp"

namespace shares {

enum class T : u8 {
    tasks,
    open_files,
    pipes,
    pty_pairs,
    unix_sockets,
    unix_names,
    unix_in_flight,
    inet_sockets,
    memory_objects,
    aio_requests,
    aio_workers,
    record_locks,
    bus_services,
    bus_subscriptions,
    bus_segments,
    bus_segment_pages,
    bus_messages,
    bus_mappings,
    windows,
    plugins,
    vm_slots,
    audio_streams,
    filetype_rows,
    nat_entries,
    fat_nodes,
    ext4_nodes,
    ntfs_nodes,
    request_pins,
    count,
};

struct Table {
    T id;
    const char* name;  // as docs/ARCHITECTURE.md names it
    u64 size, share, reserve;
};

inline constexpr Table TABLES[] = {
    {T::tasks, "task slots", 32, 12, 4},
    {T::open_files, "open files", 64, 32, 8},
    {T::pipes, "pipes", 8, 5, 2},
    {T::pty_pairs, "pty pairs", 3, 2, 1},
    {T::unix_sockets, "AF_UNIX sockets", 32, 12, 4},
    {T::unix_names, "AF_UNIX names", 16, 6, 4},
    {T::unix_in_flight, "AF_UNIX descriptors in flight", 4, 16, 0},
    {T::inet_sockets, "Internet sockets", 16, 6, 4},
    {T::memory_objects, "memory objects", 16, 6, 3},
    {T::aio_requests, "asynchronous requests", 64, 32, 8},
    {T::aio_workers, "asynchronous workers", 4, 2, 1},
    {T::record_locks, "record locks", 64, 32, 8},
    {T::bus_services, "bus services", 64, 16, 8},
    {T::bus_subscriptions, "bus subscriptions", 128, 32, 16},
    {T::bus_segments, "bus segments", 64, 16, 8},
    {T::bus_segment_pages, "bus segment pages", 8192, 1024, 512},
    {T::bus_messages, "bus messages", 128, 32, 16},
    {T::bus_mappings, "bus segment mappings", 128, 48, 16},
    {T::windows, "windows", 16, 6, 4},
    {T::plugins, "plug-ins", 8, 2, 2},
    {T::vm_slots, "VM slots", 8, 1, 2},
    {T::audio_streams, "audio streams", 4, 2, 1},
    {T::filetype_rows, "file-type rows", 32, 4, 4},
    {T::nat_entries, "NAT entries", 64, 16, 0},
    {T::fat_nodes, "FAT open nodes", 16, 8, 4},
    {T::ext4_nodes, "ext4 open nodes", 16, 8, 4},
    {T::ntfs_nodes, "NTFS open nodes", 16, 8, 4},
    {T::request_pins, "request pins", 64, 40, 8},
};
constexpr u64 COUNT = static_cast<u64>(T::count);
static_assert(sizeof TABLES / sizeof TABLES[0] == COUNT, "every table declared once");

constexpr bool in_order() {
    for (u64 i = 0; i < COUNT; ++i)
        if (static_cast<u64>(TABLES[i].id) != i) return false;
    return true;
}
static_assert(in_order(), "TABLES is indexed by T");

constexpr const Table& of(T t) { return TABLES[static_cast<u64>(t)]; }
constexpr u64 size_of(T t) { return of(t).size; }
constexpr u64 share_of(T t) { return of(t).share; }
constexpr u64 reserve_of(T t) { return of(t).reserve; }

}  // namespace shares
