// The TLS backend on OpenSSL 3. A one-shot process pays for what it loads: no configuration
// file, and the system's trusted certificates from the hashed folder, looked up only for the
// issuers the server's chain names, instead of parsing the whole bundle.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "net/address.h"
#include "net/tls.h"

namespace postlark::tls {

namespace {

// The socket behind the session, with the deadline of the operation under way and what
// went wrong at the socket.
struct Channel {
  int sock = -1;
  std::int64_t deadline = 0;
  bool timed_out = false;
  bool closed = false;

  long left() const {
    std::int64_t left = deadline - platform::monotonic_ms();
    return left > 0 ? static_cast<long>(left) : 0;
  }
};

// The channel of a BIO call, with the time its operation has left (0: none, and said so).
Channel* start_call(BIO* bio, long& left) {
  auto* c = static_cast<Channel*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  left = c->left();
  if (left <= 0) c->timed_out = true;
  return c;
}

int channel_write(BIO* bio, const char* data, int size) {
  long left = 0;
  Channel* c = start_call(bio, left);
  if (left <= 0) return -1;
  if (!platform::tcp_send(c->sock, std::string_view(data, static_cast<std::size_t>(size)), left)) {
    if (c->left() <= 0) c->timed_out = true;
    return -1;
  }
  return size;
}

int channel_read(BIO* bio, char* buffer, int size) {
  long left = 0;
  Channel* c = start_call(bio, left);
  if (left <= 0) return -1;
  long n = platform::tcp_receive(c->sock, buffer, static_cast<std::size_t>(size), left);
  if (n == 0) c->closed = true;
  if (n < 0 && c->left() <= 0) c->timed_out = true;
  return static_cast<int>(n);
}

long channel_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* channel_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "postlark socket");
    BIO_meth_set_write(m, channel_write);
    BIO_meth_set_read(m, channel_read);
    BIO_meth_set_ctrl(m, channel_ctrl);
    return m;
  }();
  return method;
}


class OpenSslSession : public Session {
 public:
  OpenSslSession(SSL_CTX* ctx, SSL* ssl, std::unique_ptr<Channel> channel)
      : ctx_(ctx), ssl_(ssl), channel_(std::move(channel)) {}
  ~OpenSslSession() override {
    SSL_free(ssl_);  // frees the BIO too
    SSL_CTX_free(ctx_);
  }

  bool send(std::string_view data, long timeout_ms) override {
    channel_->deadline = platform::monotonic_ms() + timeout_ms;
    while (!data.empty()) {
      std::size_t written = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &written) != 1) return false;
      data.remove_prefix(written);
    }
    return true;
  }

  long receive(char* buffer, std::size_t capacity, long timeout_ms) override {
    channel_->deadline = platform::monotonic_ms() + timeout_ms;
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, buffer, capacity, &got) == 1) return static_cast<long>(got);
    return SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN || channel_->closed ? 0 : -1;
  }

  bool shutdown(long timeout_ms) override {
    channel_->deadline = platform::monotonic_ms() + timeout_ms;
    // One call sends close_notify (0: sent, the server's not yet seen; 1: both done). After
    // a fatal error OpenSSL refuses it and sends nothing, as RFC 8446 6.2 wants.
    return SSL_shutdown(ssl_) >= 0;
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  std::unique_ptr<Channel> channel_;
};

