/* tls_sink CERT KEY USER PASSWORD STARTTLS_PORT IMPLICIT_PORT: the benchmark's TLS mail sink.
 * A small SMTP server on two loopback ports that keeps nothing, so that a measured client
 * waits for a server as fast as smtp-sink and not for an interpreter:
 *   STARTTLS_PORT  greets in the clear, offers STARTTLS, and after it AUTH PLAIN and LOGIN
 *                  (checked against USER and PASSWORD); HELO without TLS or AUTH is taken
 *                  too, so the plain request and the TLS request meet the same server.
 *   IMPLICIT_PORT  TLS from the first byte (the handshake probe of tls_costs).
 * One connection at a time, each read bounded by a time-out; runs until killed.  Failed
 * logins are counted on standard error. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

/* Both point into argv, set once in main before the first connection is accepted; the two AUTH
   branches compare against them. */
static const char* user;
static const char* password;

/* One client's state. While ssl is NULL, put and get_line use the plain socket; once it is set
   they go through TLS, so the dialogue code is the same for both. The first size bytes of pending
   are received but not yet taken as lines. */
struct connection {
  int fd;
  SSL* ssl;
  char pending[8192];
  size_t size;
};

/* Binds to loopback only. A failure ends the process, so the caller gets a listening socket
   without having to check. */
static int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0 || listen(fd, 64) != 0) {
    perror("tls_sink: listen");
    exit(1);
  }
  return fd;
}

/* Sends one whole reply; a partial write counts as failure, and serve then ends the connection. */
static int put(struct connection* c, const char* text) {
  size_t n = strlen(text);
  if (c->ssl) return SSL_write(c->ssl, text, (int)n) == (int)n ? 0 : -1;
  return send(c->fd, text, n, MSG_NOSIGNAL) == (ssize_t)n ? 0 : -1;
}

/* One line without its CR LF into line (cut at capacity); 0, or -1 when the peer is gone. */
static int get_line(struct connection* c, char* line, size_t capacity) {
  for (;;) {
    char* lf = memchr(c->pending, '\n', c->size);
    if (lf) {
      /* For "QUIT\r\n" length is 6 and keep goes from 5 to 4: the line is copied without its
         ending, but all 6 bytes leave the buffer. */
      size_t length = (size_t)(lf - c->pending) + 1, keep = length - 1;
      if (keep > 0 && c->pending[keep - 1] == '\r') keep--;
      if (keep >= capacity) keep = capacity - 1;
      memcpy(line, c->pending, keep);
      line[keep] = '\0';
      /* One read may bring several lines; what follows this one moves to the front for the next
         call. */
      memmove(c->pending, c->pending + length, c->size - length);
      c->size -= length;
      return 0;
    }
    /* With a full buffer the next read would have no room and return 0, which looks like a closed
       connection. */
    if (c->size == sizeof c->pending) c->size = 0; /* an overlong line: dropped */
    int n = c->ssl ? SSL_read(c->ssl, c->pending + c->size, (int)(sizeof c->pending - c->size))
                   : (int)recv(c->fd, c->pending + c->size, sizeof c->pending - c->size, 0);
    if (n <= 0) return -1;
    c->size += (size_t)n;
  }
}

/* Collects 6 bits per digit and writes a byte whenever 8 are there. "TQ==" gives 19 and 16, so
   value is 1232 with 12 bits; shifted right by 4 that is 77, "M". Decoding stops at the first '=';
   a foreign character makes the result 0 bytes, and bytes beyond capacity are dropped. */
static size_t base64_decode(const char* in, unsigned char* out, size_t capacity) {
  int bits = 0;
  unsigned value = 0;
  size_t n = 0;
  for (; *in && *in != '='; in++) {
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = strchr(digits, *in);
    if (!at) return 0;
    value = (value << 6) | (unsigned)(at - digits);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (n < capacity) out[n++] = (unsigned char)(value >> bits);
      value &= (1u << bits) - 1;
    }
  }
  return n;
}

static int text_is(const unsigned char* data, size_t size, const char* text) {
  return size == strlen(text) && memcmp(data, text, size) == 0;
}

/* The decoded answer is three fields parted by zero bytes: an identity, which is ignored, the user
   and the password. For "\0bob\0pw" n is 7, first is at 0 and second at 4, leaving 3 bytes of user
   and 2 of password. */
static int check_plain(const char* argument) {
  unsigned char decoded[1024];
  size_t n = base64_decode(argument, decoded, sizeof decoded);
  unsigned char* first = memchr(decoded, 0, n);
  if (!first) return 0;
  unsigned char* second = memchr(first + 1, 0, n - (size_t)(first + 1 - decoded));
  if (!second) return 0;
  return text_is(first + 1, (size_t)(second - first - 1), user) &&
         text_is(second + 1, n - (size_t)(second + 1 - decoded), password);
}

static long failed_logins = 0;

/* Holds one dialogue until QUIT, a failed read or write, or 10 seconds of silence in a read. It
   takes over fd and closes it on every path through done. */
