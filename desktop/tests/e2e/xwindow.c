/* Acts on a program's main X11 window from outside, as a window manager or
 * the user would: ask it to close, read whether it is shown and its size.
 *   xwindow close PID   send WM_DELETE_WINDOW (the close button's request)
 *   xwindow state PID   print "viewable WxH+X+Y" or "hidden WxH+X+Y"
 *   xwindow icon PID    print "WxH HASH" of each icon the window shows
 *   xwindow png FILE    print "WxH HASH" of a PNG, hashed the same way
 *   xwindow ctrl PID K  press Ctrl+K on the keyboard with the pointer over the
 *                       window (real input through XTEST, as a user types);
 *                       a capital K is pressed with Shift as well
 *   xwindow type PID TEXT    type TEXT (printable ASCII, "\n" as Return) key by
 *                       key, with Shift where the keyboard needs it
 *   xwindow click PID X Y    click the left button at X,Y of the window
 *   xwindow press PID X Y    press the left button at X,Y of the window
 *   xwindow move PID DX DY   move the pointer by DX,DY, in small steps
 *   xwindow release PID      release the left button (all real input as well)
 *   xwindow pixels PID X Y W H   print the W x H pixels at X,Y of the window as
 *                       it is on screen, one row a line, each "RRGGBB"
 * The main window is the widest top-level window whose _NET_WM_PID is PID and
 * that takes WM_DELETE_WINDOW. Exit 2 when there is none. */
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long window_pid(Display *d, Window w) {
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  Atom type;
  int format;
  unsigned long n, left;
  unsigned char *data = NULL;
  long pid = -1;
  if (pid_atom == None) return -1;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &left, &data) == Success &&
      data != NULL && n == 1)
    pid = (long)*(unsigned long *)data;
  if (data) XFree(data);
  return pid;
}

static int takes_delete(Display *d, Window w, Atom delete_atom) {
  Atom *protocols = NULL;
  int count = 0, found = 0;
  if (XGetWMProtocols(d, w, &protocols, &count)) {
    for (int i = 0; i < count; i++) found |= protocols[i] == delete_atom;
    XFree(protocols);
  }
  return found;
}

/* FNV-1a over the pixels as non-premultiplied A, R, G, B bytes. */
static uint64_t fnv(uint64_t h, unsigned char byte) { return (h ^ byte) * 1099511628211ull; }
static uint64_t hash_argb(uint64_t h, unsigned a, unsigned r, unsigned g, unsigned b) {
  return fnv(fnv(fnv(fnv(h, a), r), g), b);
}

static int print_png(const char *file) {
  GError *error = NULL;
  GdkPixbuf *p = gdk_pixbuf_new_from_file(file, &error);
  if (!p) {
    fprintf(stderr, "xwindow: %s\n", error->message);
    return 1;
  }
  int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p), stride = gdk_pixbuf_get_rowstride(p);
  int channels = gdk_pixbuf_get_n_channels(p);
  const guchar *px = gdk_pixbuf_read_pixels(p);
  uint64_t hash = 1469598103934665603ull;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const guchar *q = px + y * stride + x * channels;
      hash = hash_argb(hash, channels == 4 ? q[3] : 255, q[0], q[1], q[2]);
    }
  printf("%dx%d %016llx\n", w, h, (unsigned long long)hash);
  g_object_unref(p);
  return 0;
}

