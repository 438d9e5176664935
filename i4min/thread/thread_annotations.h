// Lock rules the compiler can check: clang's capability annotations (-Wthread-safety)
// on the lock wrappers and on what each lock guards. Other compilers see nothing.
#pragma once

#if defined(__clang__)
// Everything below goes through this one macro, so I4_ACQUIRE(lock) becomes
// __attribute__((acquire_capability(lock))) under clang.
#define I4_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define I4_THREAD_ATTRIBUTE(x)
#endif

#define I4_CAPABILITY(x) I4_THREAD_ATTRIBUTE(capability(x))
#define I4_SCOPED_CAPABILITY I4_THREAD_ATTRIBUTE(scoped_lockable)
#define I4_GUARDED_BY(x) I4_THREAD_ATTRIBUTE(guarded_by(x))
#define I4_PT_GUARDED_BY(x) I4_THREAD_ATTRIBUTE(pt_guarded_by(x))
// With no argument the capability is the object itself, as on i4_rw_lock::lock(); a guard's
// constructor names the lock it was given.
#define I4_ACQUIRE(...) I4_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define I4_ACQUIRE_SHARED(...) I4_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define I4_RELEASE(...) I4_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define I4_RELEASE_SHARED(...) I4_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define I4_RELEASE_GENERIC(...) I4_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
// The first argument is the return value that means success; any locks follow it.
#define I4_TRY_ACQUIRE(...) I4_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define I4_REQUIRES(...) I4_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define I4_REQUIRES_SHARED(...) I4_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
// The caller must not hold these locks, which catches self-deadlock on a lock that is not
// reentrant.
#define I4_EXCLUDES(...) I4_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define I4_RETURN_CAPABILITY(x) I4_THREAD_ATTRIBUTE(lock_returned(x))
// Skips only the function's own body; its callers are still checked against its other annotations.
#define I4_NO_THREAD_SAFETY_ANALYSIS I4_THREAD_ATTRIBUTE(no_thread_safety_analysis)
