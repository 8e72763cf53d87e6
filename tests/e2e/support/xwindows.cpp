#include "xwindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <stdexcept>

namespace qorvil::e2e {

namespace {

Display* AsDisplay(void* D) { return static_cast<Display*>(D); }

// Windows come and go while the tree is walked; an error about one that just went is no fault of
// the test, while Xlib's default handler would end the process.
int IgnoreError(Display*, XErrorEvent*) { return 0; }

}  // namespace

TXDisplay::TXDisplay() : FDisplay(XOpenDisplay(nullptr)) {
    if (FDisplay == nullptr) throw std::runtime_error("no X display (is DISPLAY set?)");
    XSetErrorHandler(IgnoreError);
}

TXDisplay::~TXDisplay() { XCloseDisplay(AsDisplay(FDisplay)); }

std::string TXDisplay::Caption(unsigned long Window) {
    Display* display = AsDisplay(FDisplay);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    std::string caption;
    if (XGetWindowProperty(display, Window, netName, 0, 1024, False, utf8, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
        caption.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return caption;
    }
    char* name = nullptr;
    if (XFetchName(display, Window, &name) != 0 && name != nullptr) {
        caption = name;
        XFree(name);
    }
    return caption;
}

unsigned long TXDisplay::Search(unsigned long Parent, const std::string& Wanted) {
    Display* display = AsDisplay(FDisplay);
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, Parent, &root, &parent, &children, &count) == 0) return 0;
    unsigned long found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        XWindowAttributes attributes;
        const bool shown = XGetWindowAttributes(display, children[i], &attributes) != 0 &&
                           attributes.map_state == IsViewable;
        if (!shown) continue;
        found = Caption(children[i]) == Wanted ? children[i] : Search(children[i], Wanted);
    }
    if (children != nullptr) XFree(children);
    return found;
}

unsigned long TXDisplay::FindShownWindow(const std::string& Wanted) {
    Display* display = AsDisplay(FDisplay);
    return Search(DefaultRootWindow(display), Wanted);
}

void TXDisplay::RequestClose(unsigned long Window) {
    Display* display = AsDisplay(FDisplay);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = Window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, Window, False, NoEventMask, &event);
    XFlush(display);
}

}  // namespace qorvil::e2e