static void print_icons(Display *d, Window w) {
  Atom icon_atom = XInternAtom(d, "_NET_WM_ICON", False), type;
  int format;
  unsigned long n = 0, left;
  unsigned char *data = NULL;
  if (XGetWindowProperty(d, w, icon_atom, 0, 1 << 24, False, XA_CARDINAL, &type, &format, &n, &left, &data) !=
          Success ||
      !data)
    return;
  const unsigned long *v = (const unsigned long *)data;
  for (unsigned long i = 0; i + 2 <= n;) {
    unsigned long iw = v[i], ih = v[i + 1];
    i += 2;
    if (i + iw * ih > n) break;
    uint64_t hash = 1469598103934665603ull;
    for (unsigned long k = 0; k < iw * ih; k++) {
      unsigned long c = v[i + k];
      hash = hash_argb(hash, (c >> 24) & 255, (c >> 16) & 255, (c >> 8) & 255, c & 255);
    }
    printf("%lux%lu %016llx\n", iw, ih, (unsigned long long)hash);
    i += iw * ih;
  }
  XFree(data);
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "png") == 0) return print_png(argv[2]);
  if (argc < 3) {
    fprintf(stderr, "usage: xwindow close|state|icon|ctrl|type|click|press|move|release|pixels PID [ARGS]\n");
    return 1;
  }
  long pid = strtol(argv[2], NULL, 10);
  Display *d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "xwindow: cannot open display\n");
    return 1;
  }
  Atom delete_atom = XInternAtom(d, "WM_DELETE_WINDOW", False);
  const char *title = getenv("XWINDOW_TITLE");
  Window root = DefaultRootWindow(d), parent, *children = NULL, best = 0;
  unsigned int count = 0;
  int best_width = -1;
  XWindowAttributes best_attr;
  memset(&best_attr, 0, sizeof best_attr);
  XQueryTree(d, root, &root, &parent, &children, &count);
  for (unsigned int i = 0; i < count; i++) {
    XWindowAttributes attr;
    if (!XGetWindowAttributes(d, children[i], &attr) || attr.class != InputOutput) continue;
    if (window_pid(d, children[i]) != pid || !takes_delete(d, children[i], delete_atom)) continue;
    /* XWINDOW_TITLE picks one window of the process by its title (a dialog, say). */
    if (title != NULL) {
      char *name = NULL;
      int same = XFetchName(d, children[i], &name) && name != NULL && strcmp(name, title) == 0;
      if (name) XFree(name);
      if (!same) continue;
    }
    if (attr.width > best_width) {
      best = children[i];
      best_width = attr.width;
      best_attr = attr;
    }
  }
  if (children) XFree(children);
  if (!best) {
    fprintf(stderr, "xwindow: no window of pid %ld\n", pid);
    return 2;
  }
  if (strcmp(argv[1], "close") == 0) {
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = best;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)delete_atom;
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, best, False, NoEventMask, &e);
    XFlush(d);
  } else if (strcmp(argv[1], "state") == 0) {
    printf("%s %dx%d+%d+%d\n", best_attr.map_state == IsViewable ? "viewable" : "hidden", best_attr.width,
           best_attr.height, best_attr.x, best_attr.y);
  } else if (strcmp(argv[1], "icon") == 0) {
    print_icons(d, best);
  } else if (strcmp(argv[1], "ctrl") == 0 && argc == 4) {
    /* Without a window manager the keyboard follows the pointer. */
    XWarpPointer(d, None, best, 0, 0, 0, 0, best_attr.width / 2, best_attr.height / 2);
    XSync(d, False);
    KeyCode ctrl = XKeysymToKeycode(d, XStringToKeysym("Control_L"));
    KeyCode shift = XKeysymToKeycode(d, XStringToKeysym("Shift_L"));
    /* A capital letter is pressed with Shift held as well: Ctrl+Shift+K. */
    int with_shift = argv[3][0] >= 'A' && argv[3][0] <= 'Z' && argv[3][1] == '\0';
    char lower[2] = {(char)(argv[3][0] - 'A' + 'a'), '\0'};
    KeyCode key = XKeysymToKeycode(d, XStringToKeysym(with_shift ? lower : argv[3]));
    XTestFakeKeyEvent(d, ctrl, True, 0);
    if (with_shift) XTestFakeKeyEvent(d, shift, True, 0);
    XTestFakeKeyEvent(d, key, True, 0);
    XTestFakeKeyEvent(d, key, False, 0);
    if (with_shift) XTestFakeKeyEvent(d, shift, False, 0);
    XTestFakeKeyEvent(d, ctrl, False, 0);
    XSync(d, False);
  } else if (strcmp(argv[1], "key") == 0 && argc == 4) {
    /* One key by its keysym name ("Prior" is Page Up), typed where the keyboard is. */
    KeyCode key = XKeysymToKeycode(d, XStringToKeysym(argv[3]));
    if (!key) {
      fprintf(stderr, "xwindow: no key %s\n", argv[3]);
      return 1;
    }
    XTestFakeKeyEvent(d, key, True, 0);
    XTestFakeKeyEvent(d, key, False, 0);
    XSync(d, False);
  } else if (strcmp(argv[1], "type") == 0 && argc == 4) {
    XWarpPointer(d, None, best, 0, 0, 0, 0, best_attr.width / 2, best_attr.height / 2);
    XSync(d, False);
    KeyCode shift = XKeysymToKeycode(d, XStringToKeysym("Shift_L"));
    for (const char *c = argv[3]; *c; c++) {
      /* Latin-1 keysyms are the characters' own codes. */
      KeySym sym = *c == '\n' ? XStringToKeysym("Return") : (KeySym)(unsigned char)*c;
      KeyCode key = XKeysymToKeycode(d, sym);
      if (!key) {
        fprintf(stderr, "xwindow: no key for %c\n", *c);
        return 1;
      }
      int shifted = XkbKeycodeToKeysym(d, key, 0, 0) != sym;
      if (shifted) XTestFakeKeyEvent(d, shift, True, 0);
      XTestFakeKeyEvent(d, key, True, 0);
      XTestFakeKeyEvent(d, key, False, 0);
      if (shifted) XTestFakeKeyEvent(d, shift, False, 0);
      XSync(d, False);
      usleep(15 * 1000);
    }
  } else if ((strcmp(argv[1], "click") == 0 || strcmp(argv[1], "press") == 0) && argc == 5) {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, best, root, atoi(argv[3]), atoi(argv[4]), &x, &y, &child);
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, 0);
    XTestFakeButtonEvent(d, 1, True, 0);
    if (argv[1][0] == 'c') XTestFakeButtonEvent(d, 1, False, 0);
    XSync(d, False);
  } else if (strcmp(argv[1], "scroll") == 0 && argc == 6) {
    /* Wheel clicks with the pointer at x,y of the window: down for a positive count, up for a
       negative one (buttons 5 and 4). */
    int x = 0, y = 0, clicks = atoi(argv[5]);
    Window child;
    XTranslateCoordinates(d, best, root, atoi(argv[3]), atoi(argv[4]), &x, &y, &child);
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, 0);
    unsigned button = clicks > 0 ? 5 : 4;
    for (int i = 0; i < abs(clicks); i++) {
      XTestFakeButtonEvent(d, button, True, 0);
      XTestFakeButtonEvent(d, button, False, 0);
      XSync(d, False);
      usleep(30 * 1000);
    }
  } else if (strcmp(argv[1], "move") == 0 && argc == 5) {
    int dx = atoi(argv[3]), dy = atoi(argv[4]), done_x = 0, done_y = 0;
    for (int step = 1; step <= 10; step++) {
      XTestFakeRelativeMotionEvent(d, dx * step / 10 - done_x, dy * step / 10 - done_y, 0);
      done_x = dx * step / 10;
      done_y = dy * step / 10;
      XSync(d, False);
      usleep(20 * 1000);
    }
  } else if (strcmp(argv[1], "pixels") == 0 && argc == 7) {
    XImage *image = XGetImage(d, best, atoi(argv[3]), atoi(argv[4]), (unsigned)atoi(argv[5]), (unsigned)atoi(argv[6]),
                              AllPlanes, ZPixmap);
    if (!image) {
      fprintf(stderr, "xwindow: cannot read the window's pixels\n");
      return 1;
    }
    for (int y = 0; y < image->height; y++) {
      for (int x = 0; x < image->width; x++) {
        unsigned long pixel = XGetPixel(image, x, y);
        printf("%s%02lx%02lx%02lx", x ? " " : "", (pixel & image->red_mask) >> 16, (pixel & image->green_mask) >> 8,
               pixel & image->blue_mask);
      }
      printf("\n");
    }
    XDestroyImage(image);
  } else if (strcmp(argv[1], "release") == 0) {
    XTestFakeButtonEvent(d, 1, False, 0);
    XSync(d, False);
  } else {
    fprintf(stderr, "xwindow: unknown command %s\n", argv[1]);
    return 1;
  }
  XCloseDisplay(d);
  return 0;
}
