/*
 * Wraps one private libdbus connection and converts between D-Bus messages and plain C++ values.
 * Open connects, Call does blocking method calls, and Watch followed by WaitSignal receives
 * signals. WaitSignal may read signals meant for a later wait, so it parks them in m_pending and
 * searches there first. AppendOptions writes an option dictionary into an outgoing message, while
 * ParseResponse walks an incoming one through ReadVariant and ReadStreams. Watch has to come
 * before the call that triggers a signal, or the bus won't deliver it here.
 */
#include "platform/gdi/wayland/DBusConnection.h"

#include <poll.h>

#include <cstring>

namespace winlayer::wayland {

std::unique_ptr<CDBusConnection> CDBusConnection::Open(const std::string& address, std::string* pError) {
  DBusError err;
  dbus_error_init(&err);
  std::unique_ptr<CDBusConnection> self(new CDBusConnection);
  if (address.empty()) {
    // dbus_bus_get_private says Hello to the bus by itself. The plain open in the other branch
    // doesn't, so it needs dbus_bus_register before the bus accepts other messages from us.
    self->m_conn = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
  } else {
    self->m_conn = dbus_connection_open_private(address.c_str(), &err);
    if (self->m_conn && !dbus_bus_register(self->m_conn, &err)) {
      // A private connection must be closed before its last unref. Setting m_conn to null then
      // leads into the shared error path and keeps the destructor from closing it twice.
      dbus_connection_close(self->m_conn);
      dbus_connection_unref(self->m_conn);
      self->m_conn = nullptr;
    }
  }
  if (!self->m_conn) {
    *pError = std::string("cannot reach the session D-Bus: ") + (err.message ? err.message : "unknown error");
    dbus_error_free(&err);
    return nullptr;
  }
  // A lost bus must not end the process; we notice it ourselves.
  dbus_connection_set_exit_on_disconnect(self->m_conn, FALSE);
  return self;
}

CDBusConnection::~CDBusConnection() {
  // Parked messages are released while the connection still exists. The close below comes before
  // the unref, as libdbus demands for private connections.
  m_pending.clear();
  if (m_conn) {
    dbus_connection_close(m_conn);
    dbus_connection_unref(m_conn);
  }
}

// Turns a unique name such as ":1.42" into "1_42". Valid only on a registered connection, which
// Open guarantees for the objects it returns.
std::string CDBusConnection::SenderToken() const {
  std::string name = dbus_bus_get_unique_name(m_conn);
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  for (char& c : name)
    if (c == '.') c = '_';
  return name;
}

MessagePtr CDBusConnection::Call(DBusMessage* call, std::chrono::milliseconds timeout, std::string* pError) {
  DBusError err;
  dbus_error_init(&err);
  // Signals that arrive meanwhile stay in the connection's queue for WaitSignal.
  MessagePtr reply(dbus_connection_send_with_reply_and_block(m_conn, call, static_cast<int>(timeout.count()), &err));
  // Null covers a timeout, a lost connection and an error reply alike, since libdbus turns an
  // error reply into err. *pError is written only in this case.
  if (!reply) {
    *pError = std::string(err.name ? err.name : "org.freedesktop.DBus.Error.Failed") + ": " +
              (err.message ? err.message : "no reply");
    dbus_error_free(&err);
  }
  return reply;
}

void CDBusConnection::Watch(const std::string& path, const char* interface, const char* member) {
  const std::string rule = "type='signal',interface='" + std::string(interface) + "',member='" + member +
                           "',path='" + path + "'";
  // With a null error argument libdbus queues the AddMatch request and doesn't wait for an answer,
  // so a rejected rule goes unnoticed. The flush sends it now; the bus handles our messages in
  // order, so the rule is in force before a method call sent afterwards.
  dbus_bus_add_match(m_conn, rule.c_str(), nullptr);
  dbus_connection_flush(m_conn);
}

MessagePtr CDBusConnection::WaitSignal(const std::string& path, const char* interface, const char* member,
                                       std::chrono::milliseconds timeout) {
  // Some messages carry no path, so the pointer is tested before it is compared with a
  // std::string.
  auto matches = [&](DBusMessage* m) {
    return dbus_message_is_signal(m, interface, member) && dbus_message_get_path(m) &&
           path == dbus_message_get_path(m);
  };
  // Parked signals are older than those still in libdbus's queue, so they are looked at first. The
  // message is moved out before erase, which would otherwise free it.
  for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
    if (matches(it->get())) {
      MessagePtr found = std::move(*it);
      m_pending.erase(it);
      return found;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Popping hands us the reference: a match goes to the caller, other signals are parked and the
    // rest is released. This runs before the deadline check, so a timeout of 0 still finds what
    // libdbus has already read.
    while (DBusMessage* m = dbus_connection_pop_message(m_conn)) {
      if (matches(m)) return MessagePtr(m);
      if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL)
        m_pending.emplace_back(m);
      else
        dbus_message_unref(m);
    }
    // The cast drops fractions, so less than one millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    // Blocks for at most 100 ms at a time: with 250 ms left and no traffic the waits are about
    // 100, 100 and 50. False means that the connection is gone.
    if (!dbus_connection_read_write(m_conn, static_cast<int>(std::min<long long>(left.count(), 100)))) return nullptr;
  }
}

