// The TLS backend on Windows: Schannel through SSPI. Schannel only turns bytes into TLS
// records and back; the bytes travel through the platform's socket calls, so every step
// keeps its time-out as with the other backend. The server's certificate is checked here,
// not by Schannel: its chain is built by the system's chain engine, trusted through the
// system's store or, with a CA file (SMTPCA, CAPTCHACA), through that file alone, and its names are
// matched against the host the way the other backend matches them.
#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
// The newer credentials structure (with TLS 1.3) is declared under this name.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "net/certificate_names.h"
#include "net/address.h"
#include "net/tls.h"

namespace postlark::tls {

namespace {

// A handshake or a record never needs more than this much of the server's bytes at once:
// a TLS record is at most 16 KiB plus its overhead, a certificate chain a few records.
constexpr std::size_t kMaxPending = 256 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024 + 512;

long time_left(std::int64_t deadline) {
  std::int64_t left = deadline - platform::monotonic_ms();
  return left > 0 ? static_cast<long>(left) : 0;
}

std::wstring widen(const std::string& text) {
  std::wstring out;
  for (unsigned char c : text) out += static_cast<wchar_t>(c);
  return out;
}

// Only an address in its canonical spelling is checked as an address (the template refuses
// the others); anything else is a name.
bool is_ipv4(const std::string& host) { return is_canonical_ipv4(host); }

// --- The server's certificate -------------------------------------------------------

std::string narrow(const wchar_t* text) {
  std::string out;
  for (; text && *text; ++text) out += *text < 128 ? static_cast<char>(*text) : '?';
  return out;
}

// The host against the certificate's subject alternative names; with no DNS name among
// them, a host name is matched against the subject's common name (as OpenSSL does).
bool certificate_names_host(PCCERT_CONTEXT cert, const std::string& host) {
  const bool ip = is_ipv4(host);
  const std::uint32_t address = ip ? *platform::parse_ipv4(host.c_str()) : 0;
  bool any_dns = false;
  PCERT_EXTENSION ext = ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                            cert->pCertInfo->rgExtension);
  if (ext) {
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                              CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
      bool found = false;
      for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
          any_dns = true;
          if (!ip) found = dns_name_matches(narrow(entry.pwszDNSName), host);
        } else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && ip) {
          found = entry.IPAddress.cbData == 4 && std::memcmp(entry.IPAddress.pbData, &address, 4) == 0;
        }
      }
      ::LocalFree(names);
      if (found) return true;
    }
  }
  if (ip || any_dns) return false;
  char common_name[256] = {};
  ::CertGetNameStringA(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), common_name,
                       sizeof common_name);
  return dns_name_matches(common_name, host);
}

// The certificates of a PEM file in a store of their own; null when the file cannot be
// read or holds none.
HCERTSTORE load_pem_store(const std::string& path) {
  std::optional<std::string> text = platform::read_text_file(path);
  if (!text) return nullptr;
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!store) return nullptr;
  static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
  static const char kEnd[] = "-----END CERTIFICATE-----";
  int count = 0;
  std::size_t at = 0;
  while ((at = text->find(kBegin, at)) != std::string::npos) {
    std::size_t end = text->find(kEnd, at);
    if (end == std::string::npos) break;
    end += sizeof kEnd - 1;
    const std::string block = text->substr(at, end - at);
    at = end;
    DWORD size = 0;
    if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                &size, nullptr, nullptr))
      continue;
    std::vector<BYTE> der(size);
    if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                                &size, nullptr, nullptr))
      continue;
    if (::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS,
                                           nullptr))
      ++count;
  }
  if (count == 0) {
    ::CertCloseStore(store, 0);
    return nullptr;
  }
  return store;
}

