#include "journal/journal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "files/files.hpp"

namespace qelto_tools_lib::journal {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* FILE_NAME = "journal";
constexpr const char* LOCK_NAME = "journal.lock";

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields of /proc/PID/stat after the command name (which may hold spaces and parentheses);
// the start time is the 22nd field of the whole line, the 20th of these.
std::optional<std::string> start_time_of(std::string_view pid) {
  const std::string stat = read_whole(fs::path("/proc") / std::string(pid) / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  if (!fields) return std::nullopt;
  return field;
}

// Read once: it stays the same for the life of the process.
const std::string& boot_id() {
  static const std::string id = [] {
    std::string text = read_whole("/proc/sys/kernel/random/boot_id");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }();
  return id;
}

// One line of the file: an entry, or a line this version does not read, which is kept as it is.
struct Line {
  std::optional<Entry> entry;
  std::string text;
};

std::optional<Step> step_named(std::string_view name) {
  if (name == "feedback") return Step::Feedback;
  if (name == "close") return Step::Close;
  return std::nullopt;
}

std::optional<Entry> parse_entry(std::string_view text) {
  const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  for (const char* key : {"user", "code", "step", "owner"}) {
    if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
  }
  auto step = step_named(j["step"].get<std::string>());
  if (!step) return std::nullopt;
  return Entry{j["user"].get<std::string>(), j["code"].get<std::string>(), *step,
               j["owner"].get<std::string>()};
}

std::string entry_line(const Entry& e) {
  const Json j = {{"user", e.user}, {"code", e.code}, {"step", step_name(e.step)}, {"owner", e.owner}};
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The journal file under its lock, for one read or one change. The lock is an flock of a file
// of its own (the journal itself is replaced by every change, so a lock on it would not hold).
class Locked {
 public:
  static std::expected<Locked, std::string> open() {
    auto dir = folder();
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    if (!fs::exists(*dir, ec)) {
      fs::create_directories(*dir, ec);
      if (ec) {
        return std::unexpected(
            fmt::format("{}: cannot create the folder: {}", dir->string(), ec.message()));
      }
      fs::permissions(*dir, fs::perms::owner_all, ec);
    }
    const fs::path lock_path = *dir / LOCK_NAME;
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      return std::unexpected(fmt::format("{}: {}", lock_path.string(), std::strerror(errno)));
    }
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(fmt::format("{}: {}", lock_path.string(), std::strerror(e)));
    }
    return Locked(fd, *dir / FILE_NAME);
  }

  Locked(Locked&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  Locked& operator=(Locked&&) = delete;
  ~Locked() {
    if (fd_ >= 0) ::close(fd_);  // and with it the lock
  }

  std::vector<Line> read() const {
    std::vector<Line> lines;
    std::istringstream in(read_whole(path_));
    for (std::string text; std::getline(in, text);) {
      if (text.empty()) continue;
      lines.push_back({parse_entry(text), text});
    }
    return lines;
  }

  std::expected<void, std::string> write(const std::vector<Line>& lines) const {
    std::string content;
    for (const auto& l : lines) content += l.text + '\n';
    return files::write_atomically(path_.string(), content);
  }

 private:
  Locked(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  fs::path path_;
};

// Drops the lines `gone` picks; writes only when one was dropped.
template <typename Pred>
std::expected<void, std::string> remove_where(Pred&& gone) {
  auto locked = Locked::open();
  if (!locked) return std::unexpected(locked.error());
  std::vector<Line> lines = locked->read();
  const auto before = lines.size();
  std::erase_if(lines, [&](const Line& l) { return l.entry && gone(*l.entry); });
  if (lines.size() == before) return {};
  return locked->write(lines);
}

bool left_over_for(const Entry& e, std::string_view user) {
  return e.user == user && e.owner != this_process() && !owner_alive(e.owner);
}

}  // namespace

std::string_view step_name(Step step) {
  return step == Step::Feedback ? "feedback" : "close";
}

std::expected<fs::path, std::string> folder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return fs::path(state) / "qelto_tools";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    return std::unexpected(std::string("neither XDG_STATE_HOME nor HOME names a folder"));
  }
  return fs::path(home) / ".local" / "state" / "qelto_tools";
}

const std::string& this_process() {
  static const std::string name = [] {
    const std::string pid = std::to_string(::getpid());
    return fmt::format("{}/{}/{}", boot_id(), pid, start_time_of(pid).value_or("?"));
  }();
  return name;
}

bool owner_alive(std::string_view owner) {
  // boot id / pid / start time; a boot id of its own says the machine has started since.
  const auto first = owner.find('/');
  const auto last = owner.rfind('/');
  if (first == std::string_view::npos || first == last) return false;
  if (owner.substr(0, first) != boot_id()) return false;
  const std::string_view pid = owner.substr(first + 1, last - first - 1);
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const auto start = start_time_of(pid);
  return start && *start == owner.substr(last + 1);
}

std::expected<Pending, std::string> begin(std::string_view user, std::string_view code,
                                          Step step) {
  Entry entry{std::string(user), std::string(code), step, this_process()};
  auto locked = Locked::open();
  if (!locked) return std::unexpected(locked.error());
  std::vector<Line> lines = locked->read();
  lines.push_back({entry, entry_line(entry)});
  if (auto written = locked->write(lines); !written) return std::unexpected(written.error());
  return Pending(std::move(entry));
}

Pending::Pending(Pending&& other) noexcept : entry_(std::exchange(other.entry_, std::nullopt)) {}

Pending::~Pending() {
  finish(false);
}

void Pending::finish(bool succeeded) {
  if (!entry_) return;
  const Entry mine = std::move(*entry_);
  entry_.reset();
  bool removed = false;
  // Runs in the destructor too: a journal that cannot be read or written now leaves the entry,
  // which then shows at the next sign-in (as a step whose end is not known).
  try {
    (void)remove_where([&](const Entry& e) {
      if (!removed && e == mine) return removed = true;
      return succeeded && e.code == mine.code && e.step == mine.step && left_over_for(e, mine.user);
    });
  } catch (...) {
  }
}

std::expected<std::vector<Entry>, std::string> left_over(std::string_view user) {
  auto locked = Locked::open();
  if (!locked) return std::unexpected(locked.error());
  std::vector<Entry> out;
  for (const auto& l : locked->read()) {
    if (l.entry && left_over_for(*l.entry, user)) out.push_back(*l.entry);
  }
  return out;
}

std::expected<void, std::string> dismiss(std::string_view user, std::string_view code) {
  return remove_where([&](const Entry& e) { return e.code == code && left_over_for(e, user); });
}

}  // namespace qelto_tools_lib::journal
