#include "gui_support.h"

#include <wx/msgdlg.h>
#include <wx/timer.h>

namespace nosk::test {

int DialogRecorder::Enter(wxDialog* dialog) {
    ShownDialog shown;
    shown.className = wxString(dialog->GetClassInfo()->GetClassName()).utf8_string();
    shown.title = dialog->GetTitle().utf8_string();
    if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
        shown.title = box->GetCaption().utf8_string();
        shown.message = box->GetMessage().utf8_string();
        shown.style = box->GetMessageDialogStyle();
    }
    m_shown.push_back(shown);
    if (m_plans.empty()) {
        ADD_FAILURE() << "unexpected modal dialog \"" << shown.title << "\": " << shown.message;
        return wxID_CANCEL;
    }
    Answer answer = std::move(m_plans.front());
    m_plans.pop_front();
    return answer(dialog);
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        wxTheApp->ProcessPendingEvents();
        wxYield();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void Pump(std::chrono::milliseconds duration) {
    PumpUntil([] { return false; }, duration);
}

void Click(wxButton* button) {
    ASSERT_TRUE(button->IsEnabled()) << "clicked a disabled button: " << button->GetLabel();
    ASSERT_TRUE(button->IsShown());
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

int RunModal(wxDialog& dialog, std::function<void()> whileRunning, std::chrono::milliseconds timeout) {
    DialogRecorder::Get().Plan([](wxDialog*) { return wxID_NONE; });  // let it run for real
    wxTimer guard;
    guard.Bind(wxEVT_TIMER, [&dialog](wxTimerEvent&) {
        ADD_FAILURE() << "the dialog did not end";
        if (dialog.IsModal()) dialog.EndModal(wxID_ABORT);
    });
    guard.StartOnce(static_cast<int>(timeout.count()));
    dialog.CallAfter(std::move(whileRunning));
    const int result = dialog.ShowModal();
    guard.Stop();
    return result;
}

}  // namespace nosk::test
