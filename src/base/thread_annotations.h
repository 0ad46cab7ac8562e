// Lock rules the compiler checks: clang's thread-safety attributes behind short macros, empty on
// any other compiler. A field says which mutex guards it (GUARDED_BY), a `*_locked` helper says
// that its caller holds it (REQUIRES), a function that takes a lock says its caller must not
// hold it (EXCLUDES). The clang sanitizer build turns every breach into an error
// (-Werror=thread-safety). Macros only; nothing here runs.
#pragma once

#if defined(__clang__)
#define RC_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define RC_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock (the annotated Mutex of base/mutex.h).
#define CAPABILITY(name) RC_THREAD_ATTRIBUTE(capability(name))
// A type whose life holds a lock (MutexLock).
#define SCOPED_CAPABILITY RC_THREAD_ATTRIBUTE(scoped_lockable)
// A field read or written only under the named mutex.
#define GUARDED_BY(mu) RC_THREAD_ATTRIBUTE(guarded_by(mu))
// What a pointer field points at is read or written only under the named mutex.
#define PT_GUARDED_BY(mu) RC_THREAD_ATTRIBUTE(pt_guarded_by(mu))
// Lock order between two mutexes: this one before (or after) the named ones.
#define ACQUIRED_BEFORE(...) RC_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) RC_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
// The caller holds the named mutexes when it calls, and still holds them after.
#define REQUIRES(...) RC_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// The caller does not hold the named mutexes: the function takes them itself.
#define EXCLUDES(...) RC_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// The function takes (or lets go of) the named mutexes, or `this` when none is named.
#define ACQUIRE(...) RC_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) RC_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) RC_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// The function returns a reference to the named mutex (a mutex behind an accessor).
#define RETURN_CAPABILITY(x) RC_THREAD_ATTRIBUTE(lock_returned(x))
// The function checks at run time that the mutex is held; the analysis takes it as held after.
#define ASSERT_CAPABILITY(x) RC_THREAD_ATTRIBUTE(assert_capability(x))
// Leaves the function out of the analysis: only for the lock primitives themselves.
#define NO_THREAD_SAFETY_ANALYSIS RC_THREAD_ATTRIBUTE(no_thread_safety_analysis)
