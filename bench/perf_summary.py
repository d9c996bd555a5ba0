#!/usr/bin/env python3
"""Summarises a CPU profile of vireod by where the time goes.

    perf script -i perf.data -F comm,pid,tid,ip,sym,dso | perf_summary.py --pid PID [--requests N]

Each sample is put in one bucket: the system call it was taken in (named
after the kernel's __x64_sys_* / __do_sys_* frame, or the C library's
wrapper), else a page fault, a new thread's first steps, interrupts, or the
user-space code it was in (allocator, thread start/exit, C library, C++
library, database client, vireod itself). Syscalls are then grouped into
what they serve (thread per connection, logging, network, configuration
file checks, locks).
"""
import argparse
import collections
import re
import sys

SYSCALL_FRAME = re.compile(r"^(?:__x64_sys_|__do_sys_|__se_sys_|__ia32_sys_)(\w+)$")
# Kernel functions that identify a system call when the sample's chain lacks
# the __x64_sys_* frame (taken on the way in or out, or inlined).
KERNEL_SYSCALL = {
    "ksys_write": "write", "vfs_write": "write", "ext4_file_write_iter": "write",
    "__sys_recvfrom": "recvfrom", "__sys_sendto": "sendto", "__sys_accept4": "accept4",
    "do_accept": "accept4", "__sys_shutdown": "shutdown", "do_exit": "exit",
    "do_madvise": "madvise", "kernel_clone": "clone3", "copy_process": "clone3",
    "vfs_fstatat": "newfstatat", "do_faccessat": "access", "close_fd": "close",
    "__close_fd": "close", "do_sys_poll": "poll", "futex_wait": "futex", "futex_wake": "futex",
    "do_futex": "futex",
}
LIBC_WRAPPERS = {
    "__GI___libc_write": "write", "__GI___fstatat64": "newfstatat", "__GI___access": "access",
    "__GI___shutdown": "shutdown", "__send": "sendto", "__GI___send": "sendto",
    "__GI___libc_recv": "recvfrom", "__GI___close": "close", "__GI___poll": "poll",
    "__GI_accept4": "accept4",
    "pthread_create@GLIBC_2.2.5": "clone3", "pthread_create@@GLIBC_2.34": "clone3",
    "start_thread": "thread start/exit (rseq, set_robust_list, sigprocmask, madvise, exit)",
    "__libc_write": "write", "write": "write", "__write": "write",
    "accept4": "accept4", "clone3": "clone3", "__clone3": "clone3", "clone": "clone",
    "__libc_recv": "recvfrom", "recv": "recvfrom", "__libc_send": "sendto", "send": "sendto",
    "__close": "close", "close": "close", "__libc_close": "close", "shutdown": "shutdown",
    "madvise": "madvise", "__madvise": "madvise", "__GI___madvise": "madvise",
    "__poll": "poll", "poll": "poll", "__fstatat64": "newfstatat", "access": "access",
    "__access": "access", "__mmap": "mmap", "__munmap": "munmap", "__mprotect": "mprotect",
    "__futex_abstimed_wait_common": "futex", "__lll_lock_wait": "futex",
    "__lll_lock_wake": "futex", "futex_wait": "futex",
}
GROUPS = {
    "thread per connection": {"clone3", "clone", "exit", "madvise", "mmap", "munmap", "mprotect",
                              "set_robust_list", "rseq", "rt_sigprocmask", "sched_getaffinity",
                              "thread start/exit (rseq, set_robust_list, sigprocmask, madvise, exit)"},
    "log writes": {"write", "pwrite64", "writev"},
    "network (client sockets, and the database socket)": {
        "accept4", "recvfrom", "sendto", "shutdown", "close", "poll", "read", "sendmsg",
        "recvmsg", "ppoll", "getsockname", "getpeername", "setsockopt", "connect", "socket"},
    "configuration file checks": {"newfstatat", "access", "faccessat", "faccessat2", "openat",
                                  "statx"},
    "locks (futex)": {"futex"},
}
MALLOC = re.compile(r"^(malloc|free|cfree|_int_malloc|_int_free|_int_realloc|realloc|calloc|"
                    r"malloc_consolidate|tcache_\w+|arena_get2|_int_memalign|__libc_malloc|"
                    r"__libc_free|__libc_calloc|__libc_realloc|unlink_chunk|sysmalloc|"
                    r"alloc_perturb|__default_morecore|new_heap|grow_heap|heap_trim|"
                    r"systrim|__malloc_arena_thread_freeres|tcache_thread_shutdown|"
                    r"arena_thread_freeres|operator new|operator delete)")
THREAD_USER = re.compile(r"^(start_thread|pthread_create@*\w*|__pthread_create_2_1|allocate_stack|"
                         r"__nptl_\w+|__libc_thread_freeres|__call_tls_dtors|__pthread_\w+|"
                         r"_dl_allocate_tls\w*|__GI___nptl\w*|__free_stacks|"
                         r"advise_stack_range|clone3|__clone_internal\w*)")


