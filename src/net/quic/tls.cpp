// TLS 1.3 for the QUIC layer: the node key as an RFC 7250 raw public key (or a
// self-signed certificate of the same key), mutual, checked by one verify callback.
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>
#include <ctime>

#include "net/quic/core.hpp"

namespace qel::net::quic::detail {
namespace {

// Both strings allow TLS 1.3 only and Ed25519 signatures only, and differ in one thing: the
// certificate type, set for client and server alike. Two endpoints whose x509 settings differ
// therefore share no type and cannot complete a handshake. The compatibility mode is off because
// QUIC forbids TLS 1.3's middlebox compatibility exchange.
constexpr const char* kPriorityRawpk =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519";
constexpr const char* kPriorityX509 =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-X509:+CTYPE-SRV-X509:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519";

// `step` names the stage that failed, so a failing key import reads "key: " followed by GnuTLS's
// own text.
Error tls_error(std::string_view step, int rv) {
  return Error{Error::Kind::Invalid, std::string(step) + ": " + gnutls_strerror(rv)};
}

// Frees a buffer GnuTLS allocated on whichever return is taken. It must not be copied: both copies
// would free the same data.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() {
    if (d.data) gnutls_free(d.data);
  }
};

// The 32 raw bytes of an Ed25519 public key, or none.
std::optional<NodeId> raw_ed25519(gnutls_pubkey_t pub) {
  // Checked before the export, so a key of another algorithm ends here as none.
  if (gnutls_pubkey_get_pk_algorithm(pub, nullptr) != GNUTLS_PK_EDDSA_ED25519) return std::nullopt;
  gnutls_ecc_curve_t curve{};
  Datum x;
  if (gnutls_pubkey_export_ecc_raw2(pub, &curve, &x.d, nullptr, 0) != 0) return std::nullopt;
  // The size check guards the fixed 32-byte copy below.
  if (curve != GNUTLS_ECC_CURVE_ED25519 || x.d.size != 32) return std::nullopt;
  NodeId out{};
  std::memcpy(out.data(), x.d.data, 32);
  return out;
}

// The key the peer proved, from its raw key or its certificate.
std::optional<NodeId> peer_key(gnutls_session_t s, bool x509) {
  // The negotiated type must be the endpoint's own, since it decides how the peer's bytes are
  // parsed below.
  auto want = x509 ? GNUTLS_CRT_X509 : GNUTLS_CRT_RAWPK;
  if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != want) return std::nullopt;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  // Exactly one entry is accepted: a raw key has no chain, and a self-signed certificate is its
  // own issuer. The list belongs to the session and is not freed here.
  if (certs == nullptr || n != 1) return std::nullopt;
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_pubkey_init(&pub) != 0) return std::nullopt;
  std::optional<NodeId> out;
  if (x509) {
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) == 0) {
      // Only the key is taken out of the certificate; its names, dates and issuer are not looked
      // at.
      if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) == 0 &&
          gnutls_pubkey_import_x509(pub, crt, 0) == 0) {
        out = raw_ed25519(pub);
      }
      gnutls_x509_crt_deinit(crt);
    }
  } else if (gnutls_pubkey_import(pub, &certs[0], GNUTLS_X509_FMT_DER) == 0) {
    out = raw_ed25519(pub);
  }
  gnutls_pubkey_deinit(pub);
  return out;
}

// GnuTLS has already checked the peer's signature with the key it showed, so only
// the key's bytes are left to judge.
int verify_peer(gnutls_session_t s) {
  // The session pointer is the conn_ref that make_session stored, which leads back to the
  // connection. A nonzero return makes GnuTLS fail the handshake; verify_note then holds the
  // reason.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  auto* c = static_cast<ConnCore*>(ref->user_data);
  auto got = peer_key(s, c->ep->x509);
  if (!got) {
    c->verify_note = "peer presented no usable Ed25519 key";
    return -1;
  }
  // Only a dialler has an expected key. An accepting side takes whichever key was proven and
  // records it, leaving the decision about who that is to its caller.
  if (!c->server && *got != c->expected) {
    c->verify_note = id_mismatch_text(*got, c->expected);
    return -1;
  }
  c->remote_id = *got;
  c->have_remote = true;
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn; }

// Wraps the node key in a certificate that signs itself. The caller keeps `priv` and `pub` on
// success and on failure, and owns the returned pcert.
Result<gnutls_pcert_st> self_signed(gnutls_privkey_t priv, gnutls_pubkey_t pub, const NodeId& shown) {
  gnutls_x509_crt_t crt = nullptr;
  int rv = gnutls_x509_crt_init(&crt);
  if (rv != 0) return std::unexpected(tls_error("certificate", rv));
  auto fail = [&](int r) {
    gnutls_x509_crt_deinit(crt);
    return std::unexpected(tls_error("certificate", r));
  };
  std::uint8_t serial[16];
  random_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;  // a positive serial
  std::string cn = hex(shown);
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) != 0) return fail(rv);
  if ((rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) != 0) return fail(rv);
  // Starts an hour in the past, so that a peer whose clock runs somewhat behind does not see a
  // certificate from the future.
  if ((rv = gnutls_x509_crt_set_activation_time(crt, std::time(nullptr) - 3600)) != 0) return fail(rv);
  if ((rv = gnutls_x509_crt_set_expiration_time(crt, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION)) != 0) return fail(rv);
  if ((rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                          static_cast<unsigned>(cn.size()))) != 0)
    return fail(rv);
  if ((rv = gnutls_x509_crt_set_pubkey(crt, pub)) != 0) return fail(rv);
  if ((rv = gnutls_x509_crt_privkey_sign(crt, crt, priv, GNUTLS_DIG_UNKNOWN, 0)) != 0) return fail(rv);
  gnutls_pcert_st pcert{};
  // The pcert holds its own copy of the certificate, so crt can go whether or not the import
  // worked.
  rv = gnutls_pcert_import_x509(&pcert, crt, 0);
  gnutls_x509_crt_deinit(crt);
  if (rv != 0) return std::unexpected(tls_error("certificate", rv));
  return pcert;
}

}  // namespace