// Checks the server's certificate; empty when it is good, else the reason in the words the
// other backend uses.
std::string verify_server(PCCERT_CONTEXT cert, const std::string& host, HCERTSTORE ca_store) {
  // The chain is built from the server's own certificates, those of the CA file and
  // the system's stores.
  HCERTSTORE lookup = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (!lookup) return "the certificate could not be checked";
  if (cert->hCertStore) ::CertAddStoreToCollection(lookup, cert->hCertStore, 0, 0);
  if (ca_store) ::CertAddStoreToCollection(lookup, ca_store, 0, 0);

  static char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {server_auth};
  CERT_CHAIN_PARA para = {};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  BOOL built = ::CertGetCertificateChain(nullptr, cert, nullptr, lookup, &para, 0, nullptr, &chain);
  ::CertCloseStore(lookup, 0);
  if (!built || !chain || chain->cChain == 0) {
    if (chain) ::CertFreeCertificateChain(chain);
    return "unable to get local issuer certificate";
  }

  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  DWORD status = simple->TrustStatus.dwErrorStatus;
  // Revocation is not asked for (as with the other backend).
  status &= ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
  PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  if (ca_store && !(status & CERT_TRUST_IS_PARTIAL_CHAIN)) {
    // With a CA file, only a chain that ends in one of its certificates is trusted,
    // whatever the system's store says.
    PCCERT_CONTEXT mine = ::CertFindCertificateInStore(ca_store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
    if (mine) {
      ::CertFreeCertificateContext(mine);
      status &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    } else {
      status |= CERT_TRUST_IS_UNTRUSTED_ROOT;
    }
  }
  const bool self_signed = simple->cElement == 1;
  ::CertFreeCertificateChain(chain);

  if (status & CERT_TRUST_IS_PARTIAL_CHAIN) return "unable to get local issuer certificate";
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) {
    return ::CertVerifyTimeValidity(nullptr, cert->pCertInfo) < 0 ? "certificate is not yet valid"
                                                                  : "certificate has expired";
  }
  if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) {
    return self_signed ? "self-signed certificate" : "self-signed certificate in certificate chain";
  }
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature failure";
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "unsupported certificate purpose";
  if (status & CERT_TRUST_IS_REVOKED) return "certificate revoked";
  if (status != 0) return "certificate verify failed";
  if (!certificate_names_host(cert, host)) return "host name mismatch";
  return "";
}

// --- The session -----------------------------------------------------------------------

struct SecurityHandles {
  CredHandle credentials{};
  CtxtHandle context{};
  bool have_credentials = false;
  bool have_context = false;

  ~SecurityHandles() {
    if (have_context) ::DeleteSecurityContext(&context);
    if (have_credentials) ::FreeCredentialsHandle(&credentials);
  }
};

constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

