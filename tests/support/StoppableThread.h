// A thread that runs until its owner's scope ends: a failed assertion that returns early stops and
// joins it, where a plain std::thread left joinable would end the whole test program.
#pragma once

#include <atomic>
#include <thread>
#include <utility>

class StoppableThread {
public:
    // `body` takes the stop flag and returns soon after it is set.
    template <class Body>
    explicit StoppableThread(Body body)
        : m_thread([this, body = std::move(body)]() mutable { body(m_stop); }) {}
    ~StoppableThread() { Stop(); }
    StoppableThread(const StoppableThread&) = delete;
    StoppableThread& operator=(const StoppableThread&) = delete;

    void Stop() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
