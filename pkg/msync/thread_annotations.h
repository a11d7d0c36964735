// Clang's thread-safety annotations, as macros that are no-ops elsewhere.
//
// Put them on the members a lock guards and on the functions that need a
// lock held, so that a clang build (scripts/test --thread-safety) checks
// every access at compile time:
//
//   msync::Mutex mu_;
//   int count_ SPEDRA_GUARDED_BY(mu_);
//   void BumpLocked() SPEDRA_REQUIRES(mu_);
//
// Only types annotated as capabilities take part: use msync::Mutex,
// msync::SharedMutex and their lock guards (mutex.h) for annotated locks.
#pragma once

#if defined(__clang__)
#define SPEDRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SPEDRA_THREAD_ANNOTATION(x)
#endif

#define SPEDRA_CAPABILITY(x) SPEDRA_THREAD_ANNOTATION(capability(x))
#define SPEDRA_SCOPED_CAPABILITY SPEDRA_THREAD_ANNOTATION(scoped_lockable)
#define SPEDRA_GUARDED_BY(x) SPEDRA_THREAD_ANNOTATION(guarded_by(x))
#define SPEDRA_PT_GUARDED_BY(x) SPEDRA_THREAD_ANNOTATION(pt_guarded_by(x))
#define SPEDRA_ACQUIRED_BEFORE(...) SPEDRA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define SPEDRA_ACQUIRED_AFTER(...) SPEDRA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define SPEDRA_REQUIRES(...) SPEDRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define SPEDRA_REQUIRES_SHARED(...) SPEDRA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define SPEDRA_ACQUIRE(...) SPEDRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define SPEDRA_ACQUIRE_SHARED(...) SPEDRA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define SPEDRA_RELEASE(...) SPEDRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define SPEDRA_RELEASE_SHARED(...) SPEDRA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define SPEDRA_RELEASE_GENERIC(...) SPEDRA_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define SPEDRA_TRY_ACQUIRE(...) SPEDRA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define SPEDRA_EXCLUDES(...) SPEDRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define SPEDRA_ASSERT_CAPABILITY(x) SPEDRA_THREAD_ANNOTATION(assert_capability(x))
#define SPEDRA_RETURN_CAPABILITY(x) SPEDRA_THREAD_ANNOTATION(lock_returned(x))
#define SPEDRA_NO_THREAD_SAFETY_ANALYSIS SPEDRA_THREAD_ANNOTATION(no_thread_safety_analysis)
