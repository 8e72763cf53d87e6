/*
 * Holds one Xlib connection to the display named by DISPLAY and uses it to find and act on the
 * program's windows. FindShownWindow walks the window tree depth first for a viewable window whose
 * caption matches. RequestClose sends that window a WM_DELETE_WINDOW request. DropURI plays the
 * source side of an XDND drag and drop, with a hidden window of its own that receives the target's
 * replies and serves the dragged URI. The error handler set by the constructor keeps errors about
 * vanished windows from ending the process.
 */
#include "xwindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <stdexcept>
#include <thread>

namespace qorvil::e2e {

namespace {

// FDisplay is held as void*, so each method casts it back here.
Display* AsDisplay(void* D) { return static_cast<Display*>(D); }

// Windows come and go while the tree is walked; an error about one that just went is no fault of
// the test, while Xlib's default handler would end the process.
int IgnoreError(Display*, XErrorEvent*) { return 0; }

}  // namespace

TXDisplay::TXDisplay() : FDisplay(XOpenDisplay(nullptr)) {
    if (FDisplay == nullptr) throw std::runtime_error("no X display (is DISPLAY set?)");
    // XSetErrorHandler is process-wide, so it covers every Xlib connection in the process, not
    // only this one.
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
    // Reads up to 1024 32-bit units (4096 bytes) of the UTF-8 _NET_WM_NAME; with 8-bit data, count
    // is the number of bytes.
    if (XGetWindowProperty(display, Window, netName, 0, 1024, False, utf8, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
        caption.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return caption;
    }
    // Falls back to the older WM_NAME property; the caption is empty when neither is set.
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
    // A failed query, for example for a window that just went away, counts as not found.
    if (XQueryTree(display, Parent, &root, &parent, &children, &count) == 0) return 0;
    unsigned long found = 0;
    // Stops at the first match in tree order; a child's subtree is searched only when the child is
    // viewable and its own caption did not match.
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        XWindowAttributes attributes;
        const bool shown = XGetWindowAttributes(display, children[i], &attributes) != 0 &&
                           attributes.map_state == IsViewable;
        // Unmapped windows are skipped with their whole subtrees, so a hidden window with the
        // wanted caption is never found.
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
    // The window's client receives this request and decides itself whether and how to close.
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, Window, False, NoEventMask, &event);
    XFlush(display);
}

namespace {

// Placed in the top byte of XdndEnter's second long, hence the shift by 24 below.
constexpr long XdndVersion = 5;

void SendClientMessage(Display* D, ::Window To, const char* Type,
                       std::initializer_list<long> Data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = To;
    event.xclient.message_type = XInternAtom(D, Type, False);
    event.xclient.format = 32;
    int i = 0;
    // Values fill data.l from the start; the unused slots stay zero from the value-initialized
    // event.
    for (long value : Data) event.xclient.data.l[i++] = value;
    XSendEvent(D, To, False, NoEventMask, &event);
    XFlush(D);
}

// The next client message of Type to Window, answering requests for the dragged data on the way;
// false at Deadline.
bool AwaitClientMessage(Display* D, ::Window Window, const char* Type, const std::string& URI,
                        std::chrono::steady_clock::time_point Deadline, XEvent& Message) {
    const Atom type = XInternAtom(D, Type, False);
    while (std::chrono::steady_clock::now() < Deadline) {
        // XNextEvent blocks, so pending events are polled every 10ms to be able to stop at
        // Deadline.
        if (XPending(D) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        XEvent event;
        XNextEvent(D, &event);
        if (event.type == ClientMessage && event.xclient.window == Window &&
            event.xclient.message_type == type) {
            Message = event;
            return true;
        }
        // The target fetches the data by converting XdndSelection, which the source window owns.
        // The URI is stored as 8-bit data on the requested property in whatever target type was
        // asked for, and SelectionNotify tells the requestor it is there. Every other event is
        // discarded.
        if (event.type == SelectionRequest) {
            const XSelectionRequestEvent& request = event.xselectionrequest;
            XEvent answer{};
            answer.xselection.type = SelectionNotify;
            answer.xselection.requestor = request.requestor;
            answer.xselection.selection = request.selection;
            answer.xselection.target = request.target;
            answer.xselection.time = request.time;
            answer.xselection.property = request.property;
            XChangeProperty(D, request.requestor, request.property, request.target, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(URI.data()),
                            static_cast<int>(URI.size()));
            XSendEvent(D, request.requestor, False, NoEventMask, &answer);
            XFlush(D);
        }
    }
    return false;
}

}  // namespace

bool TXDisplay::DropURI(unsigned long Window, const std::string& URI,
                        std::chrono::milliseconds Limit) {
    Display* display = AsDisplay(FDisplay);
    const auto deadline = std::chrono::steady_clock::now() + Limit;
    const ::Window root = DefaultRootWindow(display);
    // A 1x1 window that is never mapped serves as the drag source: it owns the selection and
    // receives the target's replies.
    const ::Window source = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, XInternAtom(display, "XdndSelection", False), source, CurrentTime);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, Window, &attributes);
    int x = 0, y = 0;
    ::Window child = 0;
    // XDND positions are given in root coordinates, so the centre of the target window is
    // translated into them.
    XTranslateCoordinates(display, Window, root, attributes.width / 2, attributes.height / 2, &x,
                          &y, &child);
    const long uriList = static_cast<long>(XInternAtom(display, "text/uri-list", False));
    const long copy = static_cast<long>(XInternAtom(display, "XdndActionCopy", False));
    const long from = static_cast<long>(source);

    // XdndEnter offers a single type, text/uri-list, in the first type slot.
    SendClientMessage(display, Window, "XdndEnter", {from, XdndVersion << 24, uriList, 0, 0});
    SendClientMessage(display, Window, "XdndPosition",
                      {from, 0, (static_cast<long>(x) << 16) | y, CurrentTime, copy});
    XEvent status;
    // Bit 0 of XdndStatus's second long says the target accepts the drop; one deadline covers both
    // this wait and the wait for XdndFinished.
    bool taken = AwaitClientMessage(display, source, "XdndStatus", URI, deadline, status) &&
                 (status.xclient.data.l[1] & 1) != 0;
    if (taken) {
        SendClientMessage(display, Window, "XdndDrop", {from, 0, CurrentTime});
        XEvent finished;
        // Bit 0 of XdndFinished's second long reports whether the target carried out the drop.
        taken = AwaitClientMessage(display, source, "XdndFinished", URI, deadline, finished) &&
                (finished.xclient.data.l[1] & 1) != 0;
    } else {
        // A refused or unanswered drag ends with XdndLeave so the target can drop its drag state.
        SendClientMessage(display, Window, "XdndLeave", {from});
    }
    XDestroyWindow(display, source);
    XFlush(display);
    return taken;
}

}  // namespace qorvil::e2e
