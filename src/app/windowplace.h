#pragma once
// Where the main window goes on the screens there are now. The place saved at the last close, or
// the design default, may lie partly or wholly off every screen: a monitor that is gone, a smaller
// screen than the one it was saved on (the design left 807 and width 554 put a third of the
// window off a 1280-pixel screen).

#include <QRect>
#include <span>

class QWidget;

namespace qorvil {

// The place for a window wanted at Wanted, given the screens' usable areas (the first being the
// primary screen). A place that lies wholly on the screens is kept, also when it spans two
// screens side by side. Otherwise the window goes onto the screen that holds most of it (when
// none holds any, the nearest; the earlier screen on a tie), shrunk to that screen's size where
// it is larger, and moved no further than it must to lie on it. Without screens the place is
// kept.
QRect FitOnScreens(const QRect& Wanted, std::span<const QRect> Screens);

// Applies FitOnScreens to a top-level window over the available areas of the display's screens:
// its position (the frame's top left, as move() takes it) with its client size.
void KeepOnScreens(QWidget& Window);

}  // namespace qorvil
