#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("quorvandel-agentctl %s\n", QV_BUILD_VERSION);
        return 0;
    }
    std::puts("Usage: quorvandel-agentctl COMMAND [ARGUMENTS]\n"
              "\n"
              "Talks to the Quorvandel Agent over the app link, as the main app does.");
    return argc > 1 && std::strcmp(argv[1], "--help") != 0 ? 2 : 0;
}