bool CDBusConnection::Alive() {
  // A timeout of 0 reads what the socket has without blocking, which is also how a hang-up gets
  // noticed. Messages read here stay in libdbus's queue for WaitSignal.
  dbus_connection_read_write(m_conn, 0);
  return dbus_connection_get_is_connected(m_conn);
}

bool CDBusConnection::HasOwner(const char* name) {
  DBusError err;
  dbus_error_init(&err);
  // A failed query also gives false, so the caller can't tell it from a name without an owner.
  const bool has = dbus_bus_name_has_owner(m_conn, name, &err);
  dbus_error_free(&err);
  return has;
}

// Writes array, dict entry and variant as nested containers; each must be closed before the one
// around it. An empty map still yields a valid empty array.
void AppendOptions(DBusMessageIter* it, const DBusOptions& options) {
  DBusMessageIter dict;
  dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict);
  for (const auto& [key, value] : options) {
    DBusMessageIter entry, var;
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    // For strings libdbus wants the address of a char pointer, not the characters, hence the local
    // variable.
    const char* k = key.c_str();
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &k);
    if (const bool* b = std::get_if<bool>(&value)) {
      // dbus_bool_t is four bytes wide and libdbus reads all of them, so the address of a C++ bool
      // won't do.
      dbus_bool_t v = *b;
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &var);
      dbus_message_iter_append_basic(&var, DBUS_TYPE_BOOLEAN, &v);
    } else if (const uint32_t* u = std::get_if<uint32_t>(&value)) {
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "u", &var);
      dbus_message_iter_append_basic(&var, DBUS_TYPE_UINT32, u);
    } else if (const int32_t* i = std::get_if<int32_t>(&value)) {
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "i", &var);
      dbus_message_iter_append_basic(&var, DBUS_TYPE_INT32, i);
    } else {
      // DBusValue has four alternatives and three were ruled out above. A new alternative needs
      // its own branch, or std::get throws here.
      const char* s = std::get<std::string>(value).c_str();
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &var);
      dbus_message_iter_append_basic(&var, DBUS_TYPE_STRING, &s);
    }
    dbus_message_iter_close_container(&entry, &var);
    dbus_message_iter_close_container(&dict, &entry);
  }
  dbus_message_iter_close_container(it, &dict);
}

// Leaves out untouched when it returns false, which happens for a non-variant and for contents
// that DBusValue can't hold, such as arrays.
bool ReadVariant(DBusMessageIter* variant, DBusValue& out) {
  if (dbus_message_iter_get_arg_type(variant) != DBUS_TYPE_VARIANT) return false;
  DBusMessageIter inner;
  dbus_message_iter_recurse(variant, &inner);
  switch (dbus_message_iter_get_arg_type(&inner)) {
    case DBUS_TYPE_BOOLEAN: {
      dbus_bool_t v = 0;
      dbus_message_iter_get_basic(&inner, &v);
      out = bool(v);
      return true;
    }
    case DBUS_TYPE_UINT32: {
      uint32_t v = 0;
      dbus_message_iter_get_basic(&inner, &v);
      out = v;
      return true;
    }
    case DBUS_TYPE_INT32: {
      int32_t v = 0;
      dbus_message_iter_get_basic(&inner, &v);
      out = v;
      return true;
    }
    // Object paths become plain strings, so callers needn't care which of the two types a sender
    // chose.
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH: {
      const char* v = nullptr;
      dbus_message_iter_get_basic(&inner, &v);
      out = std::string(v ? v : "");
      return true;
    }
    default:
      return false;
  }
}