static void serve(int fd, SSL_CTX* ctx, int implicit) {
  struct connection c = {fd, NULL, {0}, 0};
  struct timeval timeout = {10, 0};
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  /* Replies are small; without this they could be held back until the client acknowledges earlier
     data, which would distort the timing. */
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (implicit) {
    c.ssl = SSL_new(ctx);
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) goto done;
  }
  if (put(&c, "220 sink.test ESMTP\r\n") != 0) goto done;
  char line[1024];
  while (get_line(&c, line, sizeof line) == 0) {
    int reply = 0;
    if (strncasecmp(line, "EHLO", 4) == 0) {
      reply = put(&c, c.ssl ? "250-sink.test\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n"
                            : "250-sink.test\r\n250-STARTTLS\r\n250 8BITMIME\r\n");
    } else if (strncasecmp(line, "HELO", 4) == 0) {
      reply = put(&c, "250 sink.test\r\n");
    } else if (strcasecmp(line, "STARTTLS") == 0 && !c.ssl) {
      if (put(&c, "220 2.0.0 go ahead\r\n") != 0) break;
      /* Bytes that came in the clear before the handshake must not be read as commands given
         inside TLS. */
      c.size = 0;
      c.ssl = SSL_new(ctx);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) != 1) break;
    } else if (strncasecmp(line, "AUTH PLAIN", 10) == 0 && c.ssl) {
      char answer[1024];
      const char* argument = line + 10;
      while (*argument == ' ') argument++;
      /* The client may send its answer on the command line; if not, an empty challenge asks for
         it. */
      if (!*argument) {
        if (put(&c, "334 \r\n") != 0 || get_line(&c, answer, sizeof answer) != 0) break;
        argument = answer;
      }
      int ok = check_plain(argument);
      failed_logins += !ok;
      reply = put(&c, ok ? "235 2.7.0 accepted\r\n" : "535 5.7.8 refused\r\n");
    } else if (strcasecmp(line, "AUTH LOGIN") == 0 && c.ssl) {
      char name[512], secret[512];
      unsigned char decoded_name[512], decoded_secret[512];
      if (put(&c, "334 VXNlcm5hbWU6\r\n") != 0 || get_line(&c, name, sizeof name) != 0) break;
      if (put(&c, "334 UGFzc3dvcmQ6\r\n") != 0 || get_line(&c, secret, sizeof secret) != 0) break;
      size_t n = base64_decode(name, decoded_name, sizeof decoded_name);
      size_t m = base64_decode(secret, decoded_secret, sizeof decoded_secret);
      int ok = text_is(decoded_name, n, user) && text_is(decoded_secret, m, password);
      failed_logins += !ok;
      reply = put(&c, ok ? "235 2.7.0 accepted\r\n" : "535 5.7.8 refused\r\n");
    } else if (strncasecmp(line, "MAIL", 4) == 0 || strncasecmp(line, "RCPT", 4) == 0 ||
               strcasecmp(line, "RSET") == 0 || strcasecmp(line, "NOOP") == 0) {
      reply = put(&c, "250 2.0.0 ok\r\n");
    } else if (strcasecmp(line, "DATA") == 0) {
      if (put(&c, "354 go ahead\r\n") != 0) break;
      int ended = 0;
      /* The message is read into the command buffer and discarded; only a line that is exactly "."
         ends it. */
      while (get_line(&c, line, sizeof line) == 0)
        if (strcmp(line, ".") == 0) {
          ended = 1;
          break;
        }
      if (!ended) break;
      reply = put(&c, "250 2.0.0 queued\r\n");
    } else if (strcasecmp(line, "QUIT") == 0) {
      put(&c, "221 2.0.0 bye\r\n");
      break;
    } else {
      reply = put(&c, "502 5.5.2 not here\r\n");
    }
    if (reply != 0) break;
  }
done:
  /* The count runs over the whole process, not just this connection. */
  if (failed_logins) fprintf(stderr, "tls_sink: %ld failed logins\n", failed_logins);
  if (c.ssl) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  /* SSL_free leaves a descriptor given by SSL_set_fd open, so it is closed here in both cases. */
  close(fd);
}

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: tls_sink CERT KEY USER PASSWORD STARTTLS_PORT IMPLICIT_PORT\n");
    return 2;
  }
  /* SSL_write has no MSG_NOSIGNAL; a client that hangs up early would otherwise kill the server. */
  signal(SIGPIPE, SIG_IGN);
  user = argv[3];
  password = argv[4];
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  /* The certificate comes first, so that loading the key also checks that the two match. */
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, argv[1]) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, argv[2], SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  struct pollfd listeners[2] = {{listen_on(atoi(argv[5])), POLLIN, 0}, {listen_on(atoi(argv[6])), POLLIN, 0}};
  for (;;) {
    if (poll(listeners, 2, -1) < 0) continue;
    for (int i = 0; i < 2; i++) {
      if (!(listeners[i].revents & POLLIN)) continue;
      int fd = accept(listeners[i].fd, NULL, NULL);
      /* Runs to the end before the next accept; other clients wait in the listen queue meanwhile.
         Index 1 is the implicit TLS port. */
      if (fd >= 0) serve(fd, ctx, i == 1);
    }
  }
}
