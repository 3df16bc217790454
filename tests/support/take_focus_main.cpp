// Another program's window that takes the keyboard focus, as a click on another window would
// under a window manager; Xvfb has none. It stays mapped and focused until its standard input
// closes, then goes.
//
//   qelto_take_focus        (the display is $DISPLAY; prints "focused 0xID" once it has it)

#include <X11/Xlib.h>

#include <cstdio>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("qelto_take_focus: cannot open the display\n", stderr);
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window window =
      XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 200, 100, 0,
                          BlackPixel(display, screen), WhitePixel(display, screen));
  XStoreName(display, window, "another program");
  XSelectInput(display, window, StructureNotifyMask | FocusChangeMask);
  XMapRaised(display, window);
  for (XEvent e;;) {
    XNextEvent(display, &e);
    if (e.type == MapNotify) break;
  }
  XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
  for (XEvent e;;) {
    XNextEvent(display, &e);
    if (e.type == FocusIn) break;
  }
  std::printf("focused 0x%lx\n", window);
  std::fflush(stdout);
  // Until the test lets go.
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return 0;
}
