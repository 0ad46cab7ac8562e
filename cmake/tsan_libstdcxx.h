// Forced into every file of the ThreadSanitizer build. The sanitizer runtime of clang 14 does not
// see pthread_mutex_clocklock or the rwlock clock locks, which libstdc++ uses for the timed
// mutexes' try_lock_for/try_lock_until; it would then report every such lock's unlock as the
// unlock of a free mutex, and miss what the lock orders. Without these two macros libstdc++ takes
// the timed locks through pthread_mutex_timedlock and the rwlock timed locks, which it does see.
#pragma once
#include <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
