/* Preloaded (LD_PRELOAD) into both programs of the cold-start benchmark, so that both are timed
 * by the same code. When the program first asks a web view to load a page
 * (webkit_web_view_load_uri: both programs do, whatever main loop they run), the probe follows
 * that view; at the page's load event it waits inside the page until the CSS selector
 * $COLDSTART_SELECTOR matches and two more animation frames have passed (the frame showing that
 * content has been painted), then prints
 *
 *   coldstart_ready_ns N
 *
 * N being CLOCK_MONOTONIC now minus $COLDSTART_T0_NS (taken by the runner just before it started
 * the process), and ends the process at once.
 */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static const char WAIT_SCRIPT[] =
    "const frame = () => new Promise((r) => requestAnimationFrame(r));\n"
    "while (!document.querySelector(selector)) await frame();\n"
    "await frame();\n"
    "await frame();\n"
    "return true;\n";

static void ready(GObject *view, GAsyncResult *result, gpointer data) {
  (void)data;
  GError *error = NULL;
  JSCValue *value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == NULL) {
    fprintf(stderr, "coldstart probe: %s\n", error->message);
    _exit(3);
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long t0 = atoll(getenv("COLDSTART_T0_NS"));
  printf("coldstart_ready_ns %lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec - t0);
  fflush(stdout);
  _exit(0);
}

static void load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  GVariantDict args;
  g_variant_dict_init(&args, NULL);
  g_variant_dict_insert(&args, "selector", "s", getenv("COLDSTART_SELECTOR"));
  webkit_web_view_call_async_javascript_function(view, WAIT_SCRIPT, -1, g_variant_dict_end(&args),
                                                 NULL, NULL, NULL, ready, NULL);
}

/* WebKit's helper processes inherit the environment: they start without the probe. */
__attribute__((constructor)) static void keep_probe_to_this_process(void) {
  unsetenv("LD_PRELOAD");
}

void webkit_web_view_load_uri(WebKitWebView *view, const gchar *uri) {
  static gboolean following = FALSE;
  if (!following) {
    if (getenv("COLDSTART_T0_NS") == NULL || getenv("COLDSTART_SELECTOR") == NULL) {
      fprintf(stderr, "coldstart probe: COLDSTART_T0_NS and COLDSTART_SELECTOR must be set\n");
      _exit(3);
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
    following = TRUE;
  }
  void *symbol = dlsym(RTLD_NEXT, "webkit_web_view_load_uri");
  void (*real_load_uri)(WebKitWebView *, const gchar *) = NULL;
  memcpy(&real_load_uri, &symbol, sizeof real_load_uri);
  real_load_uri(view, uri);
}