// Receives more of the server's bytes onto `pending`; false at the end of the time, an error,
// a closed connection (then `closed`) or when `pending` would grow past its bound.
bool receive_more(int sock, std::string& pending, std::int64_t deadline, bool& closed, bool& timed_out) {
  if (pending.size() >= kMaxPending) return false;
  long left = time_left(deadline);
  if (left <= 0) {
    timed_out = true;
    return false;
  }
  char buffer[kReadChunk];
  long n = platform::tcp_receive(sock, buffer, sizeof buffer, left);
  if (n == 0) closed = true;
  if (n < 0 && time_left(deadline) <= 0) timed_out = true;
  if (n <= 0) return false;
  pending.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// Sends and frees the token Schannel allocated in `out`; false when sending fails.
bool send_token(int sock, SecBuffer& out, std::int64_t deadline) {
  bool ok = true;
  if (out.pvBuffer && out.cbBuffer > 0)
    ok = platform::tcp_send(sock, std::string_view(static_cast<const char*>(out.pvBuffer), out.cbBuffer),
                            time_left(deadline));
  if (out.pvBuffer) ::FreeContextBuffer(out.pvBuffer);
  out.pvBuffer = nullptr;
  out.cbBuffer = 0;
  return ok;
}

// True when the server's bytes, which begin at a record's boundary, cannot begin a TLS
// record: a record's header (type, version, length) holds version 3.x. OpenSSL fails such
// bytes at once ("wrong version number"); not every Schannel does: wine's waits for the rest
// of a "record" as long as the header's text spells, until the server closes or the time
// is up.
bool not_a_record(const std::string& pending) {
  constexpr std::size_t kRecordHeader = 5;
  return pending.size() >= kRecordHeader && static_cast<unsigned char>(pending[1]) != 3;
}

// Feeds the server's handshake bytes to Schannel until the handshake is done. What follows
// the handshake in `pending` (already the first records of the session) stays there.
SECURITY_STATUS run_handshake(int sock, SecurityHandles& h, const std::wstring* target, std::string& pending,
                              std::int64_t deadline, bool& closed, bool& timed_out) {
  SEC_WCHAR* name = target ? const_cast<SEC_WCHAR*>(target->c_str()) : nullptr;
  bool first = !h.have_context;
  for (int round = 0; round < 64; ++round) {
    if (!first && pending.empty() && !receive_more(sock, pending, deadline, closed, timed_out))
      return SEC_E_INTERNAL_ERROR;
    if (!first && not_a_record(pending)) return SEC_E_INVALID_TOKEN;
    SecBuffer in[2] = {};
    in[0].BufferType = SECBUFFER_TOKEN;
    in[0].pvBuffer = pending.empty() ? nullptr : pending.data();
    in[0].cbBuffer = static_cast<ULONG>(pending.size());
    in[1].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc in_desc = {SECBUFFER_VERSION, 2, in};
    SecBuffer out[1] = {};
    out[0].BufferType = SECBUFFER_TOKEN;
    SecBufferDesc out_desc = {SECBUFFER_VERSION, 1, out};
    ULONG attributes = 0;
    SECURITY_STATUS status = ::InitializeSecurityContextW(
        &h.credentials, first ? nullptr : &h.context, name, kContextFlags, 0, 0, first ? nullptr : &in_desc, 0,
        first ? &h.context : nullptr, &out_desc, &attributes, nullptr);
    if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)) h.have_context = true;
    first = false;
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      if (out[0].pvBuffer) ::FreeContextBuffer(out[0].pvBuffer);
      if (!receive_more(sock, pending, deadline, closed, timed_out)) return SEC_E_INTERNAL_ERROR;
      continue;
    }
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED || status == SEC_I_INCOMPLETE_CREDENTIALS ||
        (FAILED(status) && (attributes & ISC_RET_EXTENDED_ERROR))) {
      // The token to send: the next flight, or the alert that tells the server why.
      if (!send_token(sock, out[0], deadline)) return SEC_E_INTERNAL_ERROR;
    } else if (out[0].pvBuffer) {
      ::FreeContextBuffer(out[0].pvBuffer);
    }
    if (FAILED(status)) return status;
    // What Schannel did not read belongs to the next round (or to the session).
    if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0 && in[1].cbBuffer <= pending.size())
      pending.erase(0, pending.size() - in[1].cbBuffer);
    else if (status != SEC_I_INCOMPLETE_CREDENTIALS)
      pending.clear();
    if (status == SEC_E_OK) return SEC_E_OK;
  }
  return SEC_E_INTERNAL_ERROR;
}

std::string handshake_failure(SECURITY_STATUS status, bool closed, bool timed_out) {
  if (timed_out) return "timed out";
  if (closed) return "the server closed the connection";
  switch (status) {
    case SEC_E_ALGORITHM_MISMATCH: return "no shared cipher";
    case SEC_E_UNSUPPORTED_FUNCTION: return "unsupported protocol";
    case SEC_E_ILLEGAL_MESSAGE: return "the server's handshake could not be read";
    case SEC_E_INVALID_TOKEN: return "wrong version number";
    case SEC_E_MESSAGE_ALTERED:
    case SEC_E_DECRYPT_FAILURE: return "the handshake was altered";
    default: break;
  }
  std::string code(8, '0');
  unsigned long value = static_cast<unsigned long>(status);
  for (int i = 7; i >= 0; --i, value >>= 4) code[static_cast<std::size_t>(i)] = "0123456789ABCDEF"[value & 0xF];
  return "the handshake failed (Schannel error " + code + ")";
}

class SchannelSession : public Session {
 public:
  SchannelSession(int sock, std::unique_ptr<SecurityHandles> handles, std::wstring target, std::string pending,
                  const SecPkgContext_StreamSizes& sizes)
      : sock_(sock), h_(std::move(handles)), target_(std::move(target)), pending_(std::move(pending)), sizes_(sizes) {}

  bool send(std::string_view data, long timeout_ms) override {
    const std::int64_t deadline = platform::monotonic_ms() + timeout_ms;
    std::vector<char> record(sizes_.cbHeader + sizes_.cbMaximumMessage + sizes_.cbTrailer);
    while (!data.empty()) {
      const std::size_t size = std::min<std::size_t>(data.size(), sizes_.cbMaximumMessage);
      std::memcpy(record.data() + sizes_.cbHeader, data.data(), size);
      SecBuffer buffers[4] = {};
      buffers[0] = {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()};
      buffers[1] = {static_cast<ULONG>(size), SECBUFFER_DATA, record.data() + sizes_.cbHeader};
      buffers[2] = {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + size};
      buffers[3].BufferType = SECBUFFER_EMPTY;
      SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
      if (::EncryptMessage(&h_->context, 0, &desc, 0) != SEC_E_OK) return false;
      const std::size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
      if (time_left(deadline) <= 0 ||
          !platform::tcp_send(sock_, std::string_view(record.data(), total), time_left(deadline)))
        return false;
      data.remove_prefix(size);
    }
    return true;
  }

