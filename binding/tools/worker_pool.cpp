#include "binding/tools/worker_pool.h"

#include <sched.h>

namespace tarnex::tools {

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

void WorkerPool::run_erased(int parts, const void* body, Thunk thunk) {
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    if (parts <= 1 || threads_.empty() || !busy.owns_lock()) {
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
    wake_.notify_all();
    take_parts();
    // No part is left to take: close the job to latecomers and wait for the
    // threads still running one.
    std::unique_lock<std::mutex> lock(m_);
    open_ = false;
    detached_.wait(lock, [this] { return attached_ == 0; });
}

void WorkerPool::loop() {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        if (!open_) continue;  // woke after the job ended
        ++attached_;
        lock.unlock();
        take_parts();
        lock.lock();
        if (--attached_ == 0 && !open_) detached_.notify_one();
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
