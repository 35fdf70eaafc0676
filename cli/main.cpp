// Placeholder command-line tool.
#include <cstdio>
int main() {
    std::puts("veldran-cli");
    return 0;
}