  long receive(char* buffer, std::size_t capacity, long timeout_ms) override {
    const std::int64_t deadline = platform::monotonic_ms() + timeout_ms;
    while (plain_.empty()) {
      if (ended_) return 0;
      if (pending_.empty() || need_more_) {
        bool closed = false, timed_out = false;
        if (!receive_more(sock_, pending_, deadline, closed, timed_out)) return closed ? 0 : -1;
        need_more_ = false;
      }
      SecBuffer buffers[4] = {};
      buffers[0] = {static_cast<ULONG>(pending_.size()), SECBUFFER_DATA, pending_.data()};
      buffers[1].BufferType = buffers[2].BufferType = buffers[3].BufferType = SECBUFFER_EMPTY;
      SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
      SECURITY_STATUS status = ::DecryptMessage(&h_->context, &desc, 0, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        need_more_ = true;
        continue;
      }
      if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) return -1;
      std::string extra;
      for (const SecBuffer& b : buffers) {
        if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) plain_.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
        if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) extra.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
      }
      pending_ = std::move(extra);
      if (status == SEC_I_CONTEXT_EXPIRED) {
        ended_ = true;  // the server's close_notify
      } else if (status == SEC_I_RENEGOTIATE) {
        // Messages of the handshake after it (TLS 1.3 session tickets): Schannel takes them
        // through the handshake call.
        bool closed = false, timed_out = false;
        if (run_handshake(sock_, *h_, target_.empty() ? nullptr : &target_, pending_, deadline, closed, timed_out) !=
            SEC_E_OK)
          return -1;
      }
    }
    const std::size_t n = std::min(capacity, plain_.size());
    std::memcpy(buffer, plain_.data(), n);
    plain_.erase(0, n);
    return static_cast<long>(n);
  }

  bool shutdown(long timeout_ms) override {
    const std::int64_t deadline = platform::monotonic_ms() + timeout_ms;
    // Schannel makes the close_notify alert as a token of the handshake call once told to
    // shut down; the token then goes out like a flight of the handshake.
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer control[1] = {{sizeof type, SECBUFFER_TOKEN, &type}};
    SecBufferDesc control_desc = {SECBUFFER_VERSION, 1, control};
    if (::ApplyControlToken(&h_->context, &control_desc) != SEC_E_OK) return false;
    SecBuffer out[1] = {};
    out[0].BufferType = SECBUFFER_TOKEN;
    SecBufferDesc out_desc = {SECBUFFER_VERSION, 1, out};
    ULONG attributes = 0;
    SEC_WCHAR* name = target_.empty() ? nullptr : const_cast<SEC_WCHAR*>(target_.c_str());
    SECURITY_STATUS status = ::InitializeSecurityContextW(&h_->credentials, &h_->context, name, kContextFlags, 0, 0,
                                                          nullptr, 0, nullptr, &out_desc, &attributes, nullptr);
    const bool token = !FAILED(status) && out[0].pvBuffer && out[0].cbBuffer > 0;
    if (!token) {
      if (out[0].pvBuffer) ::FreeContextBuffer(out[0].pvBuffer);
      return false;
    }
    return send_token(sock_, out[0], deadline);
  }

 private:
  int sock_;
  std::unique_ptr<SecurityHandles> h_;
  std::wstring target_;  // the name the handshake gave the server; empty for an address
  std::string pending_;  // the server's bytes not yet decrypted
  std::string plain_;    // decrypted bytes not yet given out
  SecPkgContext_StreamSizes sizes_;
  bool need_more_ = false;
  bool ended_ = false;
};