def samples(stream):
    head, frames = None, []
    for line in stream:
        line = line.rstrip("\n")
        if not line.strip():
            if head is not None:
                yield head, frames
            head, frames = None, []
            continue
        if not line.startswith((" ", "\t")):
            if head is not None:
                yield head, frames
            head, frames = line, []
            continue
        m = re.match(r"^\s*([0-9a-f]+)\s+(.*?)\s+\((.*)\)$", line)
        if m:
            sym = re.sub(r"\+0x[0-9a-f]+$", "", m.group(2))
            frames.append((sym, m.group(3)))
    if head is not None:
        yield head, frames


def classify(frames):
    kernel = [s for s, d in frames if "kernel" in d]
    for s in kernel:
        m = SYSCALL_FRAME.match(s)
        if m:
            return "syscall", m.group(1)
    if "do_syscall_64" in kernel or "entry_SYSCALL_64_after_hwframe" in kernel:
        for s in kernel:
            if s in KERNEL_SYSCALL:
                return "syscall", KERNEL_SYSCALL[s]
        for s, d in frames:
            if "kernel" not in d:
                return "syscall", LIBC_WRAPPERS.get(s, s)
        return "syscall", "unknown"
    if any(s in ("asm_exc_page_fault", "exc_page_fault") for s in kernel):
        return "kernel", "page faults"
    if any(s in ("ret_from_fork", "schedule_tail") for s in kernel):
        return "kernel", "new thread's first switch (ret_from_fork)"
    if kernel:
        if any(s.startswith(("asm_sysvec", "asm_common_interrupt", "__do_softirq", "irq_exit"))
               for s in kernel):
            return "kernel", "interrupts/softirq"
        return "kernel", "kernel other"
    if not frames:
        return "user", "unknown"
    sym, dso = frames[0]
    if MALLOC.match(sym):
        return "user", "malloc/free"
    if THREAD_USER.match(sym):
        return "user", "thread start/exit (C library)"
    if "libc.so" in dso or "ld-linux" in dso:
        return "user", "C library other"
    if "libstdc++" in dso:
        return "user", "C++ library"
    if "mariadb" in dso or "mysql" in dso:
        return "user", "MariaDB client library"
    if "vireod" in dso:
        return "user", "vireod code"
    return "user", f"other ({dso.split('/')[-1]})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--requests", type=int, default=0)
    ap.add_argument("--top", type=int, default=25)
    ap.add_argument("--name", default="vireod")
    ap.add_argument("--brief", action="store_true", help="purposes and system calls only")
    args = ap.parse_args()

    total = 0
    buckets = collections.Counter()
    syscalls = collections.Counter()
    leaf = collections.Counter()
    for head, frames in samples(sys.stdin):
        parts = head.split()
        # "comm pid/tid" or "comm pid tid"
        pid = None
        for p in parts[1:]:
            p0 = p.split("/")[0]
            if p0.isdigit():
                pid = int(p0)
                break
        if pid != args.pid:
            continue
        total += 1
        kind, name = classify(frames)
        if kind == "syscall":
            syscalls[name] += 1
        else:
            buckets[name] += 1
        if frames:
            leaf[f"{frames[0][0]} [{frames[0][1].split('/')[-1]}]"] += 1
    if total == 0:
        print("no samples for that PID")
        return 1

    pct = lambda n: 100.0 * n / total
    print(f"{total} CPU samples of {args.name} (PID {args.pid})")
    print()
    print("where the time goes, by purpose:")
    grouped = collections.Counter()
    for name, n in syscalls.items():
        for g, names in GROUPS.items():
            if name in names:
                grouped[g] += n
                break
        else:
            grouped["other syscalls"] += n
    grouped["thread per connection"] += buckets.get("page faults", 0) + buckets.get(
        "new thread's first switch (ret_from_fork)", 0) + buckets.get(
        "thread start/exit (C library)", 0)
    for name in ("malloc/free", "C library other", "C++ library", "MariaDB client library",
                 "vireod code", "interrupts/softirq", "kernel other"):
        if buckets.get(name):
            grouped[f"user: {name}" if name not in ("interrupts/softirq", "kernel other")
                    else name] += buckets[name]
    for name, n in buckets.items():
        if name.startswith("other (") or name == "unknown":
            grouped["user: other"] += n
    for g, n in grouped.most_common():
        print(f"  {pct(n):5.1f}%  {g}")
    print("  (thread per connection = clone3, exit, madvise, mmap/munmap/mprotect, rseq,")
    print("   set_robust_list, rt_sigprocmask, page faults, the new thread's first switch,")
    print("   and the C library's thread start/exit code)")
    print()
    print("by system call (time inside the kernel for it, including TCP work it triggers):")
    for name, n in syscalls.most_common():
        if pct(n) >= 0.2:
            print(f"  {pct(n):5.1f}%  {name}")
    if args.brief:
        return 0
    print()
    print("outside system calls:")
    for name, n in buckets.most_common():
        if pct(n) >= 0.2:
            print(f"  {pct(n):5.1f}%  {name}")
    print()
    print(f"top {args.top} functions the samples were in (self time):")
    for name, n in leaf.most_common(args.top):
        print(f"  {pct(n):5.1f}%  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
