#pragma once
// Debug invariant checks. ORVO_DCHECK(condition) states what a caller must never do (insert a
// null object, unlock what it does not hold, use an object from a thread it is not bound to).
// In the sanitizer, ThreadSanitizer and fuzz builds (ORVO_DCHECK_IS_ON, set by the build) a
// false condition prints "DCHECK failed: <condition>" with the place to stderr and aborts; in
// other builds the condition is not evaluated and costs nothing. Never put work the program
// needs inside the condition.
//
// ThreadChecker binds an object to the thread that created it (or to the first thread that uses
// it after DetachFromThread):
//     ORVO_DCHECK_CALLED_ON_VALID_THREAD(checker_);
// ExclusiveSection holds a section (one request of a client, ...) to one thread at a time; the
// thread inside may enter again (nested calls), a second thread entering meanwhile fails:
//     platform::ExclusiveSection::Scope inside(section_);
#include <mutex>
#include <thread>

namespace platform {

[[noreturn]] void DcheckFailed(const char* condition, const char* file, int line) noexcept;

}  // namespace platform

#if defined(ORVO_DCHECK_IS_ON) && ORVO_DCHECK_IS_ON
#define ORVO_DCHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::platform::DcheckFailed(#condition, __FILE__, __LINE__))
#else
#define ORVO_DCHECK(condition) static_cast<void>(sizeof(!(condition)))
#endif

namespace platform {

#if defined(ORVO_DCHECK_IS_ON) && ORVO_DCHECK_IS_ON
class ThreadChecker {
public:
    ThreadChecker() noexcept;
    ThreadChecker(const ThreadChecker&) = delete;
    ThreadChecker& operator=(const ThreadChecker&) = delete;

    // True on the bound thread; an unbound checker binds to the calling thread.
    bool CalledOnValidThread() const noexcept;
    // Unbinds: the next CalledOnValidThread binds to its thread (an object handed to a thread).
    void DetachFromThread() noexcept;

private:
    mutable std::mutex mutex_;
    mutable std::thread::id owner_;
};

class ExclusiveSection {
public:
    ExclusiveSection() = default;
    ExclusiveSection(const ExclusiveSection&) = delete;
    ExclusiveSection& operator=(const ExclusiveSection&) = delete;

    class Scope {
    public:
        explicit Scope(ExclusiveSection& section) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        ExclusiveSection& section_;
    };

private:
    std::mutex mutex_;
    std::thread::id owner_;
    unsigned depth_ = 0;
};
#else
class ThreadChecker {
public:
    bool CalledOnValidThread() const noexcept { return true; }
    void DetachFromThread() noexcept {}
};

class ExclusiveSection {
public:
    class Scope {
    public:
        explicit Scope(ExclusiveSection&) noexcept {}
    };
};
#endif

}  // namespace platform

#define ORVO_DCHECK_CALLED_ON_VALID_THREAD(checker) ORVO_DCHECK((checker).CalledOnValidThread())
