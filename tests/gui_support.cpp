#include "gui_support.h"

#include <wx/dynlib.h>
#include <wx/msgdlg.h>
#include <wx/platinfo.h>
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

wxSize ShownSize(wxTopLevelWindow* window) {
    if (wxPlatformInfo::Get().GetPortId() != wxPORT_GTK) return window->GetSize();
    // wxGTK keeps the file chooser's GetSize at its initial value: ask GTK.
    using WindowGetSize = void (*)(void* gtkWindow, int* width, int* height);
    wxDynamicLibrary program;
    program.Attach(wxDynamicLibrary::GetProgramHandle());
    WindowGetSize getSize = nullptr;
    if (program.HasSymbol("gtk_window_get_size"))
        getSize = reinterpret_cast<WindowGetSize>(program.GetSymbol("gtk_window_get_size"));
    program.Detach();
    if (getSize == nullptr) {
        ADD_FAILURE() << "GTK's gtk_window_get_size not found";
        return window->GetSize();
    }
    int width = 0;
    int height = 0;
    getSize(window->GetHandle(), &width, &height);
    return {width, height};
}

}  // namespace nosk::test
