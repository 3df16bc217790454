/* The baseline of the cold-start benchmark: a bare GTK window of 800 x 600 with one WebKitGTK
 * web view that shows the files of one folder through a private URI scheme, read from disk on
 * each request. No settings, no command bridge, no compiled-in assets, no start-up thread.
 *
 *   coldstart_bare DIR      serves DIR at bare://page/ ("/" and unknown paths get index.html)
 */

#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

/* Compares only the end of the name, with case: "app.json" does not end in ".js", so the table's
   order does not matter, while "A.PNG" falls through to the generic type. */
static const char *content_type(const char *path) {
  static const struct {
    const char *ext;
    const char *type;
  } types[] = {{".html", "text/html"},      {".js", "text/javascript"}, {".css", "text/css"},
               {".svg", "image/svg+xml"},   {".png", "image/png"},      {".woff2", "font/woff2"},
               {".json", "application/json"}};
  for (size_t i = 0; i < G_N_ELEMENTS(types); ++i) {
    if (g_str_has_suffix(path, types[i].ext)) return types[i].type;
  }
  return "application/octet-stream";
}

/* Answers each request exactly once, with an error or a full response, and reads the file whole
   before replying. */
static void serve(WebKitURISchemeRequest *request, gpointer data) {
  const char *dir = data;
  const char *path = webkit_uri_scheme_request_get_path(request);
  char *file = NULL;
  /* The test looks for two dots anywhere, so a name like "a..b.js" is also answered with
     index.html. */
  if (path != NULL && strcmp(path, "/") != 0 && strstr(path, "..") == NULL) {
    file = g_build_filename(dir, path, NULL);
    /* Clearing the pointer as well as freeing it is what lets the fallback below take over for
       missing files and directories. */
    if (!g_file_test(file, G_FILE_TEST_IS_REGULAR)) g_clear_pointer(&file, g_free);
  }
  if (file == NULL) file = g_build_filename(dir, "index.html", NULL);

  char *bytes = NULL;
  gsize size = 0;
  GError *error = NULL;
  /* Even the fallback can fail, for instance when DIR has no index.html. No buffer was allocated
     then, so only the error and the name are freed. */
  if (!g_file_get_contents(file, &bytes, &size, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file);
    return;
  }
  /* The stream takes over the buffer and frees it with g_free, so it must not be freed here. */
  GInputStream *stream = g_memory_input_stream_new_from_data(bytes, (gssize)size, g_free);
  WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, (gint64)size);
  /* The type comes from the file chosen, not the path asked for: a missing "/x.js" is sent as
     text/html. */
  webkit_uri_scheme_response_set_content_type(response, content_type(file));
  webkit_uri_scheme_response_set_status(response, 200, NULL);
  webkit_uri_scheme_request_finish_with_response(request, response);
  /* The request keeps its own references for as long as it needs them; these drop the local ones. */
  g_object_unref(response);
  g_object_unref(stream);
  g_free(file);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    g_printerr("usage: coldstart_bare DIR\n");
    return 2;
  }
  if (!gtk_init_check(NULL, NULL)) {
    g_printerr("coldstart_bare needs a display\n");
    return 1;
  }
  WebKitWebContext *context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "bare", serve, argv[1], NULL);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "coldstart_bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  // The application's page expects the command bridge that its shell injects: a stand-in that
  // answers no call, so the page renders its login view as it does at a first start.
  WebKitUserContentManager *content = webkit_user_content_manager_new();
  WebKitUserScript *bridge = webkit_user_script_new(
      "window.__QELTO__ = { invoke: () => Promise.reject('coldstart_bare has no bridge'),"
      " listen: () => () => {} };",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  GtkWidget *view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                 "user-content-manager", content, NULL);
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), view);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://page/");
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
