// Test support for the desktop program: a modal-dialog hook that answers the
// dialogs a test planned for and fails on any other, and event pumping.
#pragma once

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/toplevel.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace nosk::test {

struct ShownDialog {
    std::string className;
    std::string title;
    std::string message;  // message boxes only
    long style = 0;       // message boxes only
};

class DialogRecorder : public wxModalDialogHook {
public:
    using Answer = std::function<int(wxDialog*)>;

    DialogRecorder() {
        Register();
        s_current = this;
    }
    ~DialogRecorder() override {
        Unregister();
        s_current = nullptr;
    }
    static DialogRecorder& Get() { return *s_current; }

    // The next modal dialog gets this answer; wxID_NONE lets it run for real.
    void Plan(Answer answer) { m_plans.push_back(std::move(answer)); }
    void PlanOk() {
        Plan([](wxDialog*) { return wxID_OK; });
    }
    std::vector<ShownDialog> TakeShown() { return std::exchange(m_shown, {}); }
    bool AllPlansUsed() const { return m_plans.empty(); }
    void Reset() {
        m_plans.clear();
        m_shown.clear();
    }

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog*) override {}

private:
    std::deque<Answer> m_plans;
    std::vector<ShownDialog> m_shown;
    static inline DialogRecorder* s_current = nullptr;
};

// Processes events until `done` holds or `timeout` passes; returns done().
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));
void Pump(std::chrono::milliseconds duration);

// A click as the user would make it: refused on a disabled or hidden button.
void Click(wxButton* button);

// Runs `dialog` modally, calls `whileRunning` once its loop runs, and returns
// its result; wxID_ABORT when it has not ended within `timeout` (then it is
// ended, so that a fault fails the test instead of hanging it).
int RunModal(wxDialog& dialog, std::function<void()> whileRunning,
             std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The size a shown top-level window has on the screen. The toolkit's own
// dialogs (the file chooser) are not followed by GetSize under GTK.
wxSize ShownSize(wxTopLevelWindow* window);

// Whether the shown window's title bar offers a close box.
bool HasCloseBox(wxTopLevelWindow* window);

}  // namespace nosk::test
