// Headless Chromium from Debian, driven by a test over its DevTools
// protocol: a WebSocket on the loopback, JSON commands and their answers.
// Just enough to load a page, run a line of script in it and take a
// screenshot.
#pragma once

#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_posix.h"
#include "support/http_posix.h"

namespace nosk::test {

// The headless Chromium of this machine; empty when there is none.
inline std::string ChromiumBinary() {
    for (const char* path : {"/usr/bin/chromium-headless-shell", "/usr/bin/chromium"})
        if (::access(path, X_OK) == 0) return path;
    return {};
}

inline std::string Base64Decode(const std::string& in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (const char c : in) {
        const int v = value(c);
        if (v < 0) continue;
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

class Browser {
public:
    Browser(const std::string& binary, const std::filesystem::path& profile)
        : m_child(Command(binary, profile)) {
        if (!m_child.WaitForStderr("DevTools listening on ", std::chrono::seconds(60))) {
            m_problem = "Chromium did not start: " + m_child.Stderr();
            return;
        }
        std::smatch m;
        const std::string err = m_child.Stderr();
        if (!std::regex_search(err, m, std::regex(R"(ws://127\.0\.0\.1:(\d+)/)"))) {
            m_problem = "no DevTools address in: " + err;
            return;
        }
        const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
        // The page Chromium opened, and its own WebSocket.
        std::string target, seen;
        for (int i = 0; i < 100 && target.empty(); ++i) {
            const auto list = HttpGet(port, "/json/list");
            if (list) seen = list->headers + "\n" + list->body;
            if (list && list->status == 200) {
                const auto pages = nlohmann::json::parse(list->body, nullptr, false);
                if (pages.is_array())
                    for (const auto& p : pages)
                        if (p.value("type", "") == "page") target = p.value("webSocketDebuggerUrl", "");
            }
            if (target.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!std::regex_search(target, m, std::regex(R"(ws://[^/]+(/devtools/page/\S+))"))) {
            m_problem = "no page to drive in: " + seen;
            return;
        }
        m_socket = ConnectLoopback(port);
        const std::string hello = "GET " + std::string(m[1]) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (!m_socket.Valid() || !SendAll(hello)) {
            m_problem = "cannot reach DevTools";
            return;
        }
        std::string answer;
        while (answer.find("\r\n\r\n") == std::string::npos) {
            char c;
            if (!ReadExact(&c, 1)) break;
            answer += c;
        }
        if (answer.rfind("HTTP/1.1 101", 0) != 0) m_problem = "DevTools refused the WebSocket: " + answer;
    }

    ~Browser() {
        if (m_problem.empty()) Call("Browser.close", nlohmann::json::object(), std::chrono::seconds(5));
        m_child.Wait(std::chrono::seconds(10));
    }

    const std::string& Problem() const { return m_problem; }

    // The command's result; nullopt on an error or no answer in time.
    std::optional<nlohmann::json> Call(const std::string& method, const nlohmann::json& params,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const int id = ++m_id;
        if (!SendFrame(nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump())) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto message = ReadMessage(deadline);
            if (!message) return std::nullopt;
            const auto j = nlohmann::json::parse(*message, nullptr, false);
            if (!j.is_object() || j.value("id", 0) != id) continue;  // events, or older answers
            if (j.contains("error")) return std::nullopt;
            return j.value("result", nlohmann::json::object());
        }
        return std::nullopt;
    }

    // The value of a script expression in the page.
    std::optional<nlohmann::json> Evaluate(const std::string& expression) {
        const auto r = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
        if (!r || !r->contains("result")) return std::nullopt;
        return (*r)["result"].value("value", nlohmann::json());
    }

private:
    static std::vector<std::string> Command(const std::string& binary, const std::filesystem::path& profile) {
        std::vector<std::string> args{binary,
                                      "--headless",
                                      "--no-sandbox",  // as root, as tests run here
                                      "--disable-gpu",
                                      "--disable-dev-shm-usage",
                                      "--no-first-run",
                                      "--hide-scrollbars",
                                      "--window-size=1100,460",
                                      "--remote-debugging-address=127.0.0.1",
                                      "--remote-debugging-port=0",
                                      "--user-data-dir=" + profile.string(),
                                      "about:blank"};
        return args;
    }

    bool SendAll(const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(m_socket.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool ReadExact(char* out, std::size_t n, std::chrono::steady_clock::time_point deadline =
                                                 std::chrono::steady_clock::now() + std::chrono::seconds(30)) {
        for (std::size_t got = 0; got < n;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_socket.Get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t r = ::recv(m_socket.Get(), out + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    // One text frame, masked as a client's must be.
    bool SendFrame(const std::string& text) {
        std::string frame;
        frame += static_cast<char>(0x81);
        const std::uint64_t n = text.size();
        if (n < 126) {
            frame += static_cast<char>(0x80 | n);
        } else if (n < 65536) {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(n >> 8);
            frame += static_cast<char>(n & 0xFF);
        } else {
            frame += static_cast<char>(0x80 | 127);
            for (int i = 7; i >= 0; --i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
        }
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(mask, 4);
        for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
        return SendAll(frame);
    }

    std::optional<std::string> ReadMessage(std::chrono::steady_clock::time_point deadline) {
        std::string message;
        for (;;) {
            unsigned char head[2];
            if (!ReadExact(reinterpret_cast<char*>(head), 2, deadline)) return std::nullopt;
            std::uint64_t n = head[1] & 0x7F;
            if (n >= 126) {
                unsigned char ext[8];
                const int bytes = n == 126 ? 2 : 8;
                if (!ReadExact(reinterpret_cast<char*>(ext), static_cast<std::size_t>(bytes), deadline)) return std::nullopt;
                n = 0;
                for (int i = 0; i < bytes; ++i) n = (n << 8) | ext[i];
            }
            std::string payload(n, '\0');
            if (n > 0 && !ReadExact(payload.data(), n, deadline)) return std::nullopt;
            const int opcode = head[0] & 0x0F;
            if (opcode == 0x8) return std::nullopt;  // closed
            if (opcode == 0x9 || opcode == 0xA) continue;  // ping, pong
            message += payload;
            if (head[0] & 0x80) return message;
        }
    }

    Child m_child;
    UniqueFd m_socket;
    std::string m_problem;
    int m_id = 0;
};

}  // namespace nosk::test
