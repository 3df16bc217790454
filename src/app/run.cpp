#include "app/run.hpp"

#include <fcntl.h>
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
#include <thread>

#include "app/command_line.hpp"
#include "app/context.hpp"
#include "app/web_view.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/task_pool.hpp"
#include "commands/command_table.hpp"
#include "commands/leaving.hpp"
#include "console/console.hpp"
#include "process/process_guard.hpp"

namespace qelto_tools_lib {

namespace {

constexpr size_t CONTEXT_STACK_SIZE = size_t{8} * 1024 * 1024;
constexpr const char* CONTEXT_THREAD_NAME = "gen-app-context";  // at most 15 characters
constexpr int EXIT_FAILURE_STARTUP = 101;
constexpr int EXIT_USAGE = 2;
constexpr const char* APP_ID = "com.qelto-tools.app";

// Ends the process at once: running commands are abandoned and nothing is torn down.
[[noreturn]] void exit_now(int status) {
  std::fflush(nullptr);
  _exit(status);
}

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

// The window was closed (its close button, window.close(), WebDriver). While a batch runs the
// page asks the user first (and 退出 comes back as confirm_exit); otherwise the window goes at
// once and the process ends as soon as no feedback or close is under way, none being started
// meanwhile (the wait is off the main thread, through which their answers go).
gboolean on_close_request(GtkWidget* window, commands::CommandContext& ctx) {
  if (commands::ask_before_leaving(ctx, commands::LEAVE_EXIT)) return TRUE;
  gtk_widget_hide(window);
  std::thread([&ctx] {
    commands::wait_for_commands_to_end(ctx);
    exit_now(0);
  }).detach();
  return TRUE;
}

// What the window's signals need: the window, and the context of its commands.
struct Window {
  GtkWidget* widget;
  commands::CommandContext* commands;
};

}  // namespace

void run(const ExtraCommands& extra) {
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

  // Process-wide: commands may still run when the process ends, so these are never destroyed.
  auto* pool = new bridge::TaskPool();
  auto* ctx = new app::AppContext(create_context_on_thread());
  auto* command_ctx = new commands::CommandContext(ctx->settings);
  auto* table = new commands::CommandTable(*command_ctx,
                                           extra ? extra(*command_ctx) : std::vector<CommandDef>{});
  auto* dispatcher = new bridge::Dispatcher(
      *pool, ctx->bridge_key, [table](std::string_view name) { return table->find(name); });

  if (!gtk_init_check(nullptr, nullptr)) fail_run("cannot open the display");
  // GTK's start-up sets the X11 class to the capitalised id; as the id itself it matches the
  // desktop entry's StartupWMClass.
  gdk_set_program_class(APP_ID);
  gtk_window_set_default_icon_name(APP_ID);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) fail_run("cannot create the window");
  gtk_widget_set_name(window, "main");
  gtk_window_set_role(GTK_WINDOW(window), "main");
  gtk_window_set_title(GTK_WINDOW(window), "qelto_tools");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  auto* shell = new Window{window, command_ctx};
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer w) {
                     auto* s = static_cast<Window*>(w);
                     return on_close_request(s->widget, *s->commands);
                   }),
                   shell);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { exit_now(0); }),
                   nullptr);

  WebKitWebView* view = app::create_web_view(*ctx, *dispatcher, command_ctx->events, automation);
  if (view == nullptr) fail_run("cannot create the web view");
  // window.close() from the page, or WebDriver closing the window.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer w) {
                     auto* s = static_cast<Window*>(w);
                     on_close_request(s->widget, *s->commands);
                   }),
                   shell);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  webkit_web_view_load_uri(view, app::ORIGIN);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(GTK_WIDGET(view));

  gtk_main();
  exit_now(0);
}

}  // namespace qelto_tools_lib
