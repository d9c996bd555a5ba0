// Clang thread-safety annotations; empty under other compilers.
#pragma once

#if defined(__clang__)
#define VIREOD_TSA(x) __attribute__((x))
#else
#define VIREOD_TSA(x)
#endif

#define CAPABILITY(x) VIREOD_TSA(capability(x))
#define SCOPED_CAPABILITY VIREOD_TSA(scoped_lockable)
#define GUARDED_BY(x) VIREOD_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VIREOD_TSA(pt_guarded_by(x))
#define REQUIRES(...) VIREOD_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VIREOD_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) VIREOD_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRE(...) VIREOD_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VIREOD_TSA(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VIREOD_TSA(no_thread_safety_analysis)
