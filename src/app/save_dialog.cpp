#include "app/save_dialog.hpp"

#include <future>
#include <memory>
#include <string_view>

#include "owned/owned.hpp"

namespace qelto_tools_lib::app {

namespace {

constexpr const char* TITLE = "导出工单";

// The folder of the last save, for the next dialog; main thread only.
std::string& last_folder() {
  static std::string folder;
  return folder;
}

struct FileKind {
  std::string_view extension;
  const char* filter_name;
  const char* pattern;
};

constexpr FileKind KINDS[] = {
    {".csv", "CSV 文件 (*.csv)", "*.csv"},
    {".xlsx", "Excel 工作簿 (*.xlsx)", "*.xlsx"},
};

GtkFileChooserNative* new_dialog(GtkWindow* parent, const std::string& suggested_name) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      TITLE, parent, GTK_FILE_CHOOSER_ACTION_SAVE, "保存(_S)", "取消(_C)");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  const char* folder = !last_folder().empty() ? last_folder().c_str()
                                              : g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (folder == nullptr || !g_file_test(folder, G_FILE_TEST_IS_DIR)) folder = g_get_home_dir();
  gtk_file_chooser_set_current_folder(chooser, folder);
  gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
  for (const FileKind& kind : KINDS) {
    if (!std::string_view(suggested_name).ends_with(kind.extension)) continue;
    GtkFileFilter* filter = gtk_file_filter_new();  // floating: the chooser takes it
    gtk_file_filter_set_name(filter, kind.filter_name);
    gtk_file_filter_add_pattern(filter, kind.pattern);
    gtk_file_chooser_add_filter(chooser, filter);
  }
  return dialog;
}

// The path the dialog's answer names; remembers its folder.
std::optional<std::string> chosen(GtkFileChooserNative* dialog, gint response) {
  if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
  const qelto::owned<char, g_free> file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
  if (!file) return std::nullopt;
  const qelto::owned<char, g_free> folder(g_path_get_dirname(file.get()));
  last_folder() = folder.get();
  return std::string(file.get());
}

// One question from a worker thread. Answered exactly once: by the dialog, or, should the main
// loop drop the question unshown, as cancelled.
struct Question {
  GtkWindow* parent;
  std::string suggested_name;
  std::promise<std::optional<std::string>> answer;
  bool answered = false;

  void give(std::optional<std::string> path) {
    if (answered) return;
    answered = true;
    answer.set_value(std::move(path));
  }
  ~Question() { give(std::nullopt); }
};

gboolean show_question(gpointer data) {
  auto question = *static_cast<std::shared_ptr<Question>*>(data);
  GtkFileChooserNative* dialog = new_dialog(question->parent, question->suggested_name);
  // The response keeps the question and the dialog until the user answers.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer q) {
        auto* held = static_cast<std::shared_ptr<Question>*>(q);
        (*held)->give(chosen(GTK_FILE_CHOOSER_NATIVE(d), response));
        g_object_unref(d);
      }),
      new std::shared_ptr<Question>(question),
      +[](gpointer q, GClosure*) { delete static_cast<std::shared_ptr<Question>*>(q); },
      G_CONNECT_DEFAULT);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

}  // namespace

std::optional<std::string> ask_save_path(GtkWindow* parent, const std::string& suggested_name) {
  if (g_main_context_is_owner(g_main_context_default())) {
    const qelto::owned<GtkFileChooserNative, g_object_unref> dialog(
        new_dialog(parent, suggested_name));
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get()));
    return chosen(dialog.get(), response);
  }
  auto question = std::make_shared<Question>();
  question->parent = parent;
  question->suggested_name = suggested_name;
  auto answer = question->answer.get_future();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT, show_question,
      new std::shared_ptr<Question>(std::move(question)),
      +[](gpointer q) { delete static_cast<std::shared_ptr<Question>*>(q); });
  return answer.get();
}

}  // namespace qelto_tools_lib::app
