/* Serves org.freedesktop.portal.FileChooser SaveFile and OpenFile on the
 * session bus, as the desktop portal does, so a GTK app started with
 * GTK_USE_PORTAL=1 shows its save and open dialogs (folder choosers included)
 * here instead of on screen. Each line on stdin is the user's answer to the
 * next dialog: an absolute path is chosen, "cancel" cancels. Every dialog is
 * printed as one line, "save <title>\t<proposed name>" or
 * "open <title>\t<file|directory>", and "ready" once it owns the name. */
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

static const char *introspection =
    "<node><interface name='org.freedesktop.portal.FileChooser'>"
    "<method name='SaveFile'><arg type='s' name='parent_window' direction='in'/>"
    "<arg type='s' name='title' direction='in'/><arg type='a{sv}' name='options' direction='in'/>"
    "<arg type='o' name='handle' direction='out'/></method>"
    "<method name='OpenFile'><arg type='s' name='parent_window' direction='in'/>"
    "<arg type='s' name='title' direction='in'/><arg type='a{sv}' name='options' direction='in'/>"
    "<arg type='o' name='handle' direction='out'/></method>"
    "<property name='version' type='u' access='read'/>"
    "</interface>"
    /* GTK_USE_PORTAL also sends GLib's proxy lookups to the portal. */
    "<interface name='org.freedesktop.portal.ProxyResolver'>"
    "<method name='Lookup'><arg type='s' name='uri' direction='in'/>"
    "<arg type='as' name='proxies' direction='out'/></method>"
    "</interface></node>";

static GDBusConnection *bus;
static GQueue answers = G_QUEUE_INIT;  /* lines not yet used */
static GQueue requests = G_QUEUE_INIT; /* dialogs waiting for a line */

struct request {
  char *sender;
  char *handle;
};

/* Answers waiting dialogs in order while there are lines for them. */
static void settle(void) {
  while (!g_queue_is_empty(&answers) && !g_queue_is_empty(&requests)) {
    char *answer = g_queue_pop_head(&answers);
    struct request *r = g_queue_pop_head(&requests);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    guint32 response = 1; /* cancelled */
    if (strcmp(answer, "cancel") != 0) {
      char *uri = g_filename_to_uri(answer, NULL, NULL);
      const char *uris[] = {uri, NULL};
      g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
      g_free(uri);
      response = 0;
    }
    g_dbus_connection_emit_signal(bus, r->sender, r->handle, "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", response, &results), NULL);
    g_dbus_connection_flush_sync(bus, NULL, NULL);
    g_free(answer);
    g_free(r->sender);
    g_free(r->handle);
    g_free(r);
  }
}

static void on_call(GDBusConnection *c, const char *sender, const char *path, const char *iface, const char *method,
                    GVariant *params, GDBusMethodInvocation *inv, gpointer data) {
  (void)c, (void)path, (void)data;
  if (strcmp(iface, "org.freedesktop.portal.ProxyResolver") == 0) {
    const char *direct[] = {"direct://", NULL};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", direct));
    return;
  }
  const char *parent, *title;
  GVariant *options;
  g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &options);
  const char *token = "t";
  const char *name = "";
  gboolean directory = FALSE;
  g_variant_lookup(options, "handle_token", "&s", &token);
  g_variant_lookup(options, "current_name", "&s", &name);
  g_variant_lookup(options, "directory", "b", &directory);
  /* The request's path, as the portal makes it: the caller's unique name
   * without ":" and with "_" for ".", then the caller's token. */
  char *caller = g_strdup(sender + 1);
  g_strdelimit(caller, ".", '_');
  struct request *r = g_new0(struct request, 1);
  r->sender = g_strdup(sender);
  r->handle = g_strdup_printf("/org/freedesktop/portal/desktop/request/%s/%s", caller, token);
  g_free(caller);
  if (strcmp(method, "OpenFile") == 0) {
    printf("open %s\t%s\n", title, directory ? "directory" : "file");
  } else {
    printf("save %s\t%s\n", title, name);
  }
  fflush(stdout);
  g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", r->handle));
  g_variant_unref(options);
  g_queue_push_tail(&requests, r);
  settle();
}

static GVariant *on_get(GDBusConnection *c, const char *sender, const char *path, const char *iface,
                        const char *property, GError **error, gpointer data) {
  (void)c, (void)sender, (void)path, (void)iface, (void)property, (void)error, (void)data;
  return g_variant_new_uint32(3);
}

static gboolean on_stdin(GIOChannel *ch, GIOCondition cond, gpointer loop) {
  (void)cond;
  /* Lines that came together wait in the channel's buffer, where the watch
   * would not see them. */
  do {
    char *line = NULL;
    if (g_io_channel_read_line(ch, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
      g_main_loop_quit(loop);
      return G_SOURCE_REMOVE;
    }
    g_strchomp(line);
    g_queue_push_tail(&answers, line);
  } while (g_io_channel_get_buffer_condition(ch) & G_IO_IN);
  settle();
  return G_SOURCE_CONTINUE;
}

static void on_name(GDBusConnection *c, const char *name, gpointer data) {
  (void)c, (void)name, (void)data;
  printf("ready\n");
  fflush(stdout);
}

int main(void) {
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL);
  if (!bus) return 1;
  GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(introspection, NULL);
  static const GDBusInterfaceVTable vtable = {on_call, on_get, NULL, {0}};
  for (int i = 0; info->interfaces[i] != NULL; i++) {
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[i], &vtable, NULL, NULL,
                                      NULL);
  }
  g_bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE, on_name, NULL, NULL,
                               NULL);
  GIOChannel *ch = g_io_channel_unix_new(0);
  g_io_add_watch(ch, G_IO_IN | G_IO_HUP, on_stdin, loop);
  g_main_loop_run(loop);
  return 0;
}
