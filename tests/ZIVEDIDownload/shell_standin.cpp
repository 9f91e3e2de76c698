// The console user's shell for the launch tests, copied under the shell's name: it only has
// to exist until the test closes its standard input.
#include <unistd.h>

int main() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
