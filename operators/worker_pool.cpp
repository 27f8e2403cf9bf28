#include "operators/worker_pool.h"

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <new>
#include <system_error>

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

// The live pools, for the fork handlers.  Never destroyed: a pool may be
// destroyed after the static objects are.
struct Registry {
    std::mutex m;
    std::vector<WorkerPool*> pools;
};

Registry& registry() {
    static Registry* const r = new Registry;
    return *r;
}

// Makes `object` anew in its own storage without destroying it: the fork
// child's way to drop locks, condition variables and thread handles that
// the parent's threads held or waited on (their destructors would wait for,
// or end the process over, threads that do not exist there).
template <class T>
void renew(T& object) {
    ::new (static_cast<void*>(&object)) T();
}

}  // namespace

WorkerPool::WorkerPool(int workers) : workers_(workers > 1 ? workers : 1) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        const int e = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        if (e != 0) throw std::system_error(e, std::generic_category(), "pthread_atfork");
    });
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.m);
        r.pools.push_back(this);
    }
    try {
        start_threads();
    } catch (...) {
        forget();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    forget();
    stop_threads();
}

// Takes the pool off the fork handlers' list.
void WorkerPool::forget() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.m);
    r.pools.erase(std::find(r.pools.begin(), r.pools.end(), this));
}

// Starts workers() - 1 threads; on failure stops those started and throws.
void WorkerPool::start_threads() {
    try {
        threads_.reserve(static_cast<std::size_t>(workers_ - 1));
        for (int i = 1; i < workers_; ++i) threads_.emplace_back([this] { loop(); });
    } catch (...) {
        stop_threads();
        throw;
    }
}

void WorkerPool::stop_threads() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
}

void WorkerPool::before_fork() {
    Registry& r = registry();
    r.m.lock();
    // Every job in progress ends first: its caller holds busy_ until the
    // last thread has left it.
    for (WorkerPool* p : r.pools) {
        p->busy_.lock();
        p->m_.lock();
    }
}

void WorkerPool::after_fork_in_parent() {
    Registry& r = registry();
    for (WorkerPool* p : r.pools) {
        p->m_.unlock();
        p->busy_.unlock();
    }
    r.m.unlock();
}

void WorkerPool::after_fork_in_child() {
    Registry& r = registry();
    for (WorkerPool* p : r.pools) {
        // The parent's threads are not in this process: each handle is
        // made empty in place (not joined or detached), then dropped.
        for (std::thread& t : p->threads_) renew(t);
        p->threads_.clear();
        renew(p->busy_);
        renew(p->m_);
        renew(p->wake_);
        renew(p->detached_);
        p->stopping_ = false;
        p->open_ = false;
        p->attached_ = 0;
        p->restart_ = p->workers_ > 1;
    }
    renew(r.m);
}

// Runs parts of the current job until none is left.
void WorkerPool::take_parts() {
    for (int p; (p = next_.fetch_add(1, std::memory_order_relaxed)) < parts_;) thunk_(body_, p);
}

void WorkerPool::run_erased(int parts, int threads, const void* body, Thunk thunk) {
    if (parts <= 1 || threads <= 1 || workers_ == 1) {
        for (int p = 0; p < parts; ++p) thunk(body, p);
        return;
    }
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    if (busy.owns_lock() && restart_) {
        // The first job in a forked child: the threads again, or (when they
        // cannot be started) every job on its caller from now on.
        restart_ = false;
        stopping_ = false;
        try {
            start_threads();
        } catch (...) {
        }
    }
    if (!busy.owns_lock() || threads_.empty()) {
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
