#include "app/run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/color_scheme.hpp"
#include "app/command_line.hpp"
#include "app/context.hpp"
#include "app/main_window.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/task_pool.hpp"
#include "commands/command_table.hpp"
#include "console/console.hpp"
#include "owned/owned.hpp"
#include "process/exit_now.hpp"
#include "process/process_guard.hpp"

namespace qelto_tools_lib {

namespace {

constexpr size_t CONTEXT_STACK_SIZE = size_t{8} * 1024 * 1024;
constexpr const char* CONTEXT_THREAD_NAME = "gen-app-context";  // at most 15 characters
constexpr int EXIT_FAILURE_STARTUP = 101;
constexpr int EXIT_USAGE = 2;
constexpr const char* APP_ID = "com.qelto-tools.app";

using process::exit_now;

[[noreturn]] void fail_run(const std::string& why) {
  console::err("error while running qelto_tools application: {}", why);
  exit_now(EXIT_FAILURE_STARTUP);
}

// A launcher may start us with standard input, output or error closed. The next file, socket or
// pipe opened would then take that number, and every line meant for the console would be written
// into it (an HTTP request, a database connection): each closed one is opened on /dev/null.
void fill_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

struct ContextJob {
  std::expected<app::AppContext, std::string> result = std::unexpected(std::string());
};

void* create_context_thread(void* data) {
  pthread_setname_np(pthread_self(), CONTEXT_THREAD_NAME);
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->result = app::create_context();
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  } catch (...) {
    job->result = std::unexpected(std::string("unknown failure"));
  }
  return nullptr;
}

app::AppContext create_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, CONTEXT_STACK_SIZE);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, create_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    console::err("unable to create thread with 8MiB stack: {}", std::strerror(rc));
    exit_now(EXIT_FAILURE_STARTUP);
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    console::err(job.result.error());
    console::err("the generated application context failed during creation");
    exit_now(EXIT_FAILURE_STARTUP);
  }
  return std::move(*job.result);
}

// console:: adds the line's end itself.
std::string without_final_newline(std::string text) {
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

// --help and --version answer without a window; a wrong argument ends the process before
// anything starts.
app::CommandLine read_command_line() {
  app::CommandLine c = app::parse_command_line(app::process_arguments());
  switch (c.action) {
    case app::CommandLine::Action::Run:
      break;
    case app::CommandLine::Action::Help:
      console::out(std::string_view(without_final_newline(app::usage_text())));
      exit_now(0);
    case app::CommandLine::Action::Version:
      console::out(std::string_view(without_final_newline(app::version_text())));
      exit_now(0);
    case app::CommandLine::Action::Error:
      console::err("qelto_tools: {}\nTry 'qelto_tools --help' for more information.", c.error);
      exit_now(EXIT_USAGE);
  }
  return c;
}

// The application on the session bus under its id: the first start owns the name, and a second
// one hands itself to the first (which raises its window) and ends with status 0. Answers the
// application when this process is the one to run it.
GtkApplication* become_the_instance(bool unique) {
  GtkApplication* application =
      gtk_application_new(APP_ID, unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
  // A restart lets go of the name before it ends: that is no reason to stop here.
  g_signal_connect(application, "name-lost",
                   G_CALLBACK(+[](GApplication*, gpointer) -> gboolean { return TRUE; }), nullptr);
  g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication* a, gpointer) {
                     app::raise_main_window(GTK_APPLICATION(a));
                   }),
                   nullptr);
  // What a click on one of the program's notices does ("app.raise").
  const qelto::owned<GSimpleAction, g_object_unref> raise(g_simple_action_new("raise", nullptr));
  g_signal_connect(raise.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer a) {
                     app::raise_main_window(GTK_APPLICATION(a));
                   }),
                   application);
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(raise.get()));
  GError* raw_error = nullptr;
  // Without a session bus this succeeds as a non-unique application.
  if (!g_application_register(G_APPLICATION(application), nullptr, &raw_error)) {
    const qelto::owned<GError, g_error_free> error(raw_error);
    fail_run(fmt::format("cannot register on the session bus: {}",
                         error ? error->message : "no reason given"));
  }
  if (g_application_get_is_remote(G_APPLICATION(application))) {
    g_application_activate(G_APPLICATION(application));
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    exit_now(0);
  }
  return application;
}

}  // namespace

void run(const RunOptions& options) {
  fill_standard_descriptors();
  // Before any secret is read: no core file or other process may see the memory holding them.
  if (auto guarded = process::protect_process(); !guarded) {
    console::err("qelto_tools: {}", guarded.error());
  }
  const bool automation = read_command_line().automation;
  if (!automation) {
    // With these set, WebKit would let another local process attach an inspector (or a
    // WebDriver) to the page. WebKitWebDriver sets the first one when it launches us.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  // Progress lines go to standard output; a closed pipe there must not end the application.
  std::signal(SIGPIPE, SIG_IGN);
  // The application id names the desktop entry and the icon.
  g_set_prgname(APP_ID);
  g_set_application_name("qelto_tools");

  if (!gtk_init_check(nullptr, nullptr)) fail_run("cannot open the display");
  // GTK's start-up sets the X11 class to the capitalised id; as the id itself it matches the
  // desktop entry's StartupWMClass.
  gdk_set_program_class(APP_ID);
  gtk_window_set_default_icon_name(APP_ID);
  // Runs under a WebDriver are each on their own, so that tests can run side by side.
  GtkApplication* application =
      become_the_instance(!automation || options.single_instance_under_automation);

  // Process-wide: commands may still run when the process ends, so these are never destroyed.
  auto* pool = new bridge::TaskPool();
  auto* ctx = new app::AppContext(create_context_on_thread());
  auto* command_ctx = new commands::CommandContext(ctx->settings);
  auto* table = new commands::CommandTable(*command_ctx, options.extra_commands
                                                             ? options.extra_commands(*command_ctx)
                                                             : std::vector<CommandDef>{});
  auto* dispatcher = new bridge::Dispatcher(
      *pool, ctx->bridge_key, [table](std::string_view name) { return table->find(name); });

  app::follow_color_scheme(g_application_get_dbus_connection(G_APPLICATION(application)));
  if (auto opened = app::open_main_window(application, *ctx, *dispatcher, *command_ctx, automation);
      !opened) {
    fail_run(opened.error());
  }
  if (options.adjust_desktop_hooks) options.adjust_desktop_hooks(command_ctx->desktop);
  exit_now(g_application_run(G_APPLICATION(application), 0, nullptr));
}

}  // namespace qelto_tools_lib
