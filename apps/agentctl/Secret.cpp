#include "Secret.h"

#include "Output.h"
#include "foundation/Settings.h"
#include "platform/SecretService.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <termios.h>
#include <unistd.h>

namespace qv::agentctl {

const char* const kSecretHelp
    = "Keeps a secret setting in the desktop's Secret Service (GNOME Keyring, KWallet, KeePassXC), as\n"
      "an item with the attributes application=quorvandel-agent and key=KEY, where the Agent finds it\n"
      "when neither KEY nor KEY_file gives it. KEY is s3.secret_access_key or analytics.write_key.\n"
      "set reads the secret from the terminal without showing it, or else the first line of standard\n"
      "input; clear removes it. The Agent reads it at its start.";

namespace {

// The most read; a secret is its first line.
constexpr qsizetype kSecretLimit = 64 * 1024;

// Reads up to the first newline (or the end, or the limit); none when the
// input ends in an error or holds more than the limit on its first line.
std::optional<QByteArray> readLine(int descriptor)
{
    QByteArray line;
    char c = 0;
    while (line.size() <= kSecretLimit) {
        const ssize_t got = ::read(descriptor, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0 || c == '\n') {
            return line;
        }
        line.append(c);
    }
    return std::nullopt;
}

// The secret typed at the terminal with echo off (the terminal's settings
// are put back), or standard input's first line.
std::optional<QByteArray> readSecret(const QString& key)
{
    if (!::isatty(STDIN_FILENO)) {
        return readLine(STDIN_FILENO);
    }
    std::fprintf(stderr, "Secret for %s: ", qPrintable(key));
    std::fflush(stderr);
    termios saved {};
    const bool haveTerminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (haveTerminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::optional<QByteArray> line = readLine(STDIN_FILENO);
    if (haveTerminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    return line;
}

} // namespace

int runSecret(QStringList arguments)
{
    if (arguments.size() != 2
        || (arguments[0] != QLatin1String("set") && arguments[0] != QLatin1String("clear"))) {
        printError(QStringLiteral("secret takes set KEY or clear KEY (see --help)"));
        return kUsageError;
    }
    const QString key = arguments[1];
    if (!Settings::isSecretKey(key)) {
        printError(QStringLiteral("%1 is not a setting that holds a secret (see --help)").arg(key));
        return kUsageError;
    }
    if (arguments[0] == QLatin1String("clear")) {
        bool removed = false;
        const QString problem = secretservice::clear(key, &removed);
        if (!problem.isEmpty()) {
            printError(QStringLiteral("cannot remove %1 from the Secret Service: %2").arg(key, problem));
            return kFailure;
        }
        if (!removed) {
            std::fprintf(stderr, "quorvandel-agentctl: the Secret Service held no %s\n", qPrintable(key));
        }
        return 0;
    }
    std::optional<QByteArray> bytes = readSecret(key);
    const QString text = bytes ? QString::fromUtf8(*bytes).trimmed() : QString();
    if (bytes) {
        bytes->fill('\0');
    }
    if (text.isEmpty()) {
        printError(bytes ? QStringLiteral("no secret was given: nothing is stored")
                         : QStringLiteral("the secret cannot be read (more than 64 KiB, or a read error)"));
        return kFailure;
    }
    const QString problem = secretservice::store(key, Secret(text));
    if (!problem.isEmpty()) {
        printError(QStringLiteral("cannot store %1 in the Secret Service: %2").arg(key, problem));
        return kFailure;
    }
    return 0;
}

} // namespace qv::agentctl
