// The Secret Service probe: one short-lived connection of its own to the session bus named by
// DBUS_SESSION_BUS_ADDRESS (the address the till server's children are given too), never
// GLib's shared bus connection, and never a bus started for the question.
#include "platform/secret_store.h"

#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tavoro::platform {
namespace {

// Asks the Secret Service object for its collections: an answer means a Secret Service runs.
bool secret_service_answers(const char* bus_address, GCancellable* cancellable, std::chrono::milliseconds time_limit) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus_address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, &error);
  if (connection == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(time_limit.count()), cancellable, &error);
  const bool answered = reply != nullptr;
  if (reply != nullptr) g_variant_unref(reply);
  g_clear_error(&error);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return answered;
}

}  // namespace

SecretStore available_secret_store(std::chrono::milliseconds time_limit) {
  const char* bus_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus_address == nullptr || *bus_address == '\0') return SecretStore::file;

  // Connecting has no time limit of its own: a bus that accepts but never answers is cut off
  // by cancelling the whole question when the time is up.
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable finished_signal;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished_signal.wait_for(lock, time_limit, [&] { return finished; })) g_cancellable_cancel(cancellable);
  });
  const bool answered = secret_service_answers(bus_address, cancellable, time_limit);
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  finished_signal.notify_one();
  watchdog.join();
  g_object_unref(cancellable);
  return answered ? SecretStore::secret_service : SecretStore::file;
}

}  // namespace tavoro::platform
