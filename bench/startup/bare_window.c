/* Reference program for the start-up benchmark: the least a GTK 3 +
 * WebKitGTK 4.1 window can do to show one page served from memory.  The
 * shell is measured against it, so it must stay this small; anything added
 * here hides the shell's own cost.
 *
 * With TAVELO_BENCH_FIRST_PAINT set to a JavaScript file, the file is
 * injected at document start; when it posts to "benchFirstPaint" the program
 * prints "first-paint" and quits; with TAVELO_BENCH_PHASES set it first prints
 * the message (the page's timings) on a "page" line.  The shell implements the
 * same hook. */

#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

static const char PAGE[] =
    "<!doctype html>\n"
    "<html><head><meta charset=\"utf-8\"><title>Bare window</title></head>\n"
    "<body>\n"
    "<h1>Bare window</h1>\n"
    "<p>A static page served from memory through a custom URI scheme, "
    "used as the yardstick for the shell's start-up time.</p>\n"
    "</body></html>\n";

/* With TAVELO_BENCH_PHASES set, the same phase lines as the shell prints
 * ("phase NAME NS", CLOCK_MONOTONIC), so the two can be compared step by step. */
static void mark_phase(const char *name)
{
    if (g_getenv("TAVELO_BENCH_PHASES") == NULL)
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    printf("phase %s %lld\n", name, (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    fflush(stdout);
}

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer user_data)
{
    (void)view;
    (void)user_data;
    static const char *const names[] = {"load-started", "load-redirected", "load-committed", "load-finished"};
    mark_phase(names[event]);
}

static void serve_bare(WebKitURISchemeRequest *request, gpointer user_data)
{
    (void)user_data;
    const char *path = webkit_uri_scheme_request_get_path(request);
    if (g_strcmp0(path, "/index.html") != 0 && g_strcmp0(path, "/") != 0) {
        GError *error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path);
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    /* Static data: no copy, no free. */
    GInputStream *stream = g_memory_input_stream_new_from_data(PAGE, sizeof PAGE - 1, NULL);
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, sizeof PAGE - 1);
    webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
    webkit_uri_scheme_response_set_status(response, 200, NULL);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

static void on_first_paint(WebKitUserContentManager *manager, WebKitJavascriptResult *result,
                           gpointer user_data)
{
    (void)manager;
    (void)user_data;
    /* The page's own timings, for the bench's phase table. */
    if (g_getenv("TAVELO_BENCH_PHASES") != NULL) {
        char *text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
        printf("page %s\n", text != NULL ? text : "");
        g_free(text);
    }
    fputs("first-paint\n", stdout);
    fflush(stdout);
    gtk_main_quit();
}

/* Returns FALSE when the hook was asked for but cannot be set up, so a broken
 * bench run fails at once instead of timing out. */
static gboolean install_bench_hook(WebKitUserContentManager *manager)
{
    const char *script_path = g_getenv("TAVELO_BENCH_FIRST_PAINT");
    if (script_path == NULL || *script_path == '\0')
        return TRUE;

    char *source = NULL;
    GError *error = NULL;
    if (!g_file_get_contents(script_path, &source, NULL, &error)) {
        g_printerr("bare_window: cannot read %s: %s\n", script_path, error->message);
        g_error_free(error);
        return FALSE;
    }
    WebKitUserScript *script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                      NULL, NULL);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    g_free(source);

    g_signal_connect(manager, "script-message-received::benchFirstPaint",
                     G_CALLBACK(on_first_paint), NULL);
    if (!webkit_user_content_manager_register_script_message_handler(manager, "benchFirstPaint")) {
        g_printerr("bare_window: cannot register the benchFirstPaint handler\n");
        return FALSE;
    }
    return TRUE;
}

int main(int argc, char **argv)
{
    mark_phase("main");
    gtk_init(&argc, &argv);
    mark_phase("gtk-init");

    WebKitWebContext *context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bare", serve_bare, NULL, NULL);
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
    mark_phase("web-context");

    WebKitUserContentManager *content = webkit_user_content_manager_new();
    if (!install_bench_hook(content))
        return 1;

    GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, NULL));
    g_object_unref(content);
    g_object_unref(context);

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare window");
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 720);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_container_add(GTK_CONTAINER(window), view);

    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
    mark_phase("load-requested");
    gtk_widget_show_all(window);
    mark_phase("main-loop");
    gtk_main();
    return 0;
}
