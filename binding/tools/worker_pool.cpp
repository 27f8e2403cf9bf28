#include "binding/tools/worker_pool.h"

#include <immintrin.h>

#include <sched.h>

namespace tarnex::tools {

namespace {

// Pause instructions a thread spends watching for work before it sleeps
// (a pause takes some 10 to 40 nanoseconds).
constexpr int watch_pauses = 2000;

// True once done() holds, watching for a bounded while; false if it still
// does not.
template <class Done>
bool watch(const Done& done) {
    for (int i = 0; i < watch_pauses; ++i) {
        if (done()) return true;
        _mm_pause();
    }
    return done();
}

}  // namespace

WorkerPool::WorkerPool(int workers) {
    threads_.reserve(static_cast<std::size_t>(workers > 1 ? workers - 1 : 0));
    try {
        for (int i = 1; i < workers; ++i) threads_.emplace_back([this] { loop(); });
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(m_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

// Runs parts of the current job until none is left.
void WorkerPool::take_parts() {
    for (int p; (p = next_.fetch_add(1, std::memory_order_relaxed)) < parts_;) thunk_(body_, p);
}

void WorkerPool::run_erased(int parts, int threads, const void* body, Thunk thunk) {
    if (parts <= 1 || threads <= 1 || threads_.empty()) {
        for (int p = 0; p < parts; ++p) thunk(body, p);
        return;
    }
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) {
        // Alone, or another caller's job holds the threads: every part here.
        for (int p = 0; p < parts; ++p) thunk(body, p);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_);
        body_ = body;
        thunk_ = thunk;
        parts_ = parts;
        next_.store(0, std::memory_order_relaxed);
        open_ = true;
        ++generation_;
    }
    const int helpers = threads - 1;
    if (helpers >= static_cast<int>(threads_.size()))
        wake_.notify_all();
    else
        for (int i = 0; i < helpers; ++i) wake_.notify_one();
    take_parts();
    // No part is left to take: close the job to latecomers and wait for the
    // threads still running one.
    {
        std::lock_guard<std::mutex> lock(m_);
        open_ = false;
    }
    if (watch([this] { return attached_.load(std::memory_order_acquire) == 0; })) {
        // The threads' last writes are seen through the mutex they left by.
        std::lock_guard<std::mutex> lock(m_);
        return;
    }
    std::unique_lock<std::mutex> lock(m_);
    detached_.wait(lock, [this] { return attached_.load(std::memory_order_relaxed) == 0; });
}

void WorkerPool::loop() {
    std::uint64_t seen = 0;
    for (;;) {
        watch([&] {
            return stopping_.load(std::memory_order_relaxed) ||
                   generation_.load(std::memory_order_relaxed) != seen;
        });
        std::unique_lock<std::mutex> lock(m_);
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        if (!open_) continue;  // woke after the job ended
        attached_.fetch_add(1, std::memory_order_relaxed);
        lock.unlock();
        take_parts();
        lock.lock();
        if (attached_.fetch_sub(1, std::memory_order_release) == 1 && !open_) detached_.notify_one();
    }
}

int available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace tarnex::tools