namespace {

// (ii) inside a variant
bool ReadPair(DBusMessageIter* variant, int& a, int& b) {
  if (dbus_message_iter_get_arg_type(variant) != DBUS_TYPE_VARIANT) return false;
  DBusMessageIter inner, s;
  dbus_message_iter_recurse(variant, &inner);
  if (dbus_message_iter_get_arg_type(&inner) != DBUS_TYPE_STRUCT) return false;
  dbus_message_iter_recurse(&inner, &s);
  // Collected here first so that a and b change only when both integers are present; a malformed
  // pair keeps the caller's defaults.
  int32_t v[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    if (dbus_message_iter_get_arg_type(&s) != DBUS_TYPE_INT32) return false;
    dbus_message_iter_get_basic(&s, &v[i]);
    dbus_message_iter_next(&s);
  }
  a = v[0];
  b = v[1];
  return true;
}

// a(ua{sv}) inside a variant
void ReadStreams(DBusMessageIter* variant, std::vector<PortalResponse::Stream>& out) {
  DBusMessageIter inner, arr;
  dbus_message_iter_recurse(variant, &inner);
  if (dbus_message_iter_get_arg_type(&inner) != DBUS_TYPE_ARRAY) return;
  dbus_message_iter_recurse(&inner, &arr);
  // At the end of the array the type reads as invalid, which ends the loop; an empty array adds
  // nothing.
  while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT) {
    PortalResponse::Stream stream;
    DBusMessageIter s, props;
    dbus_message_iter_recurse(&arr, &s);
    // A node of another type is skipped and stays 0.
    if (dbus_message_iter_get_arg_type(&s) == DBUS_TYPE_UINT32) dbus_message_iter_get_basic(&s, &stream.node);
    dbus_message_iter_next(&s);
    if (dbus_message_iter_get_arg_type(&s) == DBUS_TYPE_ARRAY) {
      dbus_message_iter_recurse(&s, &props);
      while (dbus_message_iter_get_arg_type(&props) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter e;
        dbus_message_iter_recurse(&props, &e);
        const char* key = nullptr;
        dbus_message_iter_get_basic(&e, &key);
        dbus_message_iter_next(&e);
        DBusValue v;
        if (std::strcmp(key, "size") == 0) {
          ReadPair(&e, stream.width, stream.height);
        } else if (std::strcmp(key, "position") == 0) {
          ReadPair(&e, stream.x, stream.y);
        } else if (std::strcmp(key, "source_type") == 0 && ReadVariant(&e, v) && std::holds_alternative<uint32_t>(v)) {
          stream.sourceType = std::get<uint32_t>(v);
        }
        dbus_message_iter_next(&props);
      }
    }
    out.push_back(stream);
    dbus_message_iter_next(&arr);
  }
}

}  // namespace

// False only when the leading code is missing. A response without a dictionary still counts as
// parsed, with empty results.
bool ParseResponse(DBusMessage* signal, PortalResponse& out) {
  DBusMessageIter it;
  if (!dbus_message_iter_init(signal, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_UINT32) return false;
  dbus_message_iter_get_basic(&it, &out.code);
  if (!dbus_message_iter_next(&it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return true;
  DBusMessageIter dict;
  dbus_message_iter_recurse(&it, &dict);
  while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter e;
    dbus_message_iter_recurse(&dict, &e);
    const char* key = nullptr;
    dbus_message_iter_get_basic(&e, &key);
    dbus_message_iter_next(&e);
    DBusValue v;
    // "streams" holds an array of structs, which ReadVariant refuses, so it has its own reader.
    // Other values of unsupported types are left out of the results.
    if (std::strcmp(key, "streams") == 0)
      ReadStreams(&e, out.streams);
    else if (ReadVariant(&e, v))
      out.results[key] = v;
    dbus_message_iter_next(&dict);
  }
  return true;
}

}  // namespace winlayer::wayland
