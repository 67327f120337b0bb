// The time bounds of the tests, longer by one factor under a sanitizer, which slows the program
// several times over: a bound that holds on a plain build must not fail there for that alone.
// Deadlines for an effect and limits on time or CPU taken both go through TimeBound.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARVEX_TESTS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARVEX_TESTS_SANITIZED 1
#endif
#endif

#ifdef TARVEX_TESTS_SANITIZED
inline constexpr int kTimeBoundFactor = 5;
#else
inline constexpr int kTimeBoundFactor = 1;
#endif

// A duration (std::chrono) or a number of milliseconds or seconds.
template <class T> constexpr T TimeBound(T bound) {
    return bound * kTimeBoundFactor;
}
