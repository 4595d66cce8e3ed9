// Records what a served port tells its owner (blocks answered, the device
// going away, write errors), and can wait for it; shared by the tests of
// the whole server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "service/served_port.h"

namespace nosk::test {

class ServedRecord {
public:
    ServedPort::Events Hooks() {
        ServedPort::Events e;
        e.progress = [this](std::uint32_t pos) { Add(progress, pos); };
        e.lost = [this](const serial::DeviceStatus& st) { Add(lost, st); };
        e.writeError = [this](const serial::DeviceStatus& st) { Add(writeErrors, st); };
        return e;
    }
    template <class Pred>
    bool WaitFor(Pred pred, std::chrono::milliseconds t = std::chrono::seconds(5)) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, t, pred);
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::uint32_t> progress;
    std::vector<serial::DeviceStatus> lost;
    std::vector<serial::DeviceStatus> writeErrors;

private:
    template <class T>
    void Add(std::vector<T>& to, const T& value) {
        std::lock_guard lock(m);
        to.push_back(value);
        cv.notify_all();
    }
};

}  // namespace nosk::test
