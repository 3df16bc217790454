#include "settings/keyring.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "console/console.hpp"
#include "owned/owned.hpp"

namespace qelto_tools_lib::keyring {

namespace {

// How long start-up waits for a keyring that is there but does not answer.
constexpr std::chrono::milliseconds STARTUP_DEADLINE{3000};

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "com.qelto-tools.app.Setting";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[2] = {"saved_for", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

// Cancels `cancellable` once `deadline` has passed, unless the call finished first. The sync
// calls of libsecret would otherwise wait 25 s on a bus that does not answer.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds deadline) : cancellable_(g_cancellable_new()) {
    watch_ = std::thread([this, deadline] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, deadline, [this] { return done_; })) {
        g_cancellable_cancel(cancellable_.get());
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    watch_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* get() const { return cancellable_.get(); }

 private:
  qelto::owned<GCancellable, g_object_unref> cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread watch_;
};

// A session bus that can be reached without starting one: the address in the environment, or the
// per-user bus socket. (GIO would otherwise try X11 autolaunch, which can spawn a whole bus.)
bool session_bus_configured() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
    return true;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  const std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Remote errors lose their D-Bus name prefix; what is left is the service's own text.
Error error_of(GError* e) {
  if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED) {
    return {Error::Kind::Failed, "the keyring did not answer in time"};
  }
  const bool unavailable =
      e->domain == G_DBUS_ERROR &&
      (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
       e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || e->code == G_DBUS_ERROR_SPAWN_FAILED ||
       e->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED ||
       e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
       e->code == G_DBUS_ERROR_SPAWN_SERVICE_INVALID);
  g_dbus_error_strip_remote_error(e);
  return {unavailable ? Error::Kind::Unavailable : Error::Kind::Failed, e->message};
}

constexpr const char* SECRET_SERVICE_NAME = "org.freedesktop.secrets";

// One call to the bus itself.
qelto::owned<GVariant, g_variant_unref> ask_bus(GDBusConnection* bus, const char* method,
                                                GVariant* args, const char* reply,
                                                GCancellable* cancellable, GError** error) {
  return qelto::owned<GVariant, g_variant_unref>(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, error));
}

// Whether a Secret Service runs on the session bus, or can be started there, before libsecret is
// asked anything: on a bus without one, libsecret would first set up its encrypted session only
// to learn that nobody answers, which is what makes start-up slow without a keyring.
std::expected<void, Error> reach_secret_service(GCancellable* cancellable) {
  if (!session_bus_configured())
    return std::unexpected(Error{Error::Kind::Unavailable, "no D-Bus session bus"});
  GError* raw = nullptr;
  const qelto::owned<GDBusConnection, g_object_unref> bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &raw));
  if (!bus) {
    const qelto::owned<GError, g_error_free> error(raw);
    return std::unexpected(
        Error{Error::Kind::Unavailable,
              fmt::format("cannot reach the D-Bus session bus: {}", error->message)});
  }
  // The bus going away later must not end the whole application.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

  const auto owned_name =
      ask_bus(bus.get(), "NameHasOwner", g_variant_new("(s)", SECRET_SERVICE_NAME), "(b)",
              cancellable, &raw);
  if (!owned_name) {
    const qelto::owned<GError, g_error_free> error(raw);
    return std::unexpected(error_of(error.get()));
  }
  gboolean running = FALSE;
  g_variant_get(owned_name.get(), "(b)", &running);
  if (running) return {};

  const auto startable =
      ask_bus(bus.get(), "ListActivatableNames", nullptr, "(as)", cancellable, &raw);
  if (!startable) {
    const qelto::owned<GError, g_error_free> error(raw);
    return std::unexpected(error_of(error.get()));
  }
  const qelto::owned<const gchar*, g_free> names([&] {
    const gchar** list = nullptr;
    g_variant_get(startable.get(), "(^a&s)", &list);
    return list;
  }());
  for (const gchar** n = names.get(); n != nullptr && *n != nullptr; ++n) {
    if (std::string_view(*n) == SECRET_SERVICE_NAME) return {};
  }
  return std::unexpected(
      Error{Error::Kind::Unavailable, "no Secret Service on the D-Bus session bus"});
}

using Attributes = qelto::owned<GHashTable, g_hash_table_unref>;

Attributes attributes_of(std::string_view key) {
  const std::string k(key);
  const std::string app(APPLICATION);
  return Attributes(
      secret_attributes_build(schema(), "application", app.c_str(), "key", k.c_str(), nullptr));
}

}  // namespace

