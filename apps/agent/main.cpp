#include "core/AgentProcess.h"

#include <cstdio>
#include <cstring>

namespace {

void printHelp()
{
    std::puts("Usage: quorvandel-agent [--help] [--version] [--check-config]\n"
              "\n"
              "The Quorvandel Agent: the per-user helper of the Quorvandel desktop app.\n"
              "It shows a tray icon, serves the app link, uploads meeting content and\n"
              "relays usage analytics. Everything else comes from its settings file\n"
              "($XDG_CONFIG_HOME/quorvandel/agent.conf) and QUORVANDEL_* variables.\n"
              "\n"
              "--check-config prints every setting, its value and where it came from\n"
              "(default, file, environment; secrets only as set or unset), then each\n"
              "problem of the settings, and exits 5 when one is an error, else 0.\n"
              "\n"
              "SIGTERM and SIGINT end it in order; SIGUSR1 writes its state to the log.\n"
              "It exits 0, touching nothing, when another Agent or the service manager's\n"
              "socket unit already serves its socket; 4 when it finds no display (neither\n"
              "an X server nor a Wayland compositor); 5 when a security setting\n"
              "(s3.secure, s3.ca_file, lookup.ca_file) has a value it does not take.");
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printHelp();
            return 0;
        }
        if (std::strcmp(argv[i], "--check-config") == 0) {
            return qv::checkAgentSettings();
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("quorvandel-agent %s\n", QV_BUILD_VERSION);
            return 0;
        }
        std::fprintf(stderr, "quorvandel-agent: unknown argument '%s' (see --help)\n", argv[i]);
        return 2;
    }
    return qv::runAgentProcess(argc, argv);
}
