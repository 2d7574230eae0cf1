/* Serves org.freedesktop.portal.Settings on the session bus with one setting,
 * org.freedesktop.appearance color-scheme (1 dark, 2 light), as the desktop
 * portal does. Each line on stdin ("dark" or "light") changes it and emits
 * SettingChanged. Prints "ready" once it owns the name. */
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

/* GDBus checks calls against this XML before the handler runs, so the handler can rely on
   receiving exactly two strings. */
static const char *introspection =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' name='namespace' direction='in'/><arg type='s' name='key' direction='in'/>"
    "<arg type='v' name='value' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "</interface></node>";

/* Read by calls and written from stdin; both handlers run on the one main loop, so it needs no
   lock. */
static guint32 scheme = 2;
static GDBusConnection *bus;

static void on_call(GDBusConnection *c, const char *sender, const char *path, const char *iface, const char *method,
                    GVariant *params, GDBusMethodInvocation *inv, gpointer data) {
  (void)c, (void)sender, (void)path, (void)iface, (void)method, (void)data;
  const char *ns, *key;
  /* "&s" borrows the strings from params, so they must not be freed or kept after the call. */
  g_variant_get(params, "(&s&s)", &ns, &key);
  if (strcmp(ns, "org.freedesktop.appearance") != 0 || strcmp(key, "color-scheme") != 0) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.NotFound", "no such setting");
    return;
  }
  /* Older portals wrap the value twice, as Debian 12's does. */
  g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(scheme))));
}

static gboolean on_stdin(GIOChannel *ch, GIOCondition cond, gpointer loop) {
  (void)cond;
  char *line = NULL;
  /* End of input stops the loop, so the process exits when its parent closes the pipe. */
  if (g_io_channel_read_line(ch, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
  }
  /* The line still has its newline, hence the prefix test; anything but "dark..." means light. */
  scheme = g_str_has_prefix(line, "dark") ? 1 : 2;
  g_free(line);
  /* No destination, so every subscriber gets it, even if the value is unchanged. The value is
     wrapped once here, unlike in Read's reply. */
  g_dbus_connection_emit_signal(
      bus, NULL, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
      g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(scheme)), NULL);
  /* Sends the signal out before "changed" is printed, so a reader of that line knows it has left
     this process. */
  g_dbus_connection_flush_sync(bus, NULL, NULL);
  printf("changed\n");
  fflush(stdout);
  return G_SOURCE_CONTINUE;
}

static void on_name(GDBusConnection *c, const char *name, gpointer data) {
  (void)c, (void)name, (void)data;
  printf("ready\n");
  /* Stdout to a pipe is block buffered, so without this the waiting parent would see nothing. */
  fflush(stdout);
}

int main(int argc, char **argv) {
  /* Set before the name is owned, so the first Read already sees it. */
  if (argc > 1 && strcmp(argv[1], "dark") == 0) scheme = 1;
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL);
  if (!bus) return 1;
  GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(introspection, NULL);
  static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};
  /* Registered before the name is requested, so a client that waited for "ready" finds the object
     in place. */
  g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable, NULL, NULL,
                                    NULL);
  g_bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE, on_name, NULL, NULL,
                               NULL);
  GIOChannel *ch = g_io_channel_unix_new(0);
  /* G_IO_HUP wakes the handler when stdin is closed with nothing left to read. */
  g_io_add_watch(ch, G_IO_IN | G_IO_HUP, on_stdin, loop);
  g_main_loop_run(loop);
  return 0;
}
