// The GnuTLS functions this layer calls, found at run time: the library is opened on first use
// only, so that a run without TLS targets neither maps nor initialises it. Internal to the layer
// and to the exporter's TLS server (export/tlsserver), which loads the library the same way.
#pragma once

#include <gnutls/dtls.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <chrono>
#include <memory>

#include "internal/base/errors/errors.h"

namespace tls::library {

// The shared object opened on first use: the ABI that the headers above describe.
inline constexpr const char* SOName = "libgnutls.so.30";

// Every function the layer calls. The table's members take their types from the declarations
// in the headers, so that a call through the table is checked like a call to the linked function.
#define QUORVANE_GNUTLS_FUNCTIONS(X)              \
  X(gnutls_global_init)                           \
  X(gnutls_strerror)                              \
  X(gnutls_error_is_fatal)                        \
  X(gnutls_alert_get)                             \
  X(gnutls_alert_get_name)                        \
  X(gnutls_alert_send)                            \
  X(gnutls_alert_send_appropriate)                \
  X(gnutls_error_to_alert)                        \
  X(gnutls_init)                                  \
  X(gnutls_deinit)                                \
  X(gnutls_set_default_priority)                  \
  X(gnutls_credentials_set)                       \
  X(gnutls_server_name_set)                       \
  X(gnutls_alpn_set_protocols)                    \
  X(gnutls_alpn_get_selected_protocol)            \
  X(gnutls_transport_set_ptr)                     \
  X(gnutls_transport_set_push_function)           \
  X(gnutls_transport_set_pull_function)           \
  X(gnutls_transport_set_pull_timeout_function)   \
  X(gnutls_transport_set_errno)                   \
  X(gnutls_handshake)                             \
  X(gnutls_record_get_direction)                  \
  X(gnutls_record_send)                           \
  X(gnutls_record_recv)                           \
  X(gnutls_bye)                                   \
  X(gnutls_dtls_set_mtu)                          \
  X(gnutls_dtls_get_timeout)                      \
  X(gnutls_protocol_get_version)                  \
  X(gnutls_protocol_get_name)                     \
  X(gnutls_ciphersuite_get)                       \
  X(gnutls_certificate_allocate_credentials)      \
  X(gnutls_certificate_free_credentials)          \
  X(gnutls_certificate_set_x509_trust_file)       \
  X(gnutls_certificate_set_x509_system_trust)     \
  X(gnutls_certificate_get_peers)                 \
  X(gnutls_certificate_verify_peers2)             \
  X(gnutls_certificate_verification_status_print) \
  X(gnutls_x509_crt_init)                         \
  X(gnutls_x509_crt_deinit)                       \
  X(gnutls_x509_crt_import)                       \
  X(gnutls_x509_crt_get_dn3)                      \
  X(gnutls_x509_crt_get_issuer_dn3)               \
  X(gnutls_x509_crt_get_dn_by_oid)                \
  X(gnutls_x509_crt_get_subject_alt_name)         \
  X(gnutls_x509_crt_get_activation_time)          \
  X(gnutls_x509_crt_get_expiration_time)          \
  X(gnutls_x509_crt_check_hostname2)              \
  X(gnutls_x509_crt_check_ip)                     \
  X(gnutls_certificate_set_x509_key_file)         \
  X(gnutls_certificate_server_set_request)        \
  X(gnutls_priority_init)                         \
  X(gnutls_priority_deinit)                       \
  X(gnutls_priority_set)                          \
  X(gnutls_transport_set_int2)                    \
  X(gnutls_record_check_pending)

// The opened library: each function is called through the member of its name.
struct Functions {
#define QUORVANE_GNUTLS_MEMBER(name) decltype(&::name) name = nullptr;
  QUORVANE_GNUTLS_FUNCTIONS(QUORVANE_GNUTLS_MEMBER)
#undef QUORVANE_GNUTLS_MEMBER
  // The library's deallocator is a variable that holds a function, so it is looked up as a
  // variable; it frees what the library hands out (distinguished names, status texts).
  decltype(&::gnutls_free) freeFunction = nullptr;

  void Free(void* p) const { (*freeFunction)(p); }
};

// Opens soname and looks every function up, without initialising the library. Fails with
// "load tls library: WHY" (the loader's text) when it cannot be opened, and with
// "load tls library: SONAME has no symbol NAME" when a function is missing. An opened library
// stays mapped for the life of the process.
errors::Expected<std::unique_ptr<const Functions>> Open(const char* soname);

// The process's GnuTLS, opened and initialised by the first call (from any thread); every
// later call gives the same table, or the same error.
errors::Expected<const Functions*> Get();

// How long the first Get took to open, look up and initialise; zero until it has run.
std::chrono::nanoseconds LoadTime();

}  // namespace tls::library
