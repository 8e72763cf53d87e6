#pragma once
// The top-level windows on the X display the tests run on ($DISPLAY, an Xvfb server), seen from
// outside the program as an operator or a window manager sees them: by caption and map state.

#include <chrono>
#include <string>

namespace qorvil::e2e {

class TXDisplay {
public:
    // Connects to $DISPLAY; throws when there is none.
    TXDisplay();
    ~TXDisplay();
    TXDisplay(const TXDisplay&) = delete;
    TXDisplay& operator=(const TXDisplay&) = delete;

    // A window captioned exactly Wanted that is shown on the screen; 0 when there is none.
    unsigned long FindShownWindow(const std::string& Wanted);
    // Asks Window to close the way a title bar's close button does (WM_DELETE_WINDOW).
    void RequestClose(unsigned long Window);
    // Drags URI (text/uri-list) from outside onto the middle of Window and drops it there, as a
    // file manager does (the XDND protocol). Answers whether Window took the drop; false also when
    // it did not answer within Limit.
    bool DropURI(unsigned long Window, const std::string& URI, std::chrono::milliseconds Limit);

private:
    std::string Caption(unsigned long Window);
    unsigned long Search(unsigned long Parent, const std::string& Wanted);

    void* FDisplay = nullptr;  // Display*, kept out of this header: Xlib's macros clash with Qt's
};

}  // namespace qorvil::e2e
