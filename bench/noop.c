/* The floor of a process start: a static program that does nothing.  Built a second time
 * with -DNOOP_CGI it is the floor of a CGI answer: it reads the body that CONTENT_LENGTH
 * announces (as every CGI must) and writes the smallest page. */
#ifdef NOOP_CGI
#include <stdlib.h>
#include <unistd.h>

int main(void) {
  const char* length_text = getenv("CONTENT_LENGTH");
  long left = length_text ? atol(length_text) : 0;
  char buffer[65536];
  while (left > 0) {
    ssize_t n = read(0, buffer, left < (long)sizeof buffer ? (size_t)left : sizeof buffer);
    if (n <= 0) break;
    left -= n;
  }
  static const char page[] = "Content-type: text/html\r\n\r\n<HTML>\r\nok\r\n";
  return write(1, page, sizeof page - 1) == (ssize_t)(sizeof page - 1) ? 0 : 1;
}
#else
int main(void) { return 0; }
#endif
