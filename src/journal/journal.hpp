#pragma once

// The journal of feedback and close steps under way: written before a step goes to the service
// and taken away once its mark is made (or its failure is reported), so that a step the process
// did not live to record is still known at the next sign-in of its user.
//
// One file, `journal`, in the user's state folder ($XDG_STATE_HOME/qelto_tools/, else
// ~/.local/state/qelto_tools/): a JSON object per line, every change written to a new file that
// is flushed to disk and renamed over the old one, under an flock of `journal.lock`, so that two
// processes never lose each other's entries and a crash leaves the old file or the new one.
// Every entry names the process that wrote it (boot, pid and start time): an entry whose process
// still runs (another window) is that process's own business, one whose process is gone is left
// over.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelto_tools_lib::journal {

enum class Step { Feedback, Close };

// "feedback" / "close", as the file and the page name it.
std::string_view step_name(Step step);

struct Entry {
  std::string user;
  std::string code;
  Step step;
  std::string owner;  // the process that wrote it
  friend bool operator==(const Entry&, const Entry&) = default;
};

// $XDG_STATE_HOME/qelto_tools (when that is an absolute path), else ~/.local/state/qelto_tools;
// read from the environment at every call.
std::expected<std::filesystem::path, std::string> folder();

// One step under way in this process. Made by begin(); its entry leaves the journal when the
// object is finished or destroyed, whichever comes first.
class Pending {
 public:
  Pending(Pending&& other) noexcept;
  Pending& operator=(Pending&&) = delete;
  ~Pending();

  // The step is over: marked (`succeeded`), or its failure was told to the user. A success also
  // settles what an earlier process left over for the same code and step.
  void finish(bool succeeded);

 private:
  friend std::expected<Pending, std::string> begin(std::string_view, std::string_view, Step);
  explicit Pending(Entry entry) : entry_(std::move(entry)) {}
  std::optional<Entry> entry_;
};

// Before a step goes to the service. Fails with the file system's reason when the journal cannot
// be written; the step must then not be sent.
std::expected<Pending, std::string> begin(std::string_view user, std::string_view code, Step step);

// The entries of `user` whose process has ended, in the order they were written.
std::expected<std::vector<Entry>, std::string> left_over(std::string_view user);

// Takes away what ended processes left over for this user and code (every step).
std::expected<void, std::string> dismiss(std::string_view user, std::string_view code);

// This process's name in the entries: "{boot id}/{pid}/{start time}".
const std::string& this_process();

// Whether the process an entry names still runs.
bool owner_alive(std::string_view owner);

}  // namespace qelto_tools_lib::journal
