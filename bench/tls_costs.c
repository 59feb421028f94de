/* tls_costs MODE ...: the parts of a one-shot TLS client's start, one process each, so that
 * hyperfine can time them beside the static no-op.  Linked statically against the same
 * OpenSSL as the program and set up as the program sets it up (no configuration file, a
 * client context, TLS 1.2 at least, the peer verified).
 *   tls_costs init                        OpenSSL's start-up and a client context
 *   tls_costs file PATH                   ... and the certificates of PATH loaded (eagerly)
 *   tls_costs dir PATH                    ... and the hashed folder PATH named (read lazily)
 *   tls_costs handshake HOST PORT file|dir PATH
 *                                         ... and a verified handshake with HOST on PORT
 *                                         (implicit TLS), trust from PATH
 * Exit status 0 only when every step worked (the handshake verified, the name matched). */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static SSL_CTX* client_context(void) {
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                       OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ATEXIT,
                   NULL);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) exit(1);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  SSL_CTX_set_read_ahead(ctx, 1);
  return ctx;
}

static void trust(SSL_CTX* ctx, const char* kind, const char* path) {
  int ok = strcmp(kind, "file") == 0 ? SSL_CTX_load_verify_file(ctx, path) : SSL_CTX_load_verify_dir(ctx, path);
  if (ok != 1) {
    fprintf(stderr, "tls_costs: cannot load %s %s\n", kind, path);
    exit(1);
  }
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "init") == 0) {
    SSL_CTX_free(client_context());
    return 0;
  }
  if (argc == 3 && (strcmp(argv[1], "file") == 0 || strcmp(argv[1], "dir") == 0)) {
    SSL_CTX* ctx = client_context();
    trust(ctx, argv[1], argv[2]);
    SSL_CTX_free(ctx);
    return 0;
  }
  if (argc != 6 || strcmp(argv[1], "handshake") != 0) {
    fprintf(stderr, "usage: tls_costs init | file PATH | dir PATH | handshake HOST PORT file|dir PATH\n");
    return 2;
  }
  SSL_CTX* ctx = client_context();
  trust(ctx, argv[4], argv[5]);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)atoi(argv[3]));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(sock, (struct sockaddr*)&address, sizeof address) != 0) return 1;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, sock);
  SSL_set_tlsext_host_name(ssl, argv[2]);
  SSL_set1_host(ssl, argv[2]);
  if (SSL_connect(ssl) != 1 || SSL_get_verify_result(ssl) != X509_V_OK) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(sock);
  SSL_CTX_free(ctx);
  return 0;
}
