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

namespace {

// A GTK function, found in the program as it runs; null (and the test
// failed) where it is not there.
template <typename Function>
Function GtkFunction(const char* name) {
    wxDynamicLibrary program;
    program.Attach(wxDynamicLibrary::GetProgramHandle());
    Function function = nullptr;
    if (program.HasSymbol(name)) function = reinterpret_cast<Function>(program.GetSymbol(name));
    program.Detach();
    if (function == nullptr) ADD_FAILURE() << "GTK's " << name << " not found";
    return function;
}

bool IsGtk() { return wxPlatformInfo::Get().GetPortId() == wxPORT_GTK; }

}  // namespace

wxSize ShownSize(wxTopLevelWindow* window) {
    if (!IsGtk()) return window->GetSize();
    // wxGTK keeps the file chooser's GetSize at its initial value: ask GTK.
    using WindowGetSize = void (*)(void* gtkWindow, int* width, int* height);
    const auto getSize = GtkFunction<WindowGetSize>("gtk_window_get_size");
    if (getSize == nullptr) return window->GetSize();
    int width = 0;
    int height = 0;
    getSize(window->GetHandle(), &width, &height);
    return {width, height};
}

bool HasCloseBox(wxTopLevelWindow* window) {
    if (!IsGtk()) return window->HasFlag(wxCLOSE_BOX);
    // What the window tells the window manager it may do: the Motif hints
    // on the X window (wxGTK leaves GTK's own "deletable" alone).
    using WidgetGetWindow = void* (*)(void* widget);
    using WindowGetXid = unsigned long (*)(void* gdkWindow);
    using WindowGetDisplay = void* (*)(void* gdkWindow);
    using DisplayGetXDisplay = void* (*)(void* gdkDisplay);
    using InternAtom = unsigned long (*)(void* display, const char* name, int onlyIfExists);
    using GetWindowProperty = int (*)(void* display, unsigned long window, unsigned long property, long offset,
                                      long length, int remove, unsigned long type, unsigned long* actualType,
                                      int* actualFormat, unsigned long* items, unsigned long* bytesAfter,
                                      unsigned char** data);
    using Free = int (*)(void* data);
    const auto widgetWindow = GtkFunction<WidgetGetWindow>("gtk_widget_get_window");
    const auto xid = GtkFunction<WindowGetXid>("gdk_x11_window_get_xid");
    const auto windowDisplay = GtkFunction<WindowGetDisplay>("gdk_window_get_display");
    const auto xDisplay = GtkFunction<DisplayGetXDisplay>("gdk_x11_display_get_xdisplay");
    const auto internAtom = GtkFunction<InternAtom>("XInternAtom");
    const auto getProperty = GtkFunction<GetWindowProperty>("XGetWindowProperty");
    const auto xFree = GtkFunction<Free>("XFree");
    if (!widgetWindow || !xid || !windowDisplay || !xDisplay || !internAtom || !getProperty || !xFree) return false;
    void* gdkWindow = widgetWindow(window->GetHandle());
    if (gdkWindow == nullptr) {
        ADD_FAILURE() << "the window is not realised";
        return false;
    }
    void* display = xDisplay(windowDisplay(gdkWindow));
    const unsigned long hintsAtom = internAtom(display, "_MOTIF_WM_HINTS", 0);
    unsigned long type = 0, items = 0, after = 0;
    int format = 0;
    unsigned char* data = nullptr;
    constexpr unsigned long kAnyPropertyType = 0;
    if (getProperty(display, xid(gdkWindow), hintsAtom, 0, 5, 0, kAnyPropertyType, &type, &format, &items, &after,
                    &data) != 0 ||
        data == nullptr)
        return true;  // no hints: the window manager offers everything
    // flags, functions, decorations, ...: longs as Xlib hands them over.
    const auto* hints = reinterpret_cast<const unsigned long*>(data);
    constexpr unsigned long kFunctionsGiven = 1, kAll = 1, kClose = 1 << 5;
    bool close = true;
    if (items >= 2 && (hints[0] & kFunctionsGiven) != 0)
        close = (hints[1] & kAll) != 0 ? (hints[1] & kClose) == 0 : (hints[1] & kClose) != 0;
    xFree(data);
    return close;
}

}  // namespace nosk::test
