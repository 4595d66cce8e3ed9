// Records what a served port tells its owner (blocks answered, the device
// going away, write errors), and can wait for it; shared by the tests of
// the whole server. The port's threads write; the test reads copies.
#pragma once

#include <cstdint>
#include <vector>

#include "service/served_port.h"
#include "support/guarded_record.h"

namespace nosk::test {

class ServedRecord : public GuardedRecord {
public:
    ServedPort::Events Hooks() {
        ServedPort::Events e;
        e.progress = [this](std::uint32_t pos) { Change([&] { m_progress.push_back(pos); }); };
        e.lost = [this](const serial::DeviceStatus& st) { Change([&] { m_lost.push_back(st); }); };
        e.writeError = [this](const serial::DeviceStatus& st) { Change([&] { m_writeErrors.push_back(st); }); };
        return e;
    }
    std::vector<std::uint32_t> Progress() const {
        return Read([&] { return m_progress; });
    }
    std::vector<serial::DeviceStatus> Lost() const {
        return Read([&] { return m_lost; });
    }
    std::vector<serial::DeviceStatus> WriteErrors() const {
        return Read([&] { return m_writeErrors; });
    }

private:
    std::vector<std::uint32_t> m_progress;
    std::vector<serial::DeviceStatus> m_lost;
    std::vector<serial::DeviceStatus> m_writeErrors;
};

}  // namespace nosk::test
