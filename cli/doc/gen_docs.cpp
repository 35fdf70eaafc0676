// Writes the manual page and the shell completions of veldran-cli, drawn from
// its command table: gen_docs KIND FILE, KIND one of man, bash, zsh.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "cli/usage.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: veldran-cli-docs man|bash|zsh FILE\n", stderr);
        return 2;
    }
    const std::string_view kind = argv[1];
    std::string text;
    if (kind == "man") {
        text = vdr::cli::manual_page();
    } else if (kind == "bash") {
        text = vdr::cli::bash_completion();
    } else if (kind == "zsh") {
        text = vdr::cli::zsh_completion();
    } else {
        std::fprintf(stderr, "unknown kind: %s\n", argv[1]);
        return 2;
    }
    const std::string path = argv[2];
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", tmp.c_str());
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "cannot rename %s\n", tmp.c_str());
        return 1;
    }
    return 0;
}
