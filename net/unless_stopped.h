// A call the system gives no way to cut short (a host name lookup, which may
// wait on an unanswering name server for half a minute), waited for in a
// way a stop does cut short.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

namespace nosk::serial {

// Runs `work` on a thread of its own and returns its result, or nullopt as
// soon as a stop is asked for. A call not waited for runs on alone: its
// thread holds what it uses, and drops the result when it ends.
template <class T>
std::optional<T> CallUnlessStopped(std::function<T()> work, std::stop_token stop) {
    if (stop.stop_requested()) return std::nullopt;
    struct State {
        std::function<T()> work;
        std::mutex lock;
        std::condition_variable done;
        std::optional<T> result;
    };
    auto state = std::make_shared<State>();
    state->work = std::move(work);
    std::thread worker;
    try {
        worker = std::thread([state] {
            T result = state->work();
            std::lock_guard lock(state->lock);
            state->result.emplace(std::move(result));
            state->done.notify_all();
        });
    } catch (const std::system_error&) {
        // No thread to be had: the call is made here, as it would be anyway.
        return state->work();
    }
    std::stop_callback wake(stop, [&state] {
        std::lock_guard lock(state->lock);
        state->done.notify_all();
    });
    std::unique_lock lock(state->lock);
    state->done.wait(lock, [&] { return state->result.has_value() || stop.stop_requested(); });
    if (!state->result) {
        lock.unlock();
        worker.detach();
        return std::nullopt;
    }
    std::optional<T> result = std::move(state->result);
    lock.unlock();
    worker.join();
    return result;
}

}  // namespace nosk::serial
