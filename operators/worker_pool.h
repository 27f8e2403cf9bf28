// A fixed set of threads that run the parts of one job at a time, for the
// package's compiled module (tarnex_tools._native).
//
// A pool of k workers holds k - 1 threads of its own plus the calling
// thread.  The threads are started when the pool is made.  After a
// job a thread watches for the next one for a short while (about 50
// microseconds: Krylov methods call products and vector operations back
// to back, and waking a sleeping thread costs tens of microseconds), then
// sleeps on a condition variable until one comes; the destructor wakes and
// joins them.  A job is a number of parts; the caller and every thread
// that wakes while the job is open take parts from a shared counter until
// none is left, so a thread the system runs late leaves its share to the
// others instead of holding the job up.  One job runs at a time: a caller
// that finds the pool busy runs all of its parts itself.  Every job is
// split by its caller into parts whose results do not depend on which
// thread runs them, so every way gives the same bits.
//
// fork(): a child process holds only the thread that forked.  Handlers
// installed with pthread_atfork take every live pool's locks before the
// fork (so no job is half-posted and no thread is inside one), release
// them in the parent, and in the child forget the parent's threads (they
// do not exist there: they are neither joined nor detached), make the
// pool's locks and condition variables anew and mark the pool to start its
// threads again on its next job.  A child thus keeps every pool usable and
// can destroy it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnex::tools {

class WorkerPool {
  public:
    // A pool of `workers` >= 1 threads (the caller counts as one).  Throws
    // std::system_error when a thread cannot be started.
    explicit WorkerPool(int workers);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    int workers() const { return workers_; }

    // Calls body(part) for part = 0 .. parts-1, each exactly once, on the
    // caller and at most threads - 1 of the pool's threads (the others
    // sleep on), and returns when all have returned.  body must not throw.
    template <class Body>
    void run(int parts, int threads, const Body& body) {
        run_erased(parts, threads, &body,
                   [](const void* b, int part) { (*static_cast<const Body*>(b))(part); });
    }

    // How many threads a job of `work` units should use: one for every
    // `grain` units (waking a thread costs about as much), at most workers().
    int threads_for(std::int64_t work, std::int64_t grain) const {
        const std::int64_t t = work / grain;
        return t < 1 ? 1 : t < workers() ? static_cast<int>(t) : workers();
    }

    // The fork handlers, for every live pool (see above).
    static void before_fork();
    static void after_fork_in_parent();
    static void after_fork_in_child();

  private:
    using Thunk = void (*)(const void*, int);
    void run_erased(int parts, int threads, const void* body, Thunk thunk);
    void start_threads();
    void stop_threads();
    void forget();
    void take_parts();
    void loop();

    const int workers_;
    std::vector<std::thread> threads_;  // empty in a forked child until its next job
    bool restart_ = false;              // (under busy_) a forked child: start them on the next job
    std::mutex busy_;  // held by the caller whose job the threads run

    std::mutex m_;
    std::condition_variable wake_;      // a new job, or the end
    std::condition_variable detached_;  // the last thread left the job
    // Written under m_; read without it while a thread spins.
    std::atomic<std::uint64_t> generation_{0};  // counts the jobs handed to the threads
    std::atomic<bool> stopping_{false};
    bool open_ = false;             // threads may still join the current job
    std::atomic<int> attached_{0};  // threads in the current job
    // The current job: parts handed out through next_.
    const void* body_ = nullptr;
    Thunk thunk_ = nullptr;
    int parts_ = 0;
    std::atomic<int> next_{0};
};

// The number of processors this process may run on (its affinity mask), at
// least 1: what workers = -1 means.
int available_cores();

}  // namespace tarnex::tools
