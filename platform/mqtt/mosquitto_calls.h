// The calls the broker's client makes of libmosquitto and of the OpenSSL its TLS runs on,
// through one table. The rate editor and the command tool load the library only when a
// port names a broker (dlopen), so that a board on a tty or a serial server starts without
// mapping and relocating libmosquitto, libssl and libcrypto; the board agent, which always
// speaks to a broker, links them and fills the table from the linked library.
#pragma once

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>

namespace rb {

// Each call once: the table's fields, the names looked up and the linked addresses.
#define RB_MOSQUITTO_CALLS(X)          \
  X(mosquitto_lib_init)                \
  X(mosquitto_strerror)                \
  X(mosquitto_reason_string)           \
  X(mosquitto_new)                     \
  X(mosquitto_destroy)                 \
  X(mosquitto_int_option)              \
  X(mosquitto_username_pw_set)         \
  X(mosquitto_tls_set)                 \
  X(mosquitto_tls_opts_set)            \
  X(mosquitto_tls_insecure_set)        \
  X(mosquitto_will_set)                \
  X(mosquitto_connect_callback_set)    \
  X(mosquitto_disconnect_callback_set) \
  X(mosquitto_message_callback_set)    \
  X(mosquitto_publish_v5_callback_set) \
  X(mosquitto_subscribe_callback_set)  \
  X(mosquitto_log_callback_set)        \
  X(mosquitto_connect_async)           \
  X(mosquitto_reconnect_async)         \
  X(mosquitto_disconnect)              \
  X(mosquitto_socket)                  \
  X(mosquitto_want_write)              \
  X(mosquitto_loop_read)               \
  X(mosquitto_loop_write)              \
  X(mosquitto_loop_misc)               \
  X(mosquitto_publish)                 \
  X(mosquitto_subscribe_multiple)      \
  X(mosquitto_ssl_get)                 \
  X(SSL_get_verify_result)             \
  X(X509_verify_cert_error_string)

struct MosquittoCalls {
#define RB_MOSQUITTO_FIELD(name) decltype(&::name) name = nullptr;
  RB_MOSQUITTO_CALLS(RB_MOSQUITTO_FIELD)
#undef RB_MOSQUITTO_FIELD
};

// The table, loaded on the first call (the library found as the dynamic loader finds any
// other). 0 once loaded; else, with the reason in why, ENOENT when the library is not
// found and ENOEXEC when it is there but cannot be used (not a library for this machine,
// or one of its calls missing).
int LoadMosquitto(std::string& why);
// The error a failed dlopen stands for, by the loader's message: ENOENT or ENOEXEC.
int MosquittoLoadError(std::string_view loader_message);
// The loaded table: only after LoadMosquitto has said true.
const MosquittoCalls& Mosquitto();
// Puts a filled table in place (the linked library's); LoadMosquitto then loads nothing.
void InstallMosquittoCalls(const MosquittoCalls& calls);

}  // namespace rb
