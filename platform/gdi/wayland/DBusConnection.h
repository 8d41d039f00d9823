// A private libdbus connection and the few message shapes the portal speaks:
// method calls with a{sv} options, replies read as variants, and waits for a
// signal on one object path, all bounded in time.
#pragma once

#include <dbus/dbus.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace winlayer::wayland {

// One a{sv} value as the portal uses them.
using DBusValue = std::variant<bool, uint32_t, int32_t, std::string>;
using DBusOptions = std::map<std::string, DBusValue>;

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

class CDBusConnection {
 public:
  // address empty: the session bus of $DBUS_SESSION_BUS_ADDRESS. Null with a
  // reason when it can't be reached.
  static std::unique_ptr<CDBusConnection> Open(const std::string& address, std::string* pError);
  ~CDBusConnection();
  CDBusConnection(const CDBusConnection&) = delete;
  CDBusConnection& operator=(const CDBusConnection&) = delete;

  DBusConnection* Raw() const { return m_conn; }
  // Our unique name without the leading ':' and with '.' as '_', as portal
  // request paths spell it.
  std::string SenderToken() const;

  // Sends and waits for the reply; null with the D-Bus error text.
  MessagePtr Call(DBusMessage* call, std::chrono::milliseconds timeout, std::string* pError);
  // Receives signals `member` of `interface` on `path` from now on.
  void Watch(const std::string& path, const char* interface, const char* member);
  // The next such signal, or null when the time runs out or the connection drops.
  MessagePtr WaitSignal(const std::string& path, const char* interface, const char* member,
                        std::chrono::milliseconds timeout);
  // True while the connection is up; reads pending traffic first.
  bool Alive();
  // True when a name has an owner on the bus.
  bool HasOwner(const char* name);

 private:
  CDBusConnection() = default;
  DBusConnection* m_conn = nullptr;
  std::vector<MessagePtr> m_pending;  // signals read while waiting for another
};

// Appends an a{sv} dictionary to a message being built.
void AppendOptions(DBusMessageIter* it, const DBusOptions& options);
// Reads a variant (the iterator points at it) as a value of one of our types.
bool ReadVariant(DBusMessageIter* variant, DBusValue& out);

// What a portal Response carries: the code and the results that we use.
struct PortalResponse {
  uint32_t code = 2;  // 0 success, 1 cancelled by the user, 2 other
  DBusOptions results;
  struct Stream {
    uint32_t node = 0;
    int width = 0, height = 0;
    int x = 0, y = 0;
    uint32_t sourceType = 0;
  };
  std::vector<Stream> streams;
};
bool ParseResponse(DBusMessage* signal, PortalResponse& out);

}  // namespace winlayer::wayland