// Fills ep.priority and ep.cred, which make_session reads for each connection, so it has to
// succeed before the first session is made.
Result<void> make_credential(EndpointCore& ep, const BindConfig& cfg) {
  ep.priority = cfg.x509 ? kPriorityX509 : kPriorityRawpk;
  int rv = gnutls_certificate_allocate_credentials(&ep.cred);
  if (rv != 0) return std::unexpected(tls_error("credentials", rv));
  // Without a key the credential stays empty: the endpoint can still open sessions but has nothing
  // to present.
  if (!ep.has_key) return {};

  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  if ((rv = gnutls_privkey_init(&priv)) != 0) return std::unexpected(tls_error("key", rv));
  std::array<std::uint8_t, 32> seed{};
  std::memcpy(seed.data(), cfg.key.secret().data(), 32);
  NodeId real = cfg.key.public_key().bytes();
  gnutls_datum_t x{real.data(), 32}, k{seed.data(), 32};
  rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  // The seed's copy is wiped before the result is looked at, so the failure path clears it too.
  // gnutls_memset is used because a plain memset of a dying buffer may be optimised away.
  gnutls_memset(seed.data(), 0, seed.size());
  if (rv != 0) {
    gnutls_privkey_deinit(priv);
    return std::unexpected(tls_error("key", rv));
  }
  if ((rv = gnutls_pubkey_init(&pub)) != 0) {
    gnutls_privkey_deinit(priv);
    return std::unexpected(tls_error("key", rv));
  }
  NodeId shown = cfg.shown_key.value_or(real);
  if (cfg.shown_key) {
    gnutls_datum_t sx{shown.data(), 32};
    rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &sx, nullptr);
    // The key shown is not the one that signs; GnuTLS would refuse the pair.
    gnutls_certificate_set_flags(ep.cred, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  } else {
    rv = gnutls_pubkey_import_privkey(pub, priv, 0, 0);
  }
  if (rv != 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return std::unexpected(tls_error("key", rv));
  }

  gnutls_pcert_st pcert{};
  if (cfg.x509) {
    auto made = self_signed(priv, pub, shown);
    // The certificate carries its own copy of the key, so pub is done with here on both outcomes;
    // in the raw key branch it passes to the pcert instead.
    gnutls_pubkey_deinit(pub);
    if (!made) {
      gnutls_privkey_deinit(priv);
      return std::unexpected(made.error());
    }
    pcert = *made;
  } else {
    rv = gnutls_pcert_import_rawpk(&pcert, pub, 0);  // pcert owns pub from here
    if (rv != 0) {
      gnutls_pubkey_deinit(pub);
      gnutls_privkey_deinit(priv);
      return std::unexpected(tls_error("key", rv));
    }
  }
  // The credential owns the pcert's contents and the private key from here.
  rv = gnutls_certificate_set_key(ep.cred, nullptr, 0, &pcert, 1, priv);
  // Only a negative value is a failure. Ownership has not passed then, so both are released here.
  if (rv < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return std::unexpected(tls_error("key", rv));
  }
  return {};
}

// Needs c.conn, c.server and, for a dialler, c.offered_alpn set beforehand. Returns 0, or -1 at
// the first step that fails; c.session may already be allocated by then and is not released here.
int make_session(ConnCore& c) {
  auto& ep = *c.ep;
  // QUIC has no EndOfEarlyData message, hence that flag. Without tickets no session is resumed, so
  // each connection runs a full handshake and passes through verify_peer. Raw keys must be enabled
  // here as well as in the priority string.
  unsigned flags = (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS |
                   GNUTLS_ENABLE_RAWPK;
  if (gnutls_init(&c.session, flags) != 0) return -1;
  if (gnutls_priority_set_direct(c.session, ep.priority.c_str(), nullptr) != 0) return -1;
  int rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.session)
                    : ngtcp2_crypto_gnutls_configure_client_session(c.session);
  if (rv != 0) return -1;
  // A TLS server does not ask for the client's key by default; with REQUIRE a client that shows
  // none fails the handshake.
  if (c.server) gnutls_certificate_server_set_request(c.session, GNUTLS_CERT_REQUIRE);
  if (gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, ep.cred) != 0) return -1;
  gnutls_session_set_verify_function(c.session, verify_peer);

  // The entries point into ep.alpns or c.offered_alpn without copying. The server lists all it
  // accepts, a dialler its single one, and MANDATORY fails the handshake when they share none.
  std::vector<gnutls_datum_t> protos;
  if (c.server) {
    for (auto& a : ep.alpns) {
      protos.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
    }
  } else {
    protos.push_back(
        {reinterpret_cast<unsigned char*>(c.offered_alpn.data()), static_cast<unsigned>(c.offered_alpn.size())});
  }
  if (gnutls_alpn_set_protocols(c.session, protos.data(), static_cast<unsigned>(protos.size()),
                                GNUTLS_ALPN_MANDATORY) != 0)
    return -1;

  // ngtcp2's GnuTLS callbacks and verify_peer both find the connection through this ref. The
  // session keeps its address, so `c` must stay where it is for as long as the session lives.
  c.ref.get_conn = get_conn;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.session, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.session);
  return 0;
}

}  // namespace qel::net::quic::detail
