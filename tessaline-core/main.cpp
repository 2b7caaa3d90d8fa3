/*
 * Prints the version when the first argument is --version; otherwise says so on stderr and exits
 * with 1.
 */
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tessaline-core %s\n", TESSALINE_VERSION);
        return 0;
    }
    std::fprintf(stderr, "tessaline-core: nothing to run yet\n");
    return 1;
}
