/* stdin_exec FILE PROGRAM [ARG...]: opens FILE as standard input and replaces itself by
 * PROGRAM.  hyperfine 1.15 starts every command with an empty standard input; this puts the
 * form body there at the cost of one more exec, which run.sh measures and subtracts. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: stdin_exec FILE PROGRAM [ARG...]\n", stderr);
    return 127;
  }
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0 || dup2(fd, 0) < 0) {
    perror(argv[1]);
    return 127;
  }
  if (fd != 0) close(fd);
  execv(argv[2], argv + 2);
  perror(argv[2]);
  return 127;
}
