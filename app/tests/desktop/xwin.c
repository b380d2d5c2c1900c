/* What a window manager and a user do to a top-level window found by its exact title:
 *   xwin close <title>        sends WM_DELETE_WINDOW, as a title bar's close button does
 *   xwin shot <title> <file>  writes the window's picture as a binary PPM
 *   xwin pixel <title> <x> <y> prints the colour there as six hex digits
 *   xwin where <title>        prints the window's position on the root window as "x y"
 *   xwin tray                 is the system tray (XEmbed): docks each icon that asks at the
 *                             top left of a 32-pixel box along the top edge, from the right,
 *                             and prints "icon <box window id>"; runs until it is killed
 *   xwin popup                exits 0 when a pop-up (an override-redirect window, such as a
 *                             menu) is mapped
 * Exits 0 on success, 1 when no such window is mapped, 2 on bad use. */

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <string.h>

static Window find(Display* d, Window w, const char* title) {
  char* name = NULL;
  XWindowAttributes a;
  if (XFetchName(d, w, &name) && name) {
    int same = strcmp(name, title) == 0;
    XFree(name);
    if (same && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
  }
  Window root, parent, *kids = NULL;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) found = find(d, kids[i], title);
    if (kids) XFree(kids);
  }
  return found;
}

static int shot(Display* d, Window w, const char* file) {
  XWindowAttributes a;
  XGetWindowAttributes(d, w, &a);
  XImage* img = XGetImage(d, w, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
  if (!img) return 1;
  FILE* f = fopen(file, "wb");
  if (!f) return 1;
  fprintf(f, "P6\n%d %d\n255\n", a.width, a.height);
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      unsigned char rgb[3] = {(unsigned char)((p & img->red_mask) >> 16), (unsigned char)((p & img->green_mask) >> 8),
                              (unsigned char)(p & img->blue_mask)};
      fwrite(rgb, 1, 3, f);
    }
  fclose(f);
  XDestroyImage(img);
  return 0;
}

static int x_failed = 0;
static int note_x_error(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  x_failed = 1;
  return 0;
}

static int tray(Display* d) {
  /* An icon may go before it is docked (a status icon makes its window anew): skip it. */
  XSetErrorHandler(note_x_error);
  const Window root = DefaultRootWindow(d);
  const Atom selection = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
  const Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
  const Atom xembed = XInternAtom(d, "_XEMBED", False);
  Window owner = XCreateSimpleWindow(d, root, -1, -1, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, selection, owner, CurrentTime);
  if (XGetSelectionOwner(d, selection) != owner) return 1;
  XEvent e;
  memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = root;
  e.xclient.message_type = XInternAtom(d, "MANAGER", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = (long)selection;
  e.xclient.data.l[2] = (long)owner;
  XSendEvent(d, root, False, StructureNotifyMask, &e);
  XFlush(d);
  const int screen = DefaultScreen(d);
  int docked = 0;
  for (;;) {
    XNextEvent(d, &e);
    /* SYSTEM_TRAY_REQUEST_DOCK: data.l[1] 0, the icon's window in data.l[2]. */
    if (e.type != ClientMessage || e.xclient.message_type != opcode || e.xclient.data.l[1] != 0) continue;
    const Window icon = (Window)e.xclient.data.l[2];
    const int x = DisplayWidth(d, screen) - 32 * (docked + 1);
    /* Not override-redirect: `xwin popup` tells menus by that. */
    Window box = XCreateSimpleWindow(d, root, x, 0, 32, 32, 0, 0, WhitePixel(d, screen));
    XSync(d, False);
    x_failed = 0;
    XReparentWindow(d, icon, box, 0, 0);
    XResizeWindow(d, icon, 32, 32);
    XMapRaised(d, icon);
    XSync(d, False);
    if (x_failed) {
      XDestroyWindow(d, box);
      continue;
    }
    XMapRaised(d, box);
    XEvent n;
    memset(&n, 0, sizeof n);
    n.xclient.type = ClientMessage;
    n.xclient.window = icon;
    n.xclient.message_type = xembed;
    n.xclient.format = 32;
    n.xclient.data.l[0] = CurrentTime;
    n.xclient.data.l[1] = 0; /* XEMBED_EMBEDDED_NOTIFY */
    n.xclient.data.l[3] = (long)box;
    n.xclient.data.l[4] = 0;
    XSendEvent(d, icon, False, NoEventMask, &n);
    XFlush(d);
    ++docked;
    printf("icon %lu\n", (unsigned long)box);
    fflush(stdout);
  }
}

static int popup(Display* d) {
  Window root, parent, *kids = NULL;
  unsigned n = 0;
  int found = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) {
      XWindowAttributes a;
      found = XGetWindowAttributes(d, kids[i], &a) && a.override_redirect && a.map_state == IsViewable;
    }
    if (kids) XFree(kids);
  }
  XCloseDisplay(d);
  return found ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Display* d = XOpenDisplay(NULL);
  if (!d) return 1;
  if (strcmp(argv[1], "tray") == 0) return tray(d);
  if (strcmp(argv[1], "popup") == 0) return popup(d);
  if (argc < 3) return 2;
  Window w = find(d, DefaultRootWindow(d), argv[2]);
  if (!w) return 1;
  int rc = 2;
  if (strcmp(argv[1], "close") == 0) {
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    rc = XSendEvent(d, w, False, NoEventMask, &e) ? 0 : 1;
  } else if (strcmp(argv[1], "pixel") == 0 && argc > 4) {
    int x = 0, y = 0;
    sscanf(argv[3], "%d", &x);
    sscanf(argv[4], "%d", &y);
    XImage* img = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (img) {
      printf("%06lx\n", XGetPixel(img, 0, 0) & 0xFFFFFF);
      XDestroyImage(img);
      rc = 0;
    } else {
      rc = 1;
    }
  } else if (strcmp(argv[1], "where") == 0) {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    printf("%d %d\n", x, y);
    rc = 0;
  } else if (strcmp(argv[1], "shot") == 0 && argc > 3) {
    rc = shot(d, w, argv[3]);
  }
  XCloseDisplay(d);
  return rc;
}
