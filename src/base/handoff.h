// Work handed to another thread through GLib (g_main_context_invoke and the
// like) is ordered by GLib's own locks, which are futexes ThreadSanitizer
// cannot see. handed_over before the hand-off and taken_over where the work
// starts tell it so; elsewhere they are nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace quarnel::handoff {

inline void handed_over([[maybe_unused]] void* what) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(what);
#endif
}

inline void taken_over([[maybe_unused]] void* what) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(what);
#endif
}

}  // namespace quarnel::handoff