std::expected<Found, Error> read(const std::vector<std::string_view>& keys,
                                 std::chrono::milliseconds deadline) {
  Found found;
  if (keys.empty()) return found;
  if (!session_bus_configured())
    return std::unexpected(Error{Error::Kind::Unavailable, "no D-Bus session bus"});
  const Deadline within(deadline);
  if (auto reached = reach_secret_service(within.get()); !reached) {
    return std::unexpected(reached.error());
  }

  // One search for every item of the application; no unlocking, so no prompt.
  const std::string app(APPLICATION);
  const Attributes attributes(
      secret_attributes_build(schema(), "application", app.c_str(), nullptr));
  GError* raw = nullptr;
  GList* items = secret_service_search_sync(
      nullptr, schema(), attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), within.get(),
      &raw);
  const qelto::owned<GError, g_error_free> error(raw);
  if (error) return std::unexpected(error_of(error.get()));

  for (GList* i = items; i != nullptr; i = i->next) {
    auto* item = static_cast<SecretItem*>(i->data);
    const Attributes item_attributes(secret_item_get_attributes(item));
    const auto* key = static_cast<const char*>(g_hash_table_lookup(item_attributes.get(), "key"));
    if (key == nullptr) continue;
    bool wanted = false;
    for (auto k : keys) wanted = wanted || k == key;
    if (!wanted || found.secrets.contains(key)) continue;
    // A locked item comes without its secret (its "Locked" flag may be a cached one).
    const qelto::owned<SecretValue, secret_value_unref> value(
        secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item));
    const char* text = value ? secret_value_get_text(value.get()) : nullptr;
    if (text != nullptr) {
      found.secrets.emplace(key, text);
      const auto* saved_for =
          static_cast<const char*>(g_hash_table_lookup(item_attributes.get(), "saved_for"));
      if (saved_for != nullptr) found.saved_for.emplace(key, saved_for);
    } else {
      found.locked.emplace_back(key);
    }
  }
  g_list_free_full(items, g_object_unref);
  std::erase_if(found.locked, [&](const std::string& k) { return found.secrets.contains(k); });
  return found;
}

std::expected<void, Error> store(std::string_view key, const std::string& secret,
                                 const std::string& saved_for, std::chrono::milliseconds deadline) {
  const Deadline within(deadline);
  if (auto reached = reach_secret_service(within.get()); !reached) {
    return std::unexpected(reached.error());
  }
  const std::string label = fmt::format("{} {}", APPLICATION, key);
  GError* raw = nullptr;
  // An item is replaced only when all its attributes match: the one saved for another address
  // goes first, so that one item per key remains.
  secret_password_clearv_sync(schema(), attributes_of(key).get(), within.get(), &raw);
  if (raw != nullptr) {
    const qelto::owned<GError, g_error_free> error(raw);
    return std::unexpected(error_of(error.get()));
  }
  const std::string k(key);
  const std::string app(APPLICATION);
  const Attributes attributes(secret_attributes_build(schema(), "application", app.c_str(), "key",
                                                      k.c_str(), "saved_for", saved_for.c_str(),
                                                      nullptr));
  secret_password_storev_sync(schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                              secret.c_str(), within.get(), &raw);
  const qelto::owned<GError, g_error_free> error(raw);
  if (error) return std::unexpected(error_of(error.get()));
  return {};
}

std::expected<void, Error> clear(std::string_view key, std::chrono::milliseconds deadline) {
  const Deadline within(deadline);
  if (auto reached = reach_secret_service(within.get()); !reached) {
    return std::unexpected(reached.error());
  }
  const Attributes attributes = attributes_of(key);
  GError* raw = nullptr;
  // FALSE without an error: there was no such item.
  secret_password_clearv_sync(schema(), attributes.get(), within.get(), &raw);
  const qelto::owned<GError, g_error_free> error(raw);
  if (error) return std::unexpected(error_of(error.get()));
  return {};
}

StoredSecrets read_at_startup(const std::vector<std::string_view>& keys) {
  auto found = read(keys, STARTUP_DEADLINE);
  if (!found) {
    if (found.error().kind != Error::Kind::Unavailable) {
      console::err("keyring: cannot read the secret settings, they stay unset: {}",
                   found.error().message);
    }
    return {};
  }
  if (!found->locked.empty()) {
    console::err("keyring: locked, so these settings stay unset: {}",
                 fmt::join(found->locked, ", "));
  }
  return {std::move(found->secrets), std::move(found->saved_for)};
}

}  // namespace qelto_tools_lib::keyring
