#include "binding/tools/worker_pool.h"

#include <sched.h>

namespace tarnex::tools {

WorkerPool::WorkerPool(int workers) {
    threads_.reserve(static_cast<std::size_t>(workers > 1 ? workers - 1 : 0));
    try {
        for (int i = 1; i < workers; ++i) threads_.emplace_back([this, i] { loop(i); });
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

void WorkerPool::run_erased(int parts, const void* body, Thunk thunk) {
    const int own = static_cast<int>(threads_.size());
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    if (parts <= 1 || own == 0 || !busy.owns_lock()) {
        // Alone, or another caller's job holds the threads: every part here.
        for (int p = 0; p < parts; ++p) thunk(body, p);
        return;
    }
    const int handed = std::min(parts, own + 1) - 1;  // parts 1 .. handed go to threads
    {
        std::lock_guard<std::mutex> lock(m_);
        body_ = body;
        thunk_ = thunk;
        parts_ = handed + 1;
        pending_ = handed;
        ++generation_;
    }
    wake_.notify_all();
    thunk(body, 0);
    for (int p = handed + 1; p < parts; ++p) thunk(body, p);
    std::unique_lock<std::mutex> lock(m_);
    done_.wait(lock, [this] { return pending_ == 0; });
}

// Thread `index` (1 .. workers-1) runs part `index` of each job that has one.
void WorkerPool::loop(int index) {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        if (index >= parts_) continue;
        const void* body = body_;
        const Thunk thunk = thunk_;
        lock.unlock();
        thunk(body, index);
        lock.lock();
        if (--pending_ == 0) done_.notify_one();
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
