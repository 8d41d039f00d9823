// radidido: the command-line host of the RADidido module.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "version") == 0)) {
    std::printf("radidido %s\n", RADIDIDO_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: radidido --version\n");
  return 2;
}