// True when credentials would let the handshake agree on a protocol older than TLS 1.2.
// Not every Schannel that takes the newer structure keeps to its disabled protocols: wine's
// takes it, leaves out its TLS parameters and offers its own default, SSL 3.0 to TLS 1.2.
bool allows_old_protocols(CredHandle& credentials) {
  SecPkgCred_SupportedProtocols supported = {};
  if (::QueryCredentialsAttributesA(&credentials, SECPKG_ATTR_SUPPORTED_PROTOCOLS, &supported) != SEC_E_OK)
    return false;  // not told: the protocol is still checked after the handshake
  constexpr DWORD kOld = SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
  return (supported.grbitProtocol & kOld) != 0;
}

// Credentials for a client that checks the server itself: TLS 1.2 and later, no client
// certificate. The newer structure first (it allows TLS 1.3); the older one, which names
// the protocols to enable, where the system does not know the newer one or would let it
// offer older protocols.
bool acquire_credentials(SecurityHandles& h) {
  TLS_PARAMETERS tls = {};
  tls.grbitDisabledProtocols = static_cast<DWORD>(~(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT));
  SCH_CREDENTIALS modern = {};
  modern.dwVersion = SCH_CREDENTIALS_VERSION;
  modern.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  modern.cTlsParameters = 1;
  modern.pTlsParameters = &tls;
  TimeStamp expiry;
  char package[] = UNISP_NAME_A;
  const bool have_modern = ::AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &modern,
                                                       nullptr, nullptr, &h.credentials, &expiry) == SEC_E_OK;
  if (have_modern && !allows_old_protocols(h.credentials)) {
    h.have_credentials = true;
    return true;
  }
  SCHANNEL_CRED legacy = {};
  legacy.dwVersion = SCHANNEL_CRED_VERSION;
  legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  legacy.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  CredHandle older{};
  if (::AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &legacy, nullptr, nullptr,
                                  &older, &expiry) == SEC_E_OK) {
    if (have_modern) ::FreeCredentialsHandle(&h.credentials);
    h.credentials = older;
    h.have_credentials = true;
    return true;
  }
  // Only the newer credentials: the protocol agreed is checked after the handshake.
  h.have_credentials = have_modern;
  return have_modern;
}

}  // namespace

Handshake start_client(int sock, const std::string& host, const Trust& trust, long timeout_ms) {
  const std::optional<std::string>& ca_file = trust.ca_file;
  Handshake result;
  const std::int64_t deadline = platform::monotonic_ms() + timeout_ms;
  HCERTSTORE ca_store = nullptr;
  if (ca_file) {
    ca_store = load_pem_store(platform::native_path(*ca_file));
    if (!ca_store) {
      result.error = unreadable_ca_reason(trust.ca_section);
      return result;
    }
  }
  struct StoreCloser {
    HCERTSTORE store;
    ~StoreCloser() {
      if (store) ::CertCloseStore(store, 0);
    }
  } closer{ca_store};

  auto handles = std::make_unique<SecurityHandles>();
  if (!acquire_credentials(*handles)) {
    result.error = "TLS is not available";
    return result;
  }
  // The host name goes to the server (SNI); an address does not.
  const std::wstring target = widen(host);
  std::string pending;
  bool closed = false, timed_out = false;
  SECURITY_STATUS status =
      run_handshake(sock, *handles, is_ipv4(host) ? nullptr : &target, pending, deadline, closed, timed_out);
  if (status != SEC_E_OK) {
    result.error = handshake_failure(status, closed, timed_out);
    return result;
  }

  SecPkgContext_ConnectionInfo info = {};
  if (::QueryContextAttributesA(&handles->context, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK &&
      (info.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0) {
    result.error = "unsupported protocol";
    return result;
  }
  PCCERT_CONTEXT cert = nullptr;
  if (::QueryContextAttributesA(&handles->context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK || !cert) {
    result.error = "the server sent no certificate";
    return result;
  }
  std::string why = verify_server(cert, host, ca_store);
  ::CertFreeCertificateContext(cert);
  if (!why.empty()) {
    result.error = why;
    return result;
  }
  SecPkgContext_StreamSizes sizes = {};
  if (::QueryContextAttributesA(&handles->context, SECPKG_ATTR_STREAM_SIZES, &sizes) != SEC_E_OK) {
    result.error = "TLS is not available";
    return result;
  }
  result.session = std::make_unique<SchannelSession>(sock, std::move(handles), is_ipv4(host) ? std::wstring() : target,
                                                     std::move(pending), sizes);
  return result;
}

}  // namespace postlark::tls
