// Presses keys on the X keyboard (XTest), as a person at the keyboard does: they go to the window
// that has the focus, through the window system and the toolkit, unlike a WebDriver's key
// actions, which WebKit hands straight to the page.
//
//   qelto_keys COMBO...     e.g. Control+w  Control+plus  F5  (the display is $DISPLAY)
//
// A combination is modifiers (Control, Shift, Alt) and one key, joined by "+"; the key is an X
// keysym name. A key that the layout only gives with Shift (plus on most layouts) gets Shift.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool press(Display* display, const std::string& combo) {
  std::vector<KeyCode> held;
  std::string rest = combo;
  for (size_t plus; (plus = rest.find('+', 1)) != std::string::npos;) {
    const std::string name = rest.substr(0, plus);
    rest = rest.substr(plus + 1);
    const KeySym modifier = name == "Control" ? XK_Control_L
                            : name == "Shift" ? XK_Shift_L
                            : name == "Alt"   ? XK_Alt_L
                                              : NoSymbol;
    if (modifier == NoSymbol) {
      std::fprintf(stderr, "qelto_keys: unknown modifier %s in %s\n", name.c_str(), combo.c_str());
      return false;
    }
    held.push_back(XKeysymToKeycode(display, modifier));
  }
  const KeySym sym = XStringToKeysym(rest.c_str());
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
  if (code == 0) {
    std::fprintf(stderr, "qelto_keys: no key gives %s\n", rest.c_str());
    return false;
  }
  int per_code = 0;
  KeySym* syms = XGetKeyboardMapping(display, code, 1, &per_code);
  const bool shifted = per_code > 1 && syms[0] != sym && syms[1] == sym;
  XFree(syms);
  if (shifted) held.push_back(XKeysymToKeycode(display, XK_Shift_L));

  for (KeyCode k : held) XTestFakeKeyEvent(display, k, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  for (auto k = held.rbegin(); k != held.rend(); ++k)
    XTestFakeKeyEvent(display, *k, False, CurrentTime);
  XSync(display, False);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: qelto_keys COMBO...\n", stderr);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("qelto_keys: cannot open the display\n", stderr);
    return 1;
  }
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    std::fputs("qelto_keys: the X server has no XTEST extension\n", stderr);
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    if (!press(display, argv[i])) return 2;
  }
  XCloseDisplay(display);
  return 0;
}
