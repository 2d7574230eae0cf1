/* Acts on a program's main X11 window from outside, as a window manager or
 * the user would: ask it to close, read whether it is shown and its size.
 *   xwindow close PID   send WM_DELETE_WINDOW (the close button's request)
 *   xwindow state PID   print "viewable WxH+X+Y" or "hidden WxH+X+Y"
 * The main window is the widest top-level window whose _NET_WM_PID is PID and
 * that takes WM_DELETE_WINDOW. Exit 2 when there is none. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: xwindow close|state PID\n");
    return 1;
  }
  long pid = strtol(argv[2], NULL, 10);
  Display *d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "xwindow: cannot open display\n");
    return 1;
  }
  Atom delete_atom = XInternAtom(d, "WM_DELETE_WINDOW", False);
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
  } else {
    fprintf(stderr, "xwindow: unknown command %s\n", argv[1]);
    return 1;
  }
  XCloseDisplay(d);
  return 0;
}