// The reason of a failed handshake in plain words.
std::string failure_reason(SSL* ssl, const Channel& channel) {
  if (channel.timed_out) return "timed out";
  long verify = SSL_get_verify_result(ssl);
  if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) return "host name mismatch";
  if (verify != X509_V_OK) return X509_verify_cert_error_string(verify);
  if (channel.closed) return "the server closed the connection";
  unsigned long error = ERR_peek_last_error();
  if (ERR_GET_LIB(error) == ERR_LIB_SSL) {
    // OpenSSL's own texts are not loaded (see start_client); these are the reasons a
    // mail server's handshake fails for, in OpenSSL's words.
    switch (ERR_GET_REASON(error)) {
      case SSL_R_WRONG_VERSION_NUMBER: return "wrong version number";
      case SSL_R_UNSUPPORTED_PROTOCOL: return "unsupported protocol";
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION: return "tlsv1 alert protocol version";
      case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE: return "sslv3 alert handshake failure";
      case SSL_R_NO_SHARED_CIPHER: return "no shared cipher";
      case SSL_R_PACKET_LENGTH_TOO_LONG: return "packet length too long";
      case SSL_R_UNEXPECTED_EOF_WHILE_READING: return "unexpected eof while reading";
      case SSL_R_TLSV1_ALERT_INTERNAL_ERROR: return "tlsv1 alert internal error";
      case SSL_R_TLSV1_UNRECOGNIZED_NAME: return "tlsv1 unrecognized name";
      default: break;
    }
  }
  if (error != 0) {
    std::string code(8, '0');
    for (int i = 7; i >= 0; --i, error >>= 4) code[i] = "0123456789ABCDEF"[error & 0xF];
    return "the handshake failed (OpenSSL error " + code + ")";
  }
  return "the handshake failed";
}

}  // namespace

Handshake start_client(int sock, const std::string& host, const Trust& trusted, long timeout_ms) {
  const std::optional<std::string>& ca_file = trusted.ca_file;
  Handshake result;
  // A one-shot client starts OpenSSL with what it uses: no configuration file, no error
  // texts (about a quarter of a millisecond; failure_reason names the common reasons),
  // and no table of legacy cipher names (the ciphers come from the provider by their own
  // names; the digest names stay, certificate verification looks them up), and no clean-up
  // at exit (the process's end frees it; the session frees its own objects before).
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_SSL_STRINGS |
                       OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                       OPENSSL_INIT_NO_ATEXIT,
                   nullptr);
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    result.error = "TLS is not available";
    return result;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Whole socket reads instead of one for each record header and one for its body.
  SSL_CTX_set_read_ahead(ctx, 1);
  bool trust = false;
  if (ca_file) {
    trust = SSL_CTX_load_verify_file(ctx, platform::native_path(*ca_file).c_str()) == 1;
    if (!trust) result.error = unreadable_ca_reason(trusted.ca_section);
  } else {
    // The hashed folder first: lookups by issuer, a fraction of the cost of the bundle.
    const char* dir = X509_get_default_cert_dir();
    const char* file = X509_get_default_cert_file();
    if (dir && platform::is_directory(dir)) trust = SSL_CTX_load_verify_dir(ctx, dir) == 1;
    if (!trust && file) trust = SSL_CTX_load_verify_file(ctx, file) == 1;
    if (!trust) result.error = "no trusted certificates found on this system";
  }
  if (!trust) {
    SSL_CTX_free(ctx);
    return result;
  }
  SSL* ssl = SSL_new(ctx);
  auto channel = std::make_unique<Channel>();
  channel->sock = sock;
  BIO* bio = BIO_new(channel_method());
  if (!ssl || !bio) {
    BIO_free(bio);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    result.error = "TLS is not available";
    return result;
  }
  BIO_set_data(bio, channel.get());
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  // The certificate must name the host: a name (sent with SNI too) or an address. A call
  // that does not take it would leave only the chain checked, so its failure ends here.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool named = false;
  if (is_canonical_ipv4(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = !host.empty() && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
  }
  if (!named) {
    result.error = "the server's name cannot be checked";
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return result;
  }
  channel->deadline = platform::monotonic_ms() + timeout_ms;
  if (SSL_connect(ssl) != 1) {
    result.error = failure_reason(ssl, *channel);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return result;
  }
  result.session = std::make_unique<OpenSslSession>(ctx, ssl, std::move(channel));
  return result;
}

}  // namespace postlark::tls
