/* smtp_floor HOST PORT [split | attach BYTES]: the mail dialogue of one complete request and
 * nothing else: HELO, the main message to two recipients, one automatic reply, QUIT, each
 * command waiting for its reply.  Static, so its time is the process floor plus the dialogue.
 * A message text goes out in one write with its end-of-data line; with "split" the
 * end-of-data line is a write of its own, as the program does it, which shows what that
 * costs.  With "attach BYTES" the main message carries as many base64 lines as a file of
 * BYTES bytes gives (76 characters each), so that the dialogue moves what an upload's does.
 * Exit status 0 only when every reply had the expected code. */
#include <arpa/inet.h>
#include <stddef.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int sock = -1;
static char pending[4096];
static size_t pending_size = 0;

/* Reads one reply, continuation lines included; its code, or -1 when the connection ended. */
static int read_reply(void) {
  for (;;) {
    char* lf;
    while ((lf = memchr(pending, '\n', pending_size)) != NULL) {
      size_t line = (size_t)(lf - pending) + 1;
      int last = !(line >= 4 && pending[3] == '-');
      int code = atoi(pending);
      memmove(pending, pending + line, pending_size - line);
      pending_size -= line;
      if (last) return code;
    }
    if (pending_size == sizeof pending) return -1;
    ssize_t n = recv(sock, pending + pending_size, sizeof pending - pending_size, 0);
    if (n <= 0) return -1;
    pending_size += (size_t)n;
  }
}

static int send_all(const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t n = send(sock, text, left, MSG_NOSIGNAL);
    if (n <= 0) return -1;
    text += n;
    left -= (size_t)n;
  }
  return 0;
}

static int split_writes = 0;

static int command(const char* text, int expected) {
  if (send_all(text) != 0) return -1;
  return read_reply() == expected ? 0 : -1;
}

/* Message texts of the size the benchmark template gives: headers and a few lines of body. */
static const char main_text[] =
    "From: bench@x.test\r\nSender: bench@x.test\r\nReply-To:  a@x.test, b@x.test \r\n"
    "Subject: Contact form: message from Ada Lovelace\r\nTo:  a@x.test, b@x.test\r\n"
    "X-Mailer: <Postlark 1.4>\r\nDate: Mon, 01 Jan 2024 12:00:00 +0000\r\n"
    "Message-ID: <1704110400.123456789.4242.1.postlark@benchhost>\r\n\r\n"
    "A visitor has written through the contact form.\r\n\r\nName:    Ada Lovelace\r\n"
    "E-mail:  ada@x.test\r\n\r\nMessage:\r\nThe analytical engine weaves algebraic patterns just as "
    "the Jacquard loom weaves flowers and leaves.\r\n\r\n";
static const char reply_text[] =
    "From: bench@x.test\r\nSender: bench@x.test\r\nReply-To: bench@x.test \r\n"
    "Subject: Thank you for your message\r\nTo: ada@x.test\r\nX-Mailer: <Postlark 1.4>\r\n"
    "Date: Mon, 01 Jan 2024 12:00:00 +0000\r\n"
    "Message-ID: <1704110400.123456790.4242.2.postlark@benchhost>\r\n\r\n"
    "Hello Ada Lovelace,\r\n\r\nthank you for writing to us.  We have received your message\r\n"
    "and will answer it as soon as we can.\r\n\r\n";

static size_t attached_bytes = 0;

/* The message text with the base64 lines of an attachment of attached_bytes bytes behind it
 * and the end-of-data line, in one write, then the reply. */
static int message_with_attachment(const char* text) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t chars = (attached_bytes + 2) / 3 * 4;
  size_t head = strlen(text);
  char* whole = malloc(head + chars + 2 * (chars / 76 + 1) + 4);
  if (whole == NULL) return -1;
  memcpy(whole, text, head);
  char* out = whole + head;
  for (size_t done = 0; done < chars;) {
    size_t line = chars - done < 76 ? chars - done : 76;
    for (size_t i = 0; i < line; i++) *out++ = letters[(done + i) % 64];
    *out++ = '\r';
    *out++ = '\n';
    done += line;
  }
  memcpy(out, ".\r\n", 4);
  int failed = command(whole, 250);
  free(whole);
  return failed;
}

/* The message text and the end-of-data line, then the reply. */
static int message(const char* text) {
  if (split_writes) return send_all(text) || command("\r\n.\r\n", 250);
  char whole[2048];
  snprintf(whole, sizeof whole, "%s\r\n.\r\n", text);
  return command(whole, 250);
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5 || (argc == 4 && strcmp(argv[3], "split") != 0) ||
      (argc == 5 && (strcmp(argv[3], "attach") != 0 || atol(argv[4]) <= 0))) {
    fputs("usage: smtp_floor HOST PORT [split | attach BYTES]\n", stderr);
    return 2;
  }
  split_writes = argc == 4;
  if (argc == 5) attached_bytes = (size_t)atol(argv[4]);
  char host[256];
  if (gethostname(host, sizeof host) != 0) return 1;
  host[sizeof host - 1] = '\0';
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)atoi(argv[2]));
  addr.sin_addr.s_addr = inet_addr(argv[1]);
  sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0 || connect(sock, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
  if (read_reply() != 220) return 1;
  char helo[300];
  snprintf(helo, sizeof helo, "HELO %s\r\n", host);
  int failed = command(helo, 250) || command("MAIL FROM:<bench@x.test>\r\n", 250) ||
               command("RCPT TO:<a@x.test>\r\n", 250) || command("RCPT TO:<b@x.test>\r\n", 250) ||
               command("DATA\r\n", 354) ||
               (attached_bytes ? message_with_attachment(main_text) : message(main_text)) ||
               command("MAIL FROM:<bench@x.test>\r\n", 250) || command("RCPT TO:<ada@x.test>\r\n", 250) ||
               command("DATA\r\n", 354) || message(reply_text) ||
               command("QUIT\r\n", 221);
  close(sock);
  return failed ? 1 : 0;
}
